/*
 * Writes and reads FDSN StationXML for one network and one station, whose channels are kept as
 * epochs of a channel configuration. updateEpochs closes each open epoch whose configuration is
 * gone and opens epochs for new ones. stationXml then emits every epoch with a response made of a
 * poles-and-zeros sensor stage, when a sensor is set, followed by a digitizer stage whose gain is
 * the range box's counts per volt. readStationXml walks a parsed tree back into the same
 * StationDocument and recovers the range by matching that gain.
 */
#include "station/stationxml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>

#include "archive/sds.h"
#include "display/display_controls.h"
#include "state/start_values.h"

namespace kalvex::record {
namespace {

constexpr const char* kNamespace = "http://www.fdsn.org/xml/station/1";
constexpr const char* kVelocity = "m/s";
constexpr const char* kVolts = "V";
constexpr const char* kCounts = "count";

// The range box's divisor times the decoder's counts per volt: what the
// monitors divide a count by to show volts.
constexpr double gainOfBox(std::size_t box)
{
    // Example: a divisor of 10 times 83886 gives 838860 counts per volt.
    return static_cast<double>(std::int32_t{kRangeDivisors[box]} * kStartValues.countsPerVolt);
}
// The 24-bit codes span the range: a box and its label go together.
static_assert(kInputRanges.size() == kRangeDivisors.size());
// Full scale of 16777216 codes divided by a box's gain, rounded, must equal that box's volts.
// Example: 16777216 / 838860 is about 20.00002, which rounds to 20.
static_assert(static_cast<int>(16777216.0 / gainOfBox(0) + 0.5) == kInputRanges[0]);
static_assert(static_cast<int>(16777216.0 / gainOfBox(1) + 0.5) == kInputRanges[1]);
static_assert(static_cast<int>(16777216.0 / gainOfBox(2) + 0.5) == kInputRanges[2]);

// Shortest text that reads back as the same double.
std::string number(double v)
{
    // to_chars with no format writes the shortest form that parses back to the same double; a
    // failure yields the text NaN.
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
    return ec == std::errc{} ? std::string(text, end) : std::string("NaN");
}

std::optional<double> parseNumber(const std::string& text)
{
    double v = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    while (first != last && (*first == ' ' || *first == '\n' || *first == '\t')) ++first;
    if (first != last && *first == '+') ++first;
    const auto [end, ec] = std::from_chars(first, last, v);
    if (ec != std::errc{} || end == first) return std::nullopt;
    for (const char* p = end; p != last; ++p)
        if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r') return std::nullopt;
    return v;
}

std::complex<double> transfer(const Sensor& sensor, double frequency)
{
    // Evaluates H(s), the product of (s - zero) over the product of (s - pole), at s = i 2 pi f,
    // with no gain factor.
    const std::complex<double> s(0, 2 * std::numbers::pi * frequency);
    std::complex<double> h(1, 0);
    for (const auto& z : sensor.zeros) h *= s - z;
    for (const auto& p : sensor.poles) h /= s - p;
    return h;
}

// libxml2's writer, every call checked: a document half written is never
// handed on.
class Writer {
public:
    // The buffer is made first; if that fails, no writer is created and the null check below
    // throws. Output is indented by two spaces and declared UTF-8.
    Writer()
        : buffer_(xmlBufferCreate()), w_(buffer_ ? xmlNewTextWriterMemory(buffer_, 0) : nullptr)
    {
        if (!w_) throw std::runtime_error("the XML writer could not be made");
        check(xmlTextWriterSetIndent(w_, 1));
        check(xmlTextWriterSetIndentString(w_, BAD_CAST "  "));
        check(xmlTextWriterStartDocument(w_, nullptr, "UTF-8", nullptr));
    }
    ~Writer()
    {
        if (w_) xmlFreeTextWriter(w_);
        if (buffer_) xmlBufferFree(buffer_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void start(const char* name) { check(xmlTextWriterStartElement(w_, BAD_CAST name)); }
    void end() { check(xmlTextWriterEndElement(w_)); }
    void attribute(const char* name, const std::string& value)
    {
        check(xmlTextWriterWriteAttribute(w_, BAD_CAST name, BAD_CAST value.c_str()));
    }
    void element(const char* name, const std::string& text)
    {
        check(xmlTextWriterWriteElement(w_, BAD_CAST name, BAD_CAST text.c_str()));
    }
    void element(const char* name, double v) { element(name, number(v)); }
    void units(const char* name, const char* unit)
    {
        start(name);
        element("Name", unit);
        end();
    }
    void gain(const char* name, double value, double frequency)
    {
        start(name);
        element("Value", value);
        element("Frequency", frequency);
        end();
    }
    // Ends the document, which closes any element still open, flushes into the buffer and copies
    // its bytes out; the Writer still owns and frees the buffer.
    std::string finish()
    {
        check(xmlTextWriterEndDocument(w_));
        check(xmlTextWriterFlush(w_));
        return {reinterpret_cast<const char*>(xmlBufferContent(buffer_)),
                static_cast<std::size_t>(xmlBufferLength(buffer_))};
    }

private:
    static void check(int result)
    {
        if (result < 0) throw std::runtime_error("the XML writer failed");
    }
    xmlBufferPtr buffer_;
    xmlTextWriterPtr w_;
};

void writePlace(Writer& w, const Coordinates& place)
{
    w.element("Latitude", place.latitude);
    w.element("Longitude", place.longitude);
    w.element("Elevation", place.elevation);
}

void writeSensorStage(Writer& w, const Sensor& sensor)
{
    w.start("Stage");
    w.attribute("number", "1");
    w.start("PolesZeros");
    w.units("InputUnits", kVelocity);
    w.units("OutputUnits", kVolts);
    w.element("PzTransferFunctionType", "LAPLACE (RADIANS/SECOND)");
    // A sensor whose factor cannot be computed is written with a factor of 1.
    w.element("NormalizationFactor", normalizationFactor(sensor).value_or(1.0));
    w.element("NormalizationFrequency", sensor.normalizationFrequency);
    // Zeros are numbered from 0 and the poles continue after them, so with two zeros the poles are
    // numbered 2, 3 and on.
    const auto roots = [&](const char* name, const std::vector<std::complex<double>>& values,
                           std::size_t first) {
        for (std::size_t k = 0; k < values.size(); ++k) {
            w.start(name);
            w.attribute("number", std::to_string(first + k));
            w.element("Real", values[k].real());
            w.element("Imaginary", values[k].imag());
            w.end();
        }
    };
    roots("Zero", sensor.zeros, 0);
    roots("Pole", sensor.poles, sensor.zeros.size());
    w.end();
    w.gain("StageGain", sensor.generatorConstant, sensor.normalizationFrequency);
    w.end();
}

void writeDigitizerStage(Writer& w, int number, const ChannelConfig& c, double frequency)
{
    w.start("Stage");
    w.attribute("number", std::to_string(number));
    w.start("Coefficients");
    w.units("InputUnits", kVolts);
    w.units("OutputUnits", kCounts);
    w.element("CfTransferFunctionType", "DIGITAL");
    w.end();
    w.start("Decimation");
    w.element("InputSampleRate", c.sampleRate);
    w.element("Factor", "1");
    w.element("Offset", "0");
    w.element("Delay", 0.0);
    w.element("Correction", 0.0);
    w.end();
    w.gain("StageGain", digitizerGain(c.rangeVolts), frequency);
    w.end();
}

void writeChannel(Writer& w, const ChannelEpoch& e, std::size_t index)
{
    const ChannelConfig& c = e.config;
    w.start("Channel");
    w.attribute("code", c.channel);
    w.attribute("startDate", xmlTime(e.start));
    if (e.end) w.attribute("endDate", xmlTime(*e.end));
    w.attribute("locationCode", c.location);
    writePlace(w, c.place);
    w.element("Depth", c.place.depth);
    // Orientation comes from the code's last letter, or else from the channel's position among the
    // three.
    const Orientation o = orientationOf(c.channel, index);
    w.element("Azimuth", o.azimuth);
    w.element("Dip", o.dip);
    w.element("Type", "CONTINUOUS");
    w.element("Type", "GEOPHYSICAL");
    w.element("SampleRate", c.sampleRate);
    if (c.sensor && !c.sensor->description.empty()) {
        w.start("Sensor");
        w.element("Description", c.sensor->description);
        w.end();
    }
    w.start("DataLogger");
    w.element("Description",
              "Kalvex 24-bit digitizer, " + std::to_string(c.rangeVolts) + " V peak to peak");
    w.end();
    w.start("Response");
    // With a sensor, sensitivity runs from m/s to counts at its normalization frequency and is the
    // generator constant times the digitizer gain. Example: 2 V per m/s at 838860 counts per volt
    // gives 1677720. Without one, it runs from volts, at 1 Hz.
    const double frequency = c.sensor ? c.sensor->normalizationFrequency : 1.0;
    const double digitizer = digitizerGain(c.rangeVolts);
    w.start("InstrumentSensitivity");
    w.element("Value", c.sensor ? c.sensor->generatorConstant * digitizer : digitizer);
    w.element("Frequency", frequency);
    w.units("InputUnits", c.sensor ? kVelocity : kVolts);
    w.units("OutputUnits", kCounts);
    w.end();
    if (c.sensor) writeSensorStage(w, *c.sensor);
    // The digitizer is stage 2 after a sensor stage and stage 1 alone. epochOf reads the first
    // stage as a sensor only when there are two or more stages, and reads the last stage's gain as
    // the digitizer's.
    writeDigitizerStage(w, c.sensor ? 2 : 1, c, frequency);
    w.end();
    w.end();
}

// The channel's place among the three, for an orientation letter of its
// own: the order the recorder gives them codes in.
std::size_t indexOf(const StationDocument& doc, const ChannelEpoch& e)
{
    // Counts the epochs sharing e's start that come before it in doc.epochs. readStationXml sorts
    // stably by start so that this order survives a read.
    std::vector<std::string> seen;
    for (const ChannelEpoch& other : doc.epochs) {
        if (other.start != e.start) continue;
        if (&other == &e) return seen.size();
        seen.push_back(other.config.channel);
    }
    return 0;
}

// The tree libxml2 read, walked by local name in the FDSN namespace.
bool named(const xmlNode* n, const char* name)
{
    // Only elements in the FDSN namespace match, so elements of any other namespace are skipped.
    return n && n->type == XML_ELEMENT_NODE && n->ns &&
           xmlStrEqual(n->ns->href, BAD_CAST kNamespace) && xmlStrEqual(n->name, BAD_CAST name);
}

std::vector<const xmlNode*> children(const xmlNode* n, const char* name)
{
    std::vector<const xmlNode*> out;
    for (const xmlNode* c = n ? n->children : nullptr; c; c = c->next)
        if (named(c, name)) out.push_back(c);
    return out;
}

const xmlNode* child(const xmlNode* n, const char* name)
{
    const auto all = children(n, name);
    return all.empty() ? nullptr : all.front();
}

std::string contentOf(const xmlNode* n)
{
    if (!n) return {};
    // xmlNodeGetContent returns a copy that the caller frees; for an element it is the text of all
    // its descendants.
    xmlChar* content = xmlNodeGetContent(n);
    std::string out = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return out;
}

std::optional<std::string> attribute(const xmlNode* n, const char* name)
{
    xmlChar* value = xmlGetProp(n, BAD_CAST name);
    if (!value) return std::nullopt;
    std::string out = reinterpret_cast<const char*>(value);
    xmlFree(value);
    return out;
}

struct Bad {
    std::string message;
};

double numberIn(const xmlNode* parent, const char* name, const std::string& where)
{
    const xmlNode* n = child(parent, name);
    const auto v = n ? parseNumber(contentOf(n)) : std::nullopt;
    // A missing element, a null parent and unparsable text all give the same message, placed by
    // where.
    if (!v) throw Bad{where + ": no number in " + name};
    return *v;
}

std::int64_t timeIn(const xmlNode* n, const char* name, const std::string& where)
{
    const auto value = attribute(n, name);
    const auto t = value ? parseXmlTime(*value) : std::nullopt;
    if (!t) throw Bad{where + ": no date in " + name};
    return *t;
}

std::optional<Sensor> sensorOf(const xmlNode* stage, const std::string& where)
{
    const xmlNode* pz = child(stage, "PolesZeros");
    if (!pz) return std::nullopt;
    Sensor s;
    s.normalizationFrequency = numberIn(pz, "NormalizationFrequency", where);
    for (const char* kind : {"Zero", "Pole"})
        for (const xmlNode* root : children(pz, kind))
            (kind[0] == 'Z' ? s.zeros : s.poles)
                .emplace_back(numberIn(root, "Real", where), numberIn(root, "Imaginary", where));
    // The Value of the same stage's StageGain is read as the generator constant, the way
    // writeSensorStage writes it.
    s.generatorConstant = numberIn(child(stage, "StageGain"), "Value", where);
    return s;
}

ChannelEpoch epochOf(const xmlNode* n, const std::string& where)
{
    ChannelEpoch e;
    ChannelConfig& c = e.config;
    c.channel = attribute(n, "code").value_or("");
    c.location = attribute(n, "locationCode").value_or("");
    const std::string at = where + "." + c.location + "." + c.channel;
    e.start = timeIn(n, "startDate", at);
    if (attribute(n, "endDate")) e.end = timeIn(n, "endDate", at);
    c.place = {numberIn(n, "Latitude", at), numberIn(n, "Longitude", at),
               numberIn(n, "Elevation", at), numberIn(n, "Depth", at)};
    c.sampleRate = numberIn(n, "SampleRate", at);
    const auto stages = children(child(n, "Response"), "Stage");
    if (stages.empty()) throw Bad{at + ": no response stage"};
    if (stages.size() > 1) c.sensor = sensorOf(stages.front(), at);
    // The Sensor description is read only when a sensor stage was found; if it is missing, the
    // description stays empty.
    if (c.sensor) c.sensor->description = contentOf(child(child(n, "Sensor"), "Description"));
    const double gain = numberIn(child(stages.back(), "StageGain"), "Value", at);
    c.rangeVolts = 0;
    // The last stage's gain is matched against each range with a relative tolerance of one in a
    // million; if none matches, rangeVolts stays 0.
    for (const int range : kInputRanges)
        if (std::abs(gain - digitizerGain(range)) <= 1e-6 * gain) c.rangeVolts = range;
    return e;
}

}  // namespace

double digitizerGain(int rangeVolts)
{
    for (std::size_t box = 0; box < kInputRanges.size(); ++box)
        if (kInputRanges[box] == rangeVolts) return gainOfBox(box);
    return 0;
}

std::optional<double> normalizationFactor(const Sensor& sensor)
{
    const double magnitude = std::abs(transfer(sensor, sensor.normalizationFrequency));
    // !(magnitude > 0) also catches NaN. A zero lying on that frequency gives a magnitude of 0.
    if (!(magnitude > 0) || !std::isfinite(magnitude)) return std::nullopt;
    const double a0 = 1.0 / magnitude;
    // A magnitude so small that its reciprocal overflows is refused too.
    if (!std::isfinite(a0)) return std::nullopt;
    return a0;
}

double relativeResponse(const Sensor& sensor, double frequency)
{
    // This is A0 times |H(f)|, so it is 1 at the normalization frequency and 0 everywhere without
    // a valid factor. Example: |H| of 0.5 there and 0.25 at f gives A0 = 2 and a result of 0.5.
    return normalizationFactor(sensor).value_or(0) * std::abs(transfer(sensor, frequency));
}

Orientation orientationOf(const std::string& channel, std::size_t index)
{
    const char letter = channel.empty() ? ' ' : channel.back();
    // Example: code "EH1" at index 1 falls back to N. Z points down (dip -90), N to azimuth 0, and
    // E to azimuth 90.
    const char use = letter == 'Z' || letter == 'N' || letter == 'E' ? letter : "ZNE"[index % 3];
    if (use == 'Z') return {0, -90};
    if (use == 'N') return {0, 0};
    return {90, 0};
}

bool updateEpochs(StationDocument& doc, const std::vector<ChannelConfig>& now, std::int64_t when)
{
    bool changed = false;
    std::vector<bool> open(now.size(), false);
    for (ChannelEpoch& e : doc.epochs) {
        if (e.end) continue;
        // An open epoch stays open only if some entry of now equals its configuration under
        // ChannelConfig's operator==.
        const auto same = std::find(now.begin(), now.end(), e.config);
        if (same != now.end()) {
            // Marks that entry of now as already open, so the second loop opens no second epoch
            // for it.
            open[static_cast<std::size_t>(same - now.begin())] = true;
            continue;
        }
        // A clock set back is no reason for an epoch that ends before it began.
        e.end = std::max(when, e.start);
        changed = true;
    }
    for (std::size_t k = 0; k < now.size(); ++k) {
        if (open[k]) continue;
        // After a clock set back the new epoch starts where the channel's
        // last one ended: epochs of one channel never overlap, and those
        // already written stay as they were.
        std::int64_t start = when;
        // Example: when is 100 but the channel's last epoch ended at 150, so the new one starts at
        // 150. Epochs closed by the loop above count as well, with their end of max(when, start).
        for (const ChannelEpoch& e : doc.epochs)
            if (e.config.location == now[k].location && e.config.channel == now[k].channel)
                start = std::max(start, e.end.value_or(e.start));
        doc.epochs.push_back({now[k], start, std::nullopt});
        changed = true;
    }
    return changed;
}

std::string stationXml(const StationDocument& doc, const std::string& module, std::int64_t created)
{
    // Network and station begin at the earliest epoch start, or at created if that is earlier or
    // there are no epochs.
    std::int64_t first = created;
    for (const ChannelEpoch& e : doc.epochs) first = std::min(first, e.start);
    Writer w;
    w.start("FDSNStationXML");
    w.attribute("xmlns", kNamespace);
    w.attribute("schemaVersion", "1.2");
    w.element("Source", doc.network + "." + doc.station);
    w.element("Module", module);
    w.element("Created", xmlTime(created));
    w.start("Network");
    w.attribute("code", doc.network);
    w.attribute("startDate", xmlTime(first));
    w.start("Station");
    w.attribute("code", doc.station);
    w.attribute("startDate", xmlTime(first));
    writePlace(w, doc.place);
    w.start("Site");
    w.element("Name", doc.site.empty() ? doc.station : doc.site);
    w.end();
    for (const ChannelEpoch& e : doc.epochs) writeChannel(w, e, indexOf(doc, e));
    w.end();
    w.end();
    w.end();
    return w.finish();
}

ReadStation readStationXml(const std::string& text)
{
    // No network, and no entity expanded: the file is data, not a recipe.
    const std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> tree(
        xmlReadMemory(text.data(), static_cast<int>(text.size()), "stationxml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        &xmlFreeDoc);
    if (!tree) {
        const xmlError* e = xmlGetLastError();
        std::string why = e && e->message ? e->message : "not XML";
        while (!why.empty() && why.back() == '\n') why.pop_back();
        return {std::nullopt, "line " + std::to_string(e ? e->line : 0) + ": " + why};
    }
    try {
        const xmlNode* root = xmlDocGetRootElement(tree.get());
        if (!named(root, "FDSNStationXML")) throw Bad{"not FDSN StationXML"};
        const auto networks = children(root, "Network");
        // Only exactly one network holding exactly one station is accepted, the shape stationXml
        // writes.
        if (networks.size() != 1)
            throw Bad{"not one network but " + std::to_string(networks.size())};
        const auto stations = children(networks[0], "Station");
        if (stations.size() != 1)
            throw Bad{"not one station but " + std::to_string(stations.size())};
        StationDocument doc;
        doc.network = attribute(networks[0], "code").value_or("");
        doc.station = attribute(stations[0], "code").value_or("");
        const std::string where = doc.network + "." + doc.station;
        doc.site = contentOf(child(child(stations[0], "Site"), "Name"));
        doc.place = {numberIn(stations[0], "Latitude", where),
                     numberIn(stations[0], "Longitude", where),
                     numberIn(stations[0], "Elevation", where), 0};
        for (const xmlNode* n : children(stations[0], "Channel"))
            doc.epochs.push_back(epochOf(n, where));
        // The sort is stable, so epochs with the same start keep their document order, which
        // indexOf uses for orientation.
        std::stable_sort(
            doc.epochs.begin(), doc.epochs.end(),
            [](const ChannelEpoch& a, const ChannelEpoch& b) { return a.start < b.start; });
        return {std::move(doc), {}};
    } catch (const Bad& bad) {
        return {std::nullopt, bad.message};
    }
}

std::optional<std::string> unfitText(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Tab, newline and carriage return lie below 0x20 and are refused too.
        if (c < 0x20 || c == 0x7F) return "a control character, which XML 1.0 cannot hold";
        // The lead byte gives the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
        // 11110xxx gives 4. A stray continuation byte, or 0xF8 and above, gives 0.
        const std::size_t length = c < 0x80         ? 1
                                   : (c >> 5) == 6  ? 2
                                   : (c >> 4) == 14 ? 3
                                   : (c >> 3) == 30 ? 4
                                                    : 0;
        if (length == 0 || i + length > text.size()) return "not UTF-8";
        // Keeps the lead byte's payload bits; for length 2 the mask is 0x1F. Example: C3 A9 gives
        // 0x03, then 0x03 << 6 | 0x29 = 0xE9.
        std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next >> 6) != 2) return "not UTF-8";
            code = code << 6 | (next & 0x3F);
        }
        constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values past 0x10FFFF, UTF-16
        // surrogates, and the two noncharacters XML 1.0 excludes.
        if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
            code == 0xFFFE || code == 0xFFFF)
            return "not UTF-8";
        i += length;
    }
    return std::nullopt;
}

