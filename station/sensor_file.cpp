/*
 * Reads a plain-text sensor description into a Sensor of poles, zeros, normalization frequency and
 * generator constant. readSensorFile loads at most 64 KiB and hands the text to parseSensor.
 * parseSensor runs parse and turns its thrown Bad into a message naming the file and, when known,
 * the line. parse checks each line as it goes, then the whole set: the required entries, conjugate
 * pairs, and a nonzero response at the normalization frequency.
 */
#include "station/sensor_file.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace kalvex::record {
namespace {

constexpr std::size_t kMostBytes = 64 * 1024;

std::vector<std::string> fieldsOf(const std::string& line)
{
    // Everything from '#' on is dropped before splitting on whitespace, so a comment can follow an
    // entry on the same line.
    std::istringstream in(line.substr(0, line.find('#')));
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    return fields;
}

std::optional<double> numberOf(const std::string& text)
{
    double v = 0;
    // from_chars takes no leading '+', so one is skipped first; trailing text, an empty number,
    // and inf or NaN are refused.
    const char* first = text.data() + (text.starts_with('+') ? 1 : 0);
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, v);
    if (ec != std::errc{} || end != last || first == last || !std::isfinite(v)) return std::nullopt;
    return v;
}

struct Bad {
    int line;
    std::string message;
};

struct Root {
    std::complex<double> value;
    int line;
};

// A real response needs each complex root's conjugate beside it.
void checkConjugates(const std::vector<Root>& roots, const char* kind)
{
    for (const Root& r : roots) {
        if (r.value.imag() == 0) continue;
        // Equal counts pair them off: two copies of -1+2i need two of -1-2i, and with only one the
        // line of the first copy is reported.
        int with = 0, conjugates = 0;
        for (const Root& o : roots) {
            with += o.value == r.value ? 1 : 0;
            conjugates += o.value == std::conj(r.value) ? 1 : 0;
        }
        if (with != conjugates)
            throw Bad{r.line, std::string(kind) + " " + std::to_string(r.value.real()) + " " +
                                  std::to_string(r.value.imag()) +
                                  " has no conjugate (the same with the imaginary part negated)"};
    }
}

Sensor parse(const std::string& text)
{
    Sensor s;
    std::vector<Root> zeros, poles;
    std::optional<double> frequency, constant;
    int frequencyLine = 0;
    std::istringstream in(text);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        // Drops the CR of a CRLF line end, which survives because the file is read in binary mode.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto f = fieldsOf(line);
        if (f.empty()) continue;
        const std::string& key = f[0];
        if (key == "description") {
            // 11 is the length of "description". The text after it, up to any comment, is trimmed
            // of spaces and tabs and must pass unfitText so that it can go into StationXML. A
            // later description line replaces an earlier one.
            std::string rest = line.substr(line.find("description") + 11);
            rest = rest.substr(0, rest.find('#'));
            const auto from = rest.find_first_not_of(" \t");
            const auto to = rest.find_last_not_of(" \t");
            if (from == std::string::npos) throw Bad{n, "description: no text"};
            if (auto why = unfitText(rest.substr(from, to - from + 1)))
                throw Bad{n, "description: " + *why};
            s.description = rest.substr(from, to - from + 1);
        } else if (key == "zero" || key == "pole") {
            // Exactly three fields are required; any other count leaves both parts empty and
            // reports the expected form.
            const auto re = f.size() == 3 ? numberOf(f[1]) : std::nullopt;
            const auto im = f.size() == 3 ? numberOf(f[2]) : std::nullopt;
            if (!re || !im)
                throw Bad{n, key + ": expected two numbers, its real and imaginary parts in rad/s"};
            if (key == "pole" && *re >= 0)
                throw Bad{n,
                          "pole: its real part must be negative (rad/s), or the sensor rings "
                          "for ever"};
            (key == "zero" ? zeros : poles).push_back({{*re, *im}, n});
        } else if (key == "normalization-frequency" || key == "generator-constant") {
            const auto v = f.size() == 2 ? numberOf(f[1]) : std::nullopt;
            const bool isFrequency = key == "normalization-frequency";
            if (!v || *v <= 0)
                throw Bad{n, key + ": expected one number above 0, " +
                                 (isFrequency ? "in Hz" : "in V per m/s")};
            auto& slot = isFrequency ? frequency : constant;
            // Zero and pole lines may repeat, but each of these two keys may appear only once.
            if (slot) throw Bad{n, key + " given twice"};
            slot = v;
            if (isFrequency) frequencyLine = n;
        } else {
            throw Bad{n, "unknown entry '" + key +
                             "'; expected description, zero, pole, normalization-frequency or "
                             "generator-constant"};
        }
    }
    if (poles.empty()) throw Bad{0, "no pole line"};
    if (!frequency) throw Bad{0, "no normalization-frequency line"};
    if (!constant) throw Bad{0, "no generator-constant line"};
    checkConjugates(zeros, "zero");
    checkConjugates(poles, "pole");
    for (const Root& z : zeros) s.zeros.push_back(z.value);
    for (const Root& p : poles) s.poles.push_back(p.value);
    s.normalizationFrequency = *frequency;
    s.generatorConstant = *constant;
    // Fails when the magnitude at the normalization frequency is 0 or not finite; the message
    // points at the frequency's line.
    if (!normalizationFactor(s))
        throw Bad{frequencyLine, "the response is 0 there: a zero lies on that frequency"};
    return s;
}

}  // namespace

ReadSensor parseSensor(const std::string& text, const std::string& name)
{
    try {
        return {parse(text), {}};
    } catch (const Bad& bad) {
        return {std::nullopt,
                name + (bad.line ? ", line " + std::to_string(bad.line) : std::string()) + ": " +
                    bad.message};
    }
}

ReadSensor readSensorFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return {std::nullopt, path + ": " + std::strerror(errno)};
    // Reading one byte past the limit tells an over-long file apart from one of exactly 64 KiB.
    std::string text(kMostBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMostBytes) return {std::nullopt, path + ": too long for a sensor file"};
    if (in.bad()) return {std::nullopt, path + ": could not be read"};
    return parseSensor(text, path);
}

}  // namespace kalvex::record