std::string xmlTime(std::int64_t micros)
{
    // The status line's ISO form is StationXML's dateTime too.
    return isoTime(micros);
}

std::optional<std::int64_t> parseXmlTime(const std::string& t)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    // %n records how many characters the six fields used, so the fraction and the zone letter can
    // be checked after them.
    if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6)
        return std::nullopt;
    // The day is checked against daysInMonth, so a day past its month's end is refused.
    if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    std::int64_t micros = 0;
    std::size_t at = static_cast<std::size_t>(used);
    if (at < t.size() && t[at] == '.') {
        // Each fraction digit is worth a tenth of the one before it, starting at 100000
        // microseconds: .25 gives 250000. Digits past the sixth add nothing once the scale reaches
        // 0.
        std::int64_t scale = 100000;
        for (++at; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at, scale /= 10)
            micros += scale * (t[at] - '0');
    }
    // Only a single trailing Z is accepted, so a time with an offset, or with no zone, is refused.
    if (t.substr(at) != "Z") return std::nullopt;
    // The day count from daysFromCivil times 86400 plus the time of day, scaled to microseconds,
    // with the fraction added.
    return (daysFromCivil({y, mo, d}) * 86400 + h * 3600 + mi * 60 + s) * kMicrosPerSecond + micros;
}

}  // namespace kalvex::record
