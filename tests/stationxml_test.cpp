/*
 * These tests check the StationXML text the recorder writes, its epoch bookkeeping, the station
 * file that is kept across restarts, and the sensor file reader. Written documents are read back
 * through Parsed, which wraps libxml2 with the FDSN namespace bound to "s", and they are also
 * checked with xmllint when both it and the schema are present. threeChannels and stationWith
 * build documents whose epochs all open at kNoon through updateEpochs, and the epoch tests then
 * call updateEpochs again and inspect each channel's spans. The file tests reopen StationXmlFile
 * at one path with an injected clock, so each scope that ends stands for a restart.
 */
#include "station/stationxml.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <sstream>

#include "scratch_dir.h"
#include "station/sensor_file.h"
#include "station/stationxml_file.h"

// The station's metadata read back through libxml2's XPath, not through
// the recorder's own reader, and checked against the FDSN schema by xmllint.
namespace kalvex::record {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Times are int64 microseconds, which is why xmlTime shows six fractional digits and kNoon +
// 999'999 is still within the same second.
constexpr std::int64_t kSecond = 1'000'000;
// 2026-12-15T12:00:00Z
constexpr std::int64_t kNoon = 1'797'336'000 * kSecond;

// A 4.5 Hz geophone: two zeros at the origin, a damped pair of poles.
constexpr const char* kGeophone = R"(# a 4.5 Hz geophone
description SM-6 geophone 4.5 Hz <vertical> & "damped"
zero 0 0
zero 0 0
pole -19.78 20.20   # 0.7 of critical
pole -19.78 -20.20
normalization-frequency 10
generator-constant 28.8
)";

Sensor geophone()
{
    // The sensor is dereferenced without a check, so every test that uses the geophone depends on
    // kGeophone parsing. The name "geophone" is what parse errors would start with.
    return *parseSensor(kGeophone, "geophone").sensor;
}

// The document's tree and XPath in the FDSN namespace as `s:`.
class Parsed {
public:
    // XML_PARSE_NONET keeps the parser off the network. If the text is malformed, doc_ is null,
    // the context is then never made, and ok() reports false.
    explicit Parsed(const std::string& text)
        : doc_(xmlReadMemory(text.data(), static_cast<int>(text.size()), "t.xml", nullptr,
                             XML_PARSE_NONET),
               &xmlFreeDoc),
          ctx_(doc_ ? xmlXPathNewContext(doc_.get()) : nullptr, &xmlXPathFreeContext)
    {
        // Elements in the FDSN default namespace are matched only through a registered prefix, so
        // every path in these tests uses "s:".
        if (ctx_)
            xmlXPathRegisterNs(ctx_.get(), BAD_CAST "s",
                               BAD_CAST "http://www.fdsn.org/xml/station/1");
    }
    bool ok() const { return ctx_ != nullptr; }

    // Returns the text content of every matched node in document order, which includes attributes
    // such as @number. A node with no content becomes "", and a failed evaluation gives an empty
    // vector.
    std::vector<std::string> all(const std::string& path) const
    {
        std::vector<std::string> out;
        xmlXPathObjectPtr r = xmlXPathEvalExpression(BAD_CAST path.c_str(), ctx_.get());
        if (r && r->nodesetval)
            for (int i = 0; i < r->nodesetval->nodeNr; ++i) {
                xmlChar* c = xmlNodeGetContent(r->nodesetval->nodeTab[i]);
                out.emplace_back(c ? reinterpret_cast<const char*>(c) : "");
                xmlFree(c);
            }
        xmlXPathFreeObject(r);
        return out;
    }
    std::string one(const std::string& path) const
    {
        const auto v = all(path);
        // Any count other than one is turned into a marker such as "<0 nodes at //s:X>", so a
        // failed EXPECT_EQ shows how many nodes matched.
        return v.size() == 1 ? v[0] : "<" + std::to_string(v.size()) + " nodes at " + path + ">";
    }
    // strtod reads the marker string as 0, so a missing or repeated node reads as the number 0.
    double number(const std::string& path) const { return std::strtod(one(path).c_str(), nullptr); }

private:
    // doc_ is declared before ctx_, so the document is built first and freed after the XPath
    // context that points into it.
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc_;
    std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> ctx_;
};

// xmllint against the FDSN 1.2 schema: empty when valid, else what it said.
std::string schemaErrors(const std::string& text, const std::string& dir)
{
    // xmllint's output is redirected into a file in the scratch directory and read back, because
    // std::system only returns the exit status. The paths are put inside single quotes in the
    // shell command.
    const std::string file = dir + "/check.xml";
    std::ofstream(file) << text;
    const std::string out = dir + "/xmllint.out";
    const std::string command = "xmllint --noout --schema '" KALVEX_STATIONXML_SCHEMA "' '" + file +
                                "' >'" + out + "' 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(out);
    std::stringstream said;
    said << in.rdbuf();
    // A zero exit status means the document is valid, and the result is the empty string that the
    // tests compare against. Otherwise the result is xmllint's own words behind an "xmllint: "
    // prefix.
    return status == 0 ? std::string() : "xmllint: " + said.str();
}

bool haveSchema()
{
    // Both the schema file and a runnable xmllint are needed. Without either one, the schema
    // checks are skipped instead of failed.
    return fs::exists(KALVEX_STATIONXML_SCHEMA) &&
           std::system("xmllint --version >/dev/null 2>&1") == 0;
}

std::vector<ChannelConfig> threeChannels(int rate, int range, std::optional<Sensor> sensor,
                                         Coordinates place = {47.37, 8.55, 408, 1.5})
{
    // Location "00" is used with codes EHZ, EHN and EHE in that order, and all three share one
    // rate, range, sensor and place. The default place has a depth of 1.5.
    std::vector<ChannelConfig> out;
    for (const char* code : {"EHZ", "EHN", "EHE"})
        out.push_back({"00", code, static_cast<double>(rate), range, sensor, place});
    return out;
}

StationDocument stationWith(const std::vector<ChannelConfig>& channels)
{
    // The station's own coordinates have depth 0 and it starts with no epochs. updateEpochs at
    // kNoon then opens one epoch per channel, all starting at kNoon.
    StationDocument doc{"XX", "KALVX", "Hut 3", {47.37, 8.55, 408, 0}, {}};
    updateEpochs(doc, channels, kNoon);
    return doc;
}

// |A0 H(2 pi i f)| from the poles and zeros as the file has them, with A0
// as written: what a reader multiplies the stage gain by.
double polesZerosAt(const Parsed& p, const std::string& stage, double f)
{
    // s is 2πif. h starts at the normalization factor A0, is multiplied by (s − z) for each zero
    // and divided by (s − p) for each pole. Real and imaginary parts are paired by index, and any
    // unmatched extras are ignored.
    const std::complex<double> s(0, 2 * std::numbers::pi * f);
    std::complex<double> h(p.number(stage + "/s:PolesZeros/s:NormalizationFactor"), 0);
    const auto roots = [&](const char* kind) {
        const auto re = p.all(stage + "/s:PolesZeros/s:" + kind + "/s:Real");
        const auto im = p.all(stage + "/s:PolesZeros/s:" + kind + "/s:Imaginary");
        std::vector<std::complex<double>> out;
        for (std::size_t k = 0; k < re.size() && k < im.size(); ++k)
            out.emplace_back(std::stod(re[k]), std::stod(im[k]));
        return out;
    };
    for (const auto& z : roots("Zero")) h *= s - z;
    for (const auto& q : roots("Pole")) h /= s - q;
    return std::abs(h);
}

struct RangeCase {
    int volts;
    double countsPerVolt;  // rangeDivisor x 83886
};

// Every range, with and without a sensor: valid, the units FDSN spells,
// the gains the monitors' decoding implies, and an InstrumentSensitivity
// that is the stages' product at its frequency.
TEST(StationXml, EveryRangeWithAndWithoutASensor)
{
    // Worked example for 20 V: 838860 counts per volt times 20 V is 16777200, so 2^24 / 838860 ≈
    // 20.00002, well within the 0.002 tolerance. The 40 V and 2 V cases land just as close.
    const RangeCase ranges[] = {{40, 5 * 83886.0}, {20, 838860.0}, {2, 100 * 83886.0}};
    ScratchDir dir;
    const bool schema = haveSchema();
    if (!schema)
        std::cout << "[ SKIPPED  ] the schema check: no xmllint or no " KALVEX_STATIONXML_SCHEMA
                  << "\n";
    // The schema result is decided once and applies to all six documents, one for each range with
    // and without a sensor.
    for (const RangeCase& r : ranges) {
        // The codes span the range: 2^24 counts are its volts peak to peak.
        EXPECT_NEAR(16777216.0 / r.countsPerVolt, r.volts, 1e-4 * r.volts);
        EXPECT_EQ(digitizerGain(r.volts), r.countsPerVolt);
        for (const bool withSensor : {false, true}) {
            SCOPED_TRACE(std::to_string(r.volts) + " V" + (withSensor ? ", geophone" : ""));
            const auto sensor = withSensor ? std::optional<Sensor>(geophone()) : std::nullopt;
            const std::string text = stationXml(stationWith(threeChannels(100, r.volts, sensor)),
                                                "kalvex_record test", kNoon + 5 * kSecond);
            if (schema) {
                EXPECT_EQ(schemaErrors(text, dir.path()), "");
            }
            const Parsed p(text);
            ASSERT_TRUE(p.ok());
            EXPECT_EQ(p.all("//s:Channel").size(), 3u);
            // EHN stands for all three channels, because they share one configuration.
            const std::string response = "//s:Channel[@code='EHN']/s:Response";
            const std::string sensitivity = response + "/s:InstrumentSensitivity";
            // The stage numbers are read from the file. With a sensor there are two stages, the
            // poles and zeros first and the digitizer last; without one there is only the
            // digitizer. The last stage is found through the number at the end of this list.
            const auto stages = p.all(response + "/s:Stage/@number");
            ASSERT_EQ(stages.size(), withSensor ? 2u : 1u);
            const std::string last = response + "/s:Stage[@number='" + stages.back() + "']";
            EXPECT_EQ(p.one(last + "/s:Coefficients/s:InputUnits/s:Name"), "V");
            EXPECT_EQ(p.one(last + "/s:Coefficients/s:OutputUnits/s:Name"), "count");
            EXPECT_EQ(p.number(last + "/s:StageGain/s:Value"), r.countsPerVolt);
            EXPECT_EQ(p.number(last + "/s:Decimation/s:InputSampleRate"), 100);
            EXPECT_EQ(p.one(sensitivity + "/s:InputUnits/s:Name"), withSensor ? "m/s" : "V");
            EXPECT_EQ(p.one(sensitivity + "/s:OutputUnits/s:Name"), "count");
            // The sensitivity frequency is taken from the file. With a sensor it must be the
            // normalization frequency, 10 Hz.
            const double f = p.number(sensitivity + "/s:Frequency");
            double product = p.number(last + "/s:StageGain/s:Value");
            if (withSensor) {
                const std::string first = response + "/s:Stage[@number='1']";
                EXPECT_EQ(p.one(first + "/s:PolesZeros/s:InputUnits/s:Name"), "m/s");
                EXPECT_EQ(p.one(first + "/s:PolesZeros/s:OutputUnits/s:Name"), "V");
                EXPECT_EQ(p.all(first + "/s:PolesZeros/s:Pole").size(), 2u);
                EXPECT_EQ(p.number(first + "/s:PolesZeros/s:NormalizationFrequency"), 10);
                EXPECT_EQ(f, 10);
                // At 10 Hz, |A0 H| is 1, so the stages' product there comes down to the stage
                // gains alone.
                EXPECT_NEAR(polesZerosAt(p, first, f), 1.0, 1e-9);
                // Well below the corner the geophone gives far less.
                EXPECT_LT(polesZerosAt(p, first, 1.0), 0.1);
                // At 20 V this gives 28.8 × 838860 ≈ 24159168 counts per m/s, which is the figure
                // checked again below.
                product *= p.number(first + "/s:StageGain/s:Value") * polesZerosAt(p, first, f);
                // The description contains <, & and quotes and still comes back exactly, so the
                // writer escapes these characters.
                EXPECT_EQ(p.one("//s:Channel[@code='EHN']/s:Sensor/s:Description"),
                          "SM-6 geophone 4.5 Hz <vertical> & \"damped\"");
            }
            // The reported sensitivity must match both the product computed from the stages as
            // written and the value expected from the range and generator constant, within 0.1 %.
            EXPECT_NEAR(p.number(sensitivity + "/s:Value"), product, 1e-3 * product);
            EXPECT_NEAR(p.number(sensitivity + "/s:Value"),
                        withSensor ? 28.8 * r.countsPerVolt : r.countsPerVolt,
                        1e-3 * r.countsPerVolt);
        }
    }
}

TEST(StationXml, OrientationCoordinatesAndTheSiteAsGiven)
{
    struct Case {
        const char* code;
        std::size_t index;
        double azimuth, dip;
    };
    // Codes of the operator's own with a number for orientation take the
    // recorder's order: channel 1 vertical, 2 north, 3 east.
    const Case cases[] = {{"EHZ", 0, 0, -90}, {"EHN", 1, 0, 0},   {"EHE", 2, 90, 0},
                          {"HHZ", 2, 0, -90}, {"HH1", 0, 0, -90}, {"HH2", 1, 0, 0},
                          {"HH3", 2, 90, 0}};
    // Vertical channels have dip −90. HHZ at index 2 is still vertical, so the code's Z takes
    // precedence over its position.
    for (const Case& c : cases) {
        const Orientation o = orientationOf(c.code, c.index);
        EXPECT_EQ(o.azimuth, c.azimuth) << c.code;
        EXPECT_EQ(o.dip, c.dip) << c.code;
    }

    StationDocument doc = stationWith(threeChannels(100, 20, std::nullopt));
    // The site name mixes UTF-8 bytes with the XML special characters &, <, > and quotes, and it
    // must come back byte for byte.
    doc.site = "Z\xc3\xbcrich & <H\xc3\xb6nggerberg> \"3\"";
    const Parsed p(stationXml(doc, "m", kNoon));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.one("//s:Station/s:Site/s:Name"), doc.site);
    // Numbers are written in their short form, such as "-90" and "1.5", not with padded fixed
    // decimals.
    EXPECT_EQ(p.one("//s:Channel[@code='EHZ']/s:Dip"), "-90");
    EXPECT_EQ(p.one("//s:Channel[@code='EHE']/s:Azimuth"), "90");
    EXPECT_EQ(p.one("//s:Channel[@code='EHE']/s:Depth"), "1.5");
    EXPECT_EQ(p.one("//s:Channel[@code='EHE']/s:Latitude"), "47.37");
    // The channel start is kNoon written with microseconds.
    EXPECT_EQ(p.one("//s:Channel[@code='EHE']/@startDate"), "2026-12-15T12:00:00.000000Z");
    // Every epoch is still open, so no channel may carry an endDate.
    EXPECT_EQ(p.all("//s:Channel/@endDate").size(), 0u);
    EXPECT_EQ(p.one("/s:FDSNStationXML/@schemaVersion"), "1.2");
}

std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> spans(const StationDocument& d,
                                                                        const std::string& code)
{
    // A missing end marks an open epoch. The order is that of doc.epochs.
    std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> out;
    for (const ChannelEpoch& e : d.epochs)
        if (e.config.channel == code) out.emplace_back(e.start, e.end);
    return out;
}

// What opens a new epoch, and what leaves the open one be.
TEST(StationXmlEpochs, AChangeClosesTheOpenEpochAndOpensOne)
{
    // Converts whole seconds after kNoon into microseconds.
    const auto at = [](int s) { return kNoon + s * kSecond; };
    Coordinates moved{47.38, 8.55, 408, 1.5};
    struct Case {
        const char* what;
        std::vector<ChannelConfig> next;
        bool changed;
        std::vector<const char*> reopened;  // the channels with a second epoch
    };
    // zOnly keeps EHZ alone, unchanged. EHN and EHE are dropped, so they must be closed at 60 s
    // without opening a second epoch, while EHZ keeps its open one.
    std::vector<ChannelConfig> zOnly = threeChannels(100, 20, std::nullopt);
    zOnly.resize(1);
    const Case cases[] = {
        {"nothing new", threeChannels(100, 20, std::nullopt), false, {}},
        {"a new rate", threeChannels(200, 20, std::nullopt), true, {"EHZ", "EHN", "EHE"}},
        {"a new range", threeChannels(100, 2, std::nullopt), true, {"EHZ", "EHN", "EHE"}},
        {"a sensor", threeChannels(100, 20, geophone()), true, {"EHZ", "EHN", "EHE"}},
        {"a new place", threeChannels(100, 20, std::nullopt, moved), true, {"EHZ", "EHN", "EHE"}},
        {"one channel left", zOnly, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StationDocument doc = stationWith(threeChannels(100, 20, std::nullopt));
        // updateEpochs reports whether it changed anything.
        EXPECT_EQ(updateEpochs(doc, c.next, at(60)), c.changed);
        for (const char* code : {"EHZ", "EHN", "EHE"}) {
            const auto s = spans(doc, code);
            const bool reopened = std::find_if(c.reopened.begin(), c.reopened.end(), [&](auto r) {
                                      return std::string(r) == code;
                                  }) != c.reopened.end();
            const bool kept = std::find_if(c.next.begin(), c.next.end(), [&](const auto& n) {
                                  return n.channel == code;
                              }) != c.next.end();
            ASSERT_EQ(s.size(), reopened ? 2u : 1u) << code;
            EXPECT_EQ(s[0].first, at(0)) << code;
            // A first epoch ends at 60 s if the channel was reopened or dropped. Otherwise it must
            // still be open.
            EXPECT_EQ(s[0].second, reopened || !kept ? std::optional(at(60)) : std::nullopt)
                << code;
            if (reopened) {
                EXPECT_EQ(s[1], std::make_pair(at(60), std::optional<std::int64_t>{}));
            }
        }
    }
}

// A clock set back together with a change: the open epoch ends where it
// began at the earliest, the new one starts where the channel's last one
// ended, and what was closed before stays as written. No two epochs of a
// channel overlap, whichever way the clock went.
TEST(StationXmlEpochs, AClockSetBackNeverMakesEpochsOverlap)
{
    const auto at = [](int s) { return kNoon + s * kSecond; };
    using Span = std::pair<std::int64_t, std::optional<std::int64_t>>;
    struct Case {
        const char* what;
        std::vector<ChannelConfig> next;
        int when;
        std::vector<Span> ehz;
    };
    // Before each case EHZ has 20 V from 0 s to 60 s and 2 V open from 60 s. For the case at 30 s,
    // the open epoch began at 60 s, so it is closed at 60 s with zero length and the new epoch
    // also starts at 60 s instead of 30 s.
    const Case cases[] = {
        {"forward: a change at its time",
         threeChannels(100, 40, std::nullopt),
         90,
         {{at(0), at(60)}, {at(60), at(90)}, {at(90), std::nullopt}}},
        {"back into the open epoch's span",
         threeChannels(100, 40, std::nullopt),
         70,
         {{at(0), at(60)}, {at(60), at(70)}, {at(70), std::nullopt}}},
        {"back before the open epoch began",
         threeChannels(100, 40, std::nullopt),
         30,
         {{at(0), at(60)}, {at(60), at(60)}, {at(60), std::nullopt}}},
        {"back before every epoch",
         threeChannels(200, 2, std::nullopt),
         -30,
         {{at(0), at(60)}, {at(60), at(60)}, {at(60), std::nullopt}}},
        {"back, to the first epoch's setup",
         threeChannels(100, 20, std::nullopt),
         30,
         {{at(0), at(60)}, {at(60), at(60)}, {at(60), std::nullopt}}},
        {"back, nothing changed",
         threeChannels(100, 2, std::nullopt),
         -30,
         {{at(0), at(60)}, {at(60), std::nullopt}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 20 V from 0 s, 2 V from 60 s, still open.
        StationDocument doc = stationWith(threeChannels(100, 20, std::nullopt));
        // This second update, at 60 s, is what leaves the 2 V epoch open before the case's own
        // update.
        updateEpochs(doc, threeChannels(100, 2, std::nullopt), at(60));
        updateEpochs(doc, c.next, at(c.when));
        EXPECT_EQ(spans(doc, "EHZ"), c.ehz);
        for (const char* code : {"EHZ", "EHN", "EHE"}) {
            const auto s = spans(doc, code);
            // For every channel, each epoch except the last has an end, no epoch ends before it
            // starts, and none starts before its predecessor ends.
            for (std::size_t k = 1; k < s.size(); ++k) {
                ASSERT_TRUE(s[k - 1].second) << code << ": only the last is open";
                EXPECT_LE(*s[k - 1].second, s[k].first) << code << " epoch " << k;
                EXPECT_LE(s[k - 1].first, *s[k - 1].second) << code << " epoch " << k;
            }
        }
    }
}

std::string contents(const std::string& path)
{
    // An unreadable path yields an empty string instead of an error.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

StationSetup setupOf(int range, std::optional<Sensor> sensor)
{
    // The setup uses default StreamCodes and a fixed site and place, with only the range and
    // sensor varying.
    return {StreamCodes{}, "Hut 3", {47.37, 8.55, 408, 1.5}, range, std::move(sensor)};
}

StreamCodes codesAt(int rate)
{
    return withChannels(StreamCodes{}, rate);
}

// The file read back at each start: the epochs closed before stay, an
// unchanged configuration keeps its open epoch's start, a change closes it.
TEST(StationXmlFile, EpochsAreKeptAcrossRestarts)
{
    ScratchDir dir;
    const std::string path = dir.path() + "/XX.KALVX.xml";
    // The clock stays fixed at kNoon + 1 h, so every open sees the same creation time, which the
    // byte comparison below depends on.
    std::int64_t clock = kNoon + 3600 * kSecond;
    const auto now = [&clock] { return clock; };
    // Open errors are reported through EXPECT and a possibly null file is returned. The file is
    // destroyed at the end of each block, which stands for a restart.
    const auto start = [&](int range, std::optional<Sensor> sensor) {
        auto opened = StationXmlFile::open(path, setupOf(range, std::move(sensor)), "m", now);
        EXPECT_TRUE(opened.file) << opened.error;
        return std::move(opened.file);
    };

    {
        auto file = start(20, geophone());
        ASSERT_TRUE(file);
        // channelsStarted returns nullopt on success, and an error text otherwise. Starting at 100
        // sps and then at 200 sps 60 s later gives each channel two epochs.
        EXPECT_EQ(file->channelsStarted(codesAt(100), 3, 100, kNoon), std::nullopt);
        EXPECT_EQ(file->channelsStarted(codesAt(200), 3, 200, kNoon + 60 * kSecond), std::nullopt);
    }
    const std::string before = contents(path);
    {
        // The same again: nothing closed, the open epochs' starts kept.
        auto file = start(20, geophone());
        ASSERT_TRUE(file);
        // The six epochs, three channels times two, are all read back from the file.
        ASSERT_EQ(file->document().epochs.size(), 6u);
        // 200 sps again at +900 s is no change, so EHZ's open epoch keeps its +60 s start.
        EXPECT_EQ(file->channelsStarted(codesAt(200), 3, 200, kNoon + 900 * kSecond), std::nullopt);
        EXPECT_EQ(spans(file->document(), "EHZ"),
                  (std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>>{
                      {kNoon, kNoon + 60 * kSecond}, {kNoon + 60 * kSecond, std::nullopt}}));
    }
    // Unchanged, at the same creation time: the same bytes.
    {
        auto file = start(20, geophone());
        ASSERT_TRUE(file);
        // The result is ignored here, and only the written bytes are compared afterwards.
        file->channelsStarted(codesAt(200), 3, 200, kNoon + 901 * kSecond);
    }
    EXPECT_EQ(contents(path), before);
    {
        // Another range after a restart: one more epoch each; 250 sps is band D.
        auto file = start(2, geophone());
        ASSERT_TRUE(file);
        // Only one channel is started, so DHZ alone is made. The three E-band channels' open
        // epochs are closed at +1200 s, and no DHN or DHE appears.
        file->channelsStarted(codesAt(250), 1, 250, kNoon + 1200 * kSecond);
        const auto ehz = spans(file->document(), "EHZ");
        ASSERT_EQ(ehz.size(), 2u);
        EXPECT_EQ(ehz[1].second, kNoon + 1200 * kSecond);
        EXPECT_EQ(spans(file->document(), "DHZ").size(), 1u);
        EXPECT_TRUE(spans(file->document(), "DHN").empty());
    }
    const Parsed p(contents(path));
    ASSERT_TRUE(p.ok());
    // There are seven Channel elements in all: six E-band epochs plus DHZ, which is the only one
    // still open.
    EXPECT_EQ(p.all("//s:Channel").size(), 7u);
    EXPECT_EQ(p.all("//s:Channel[not(@endDate)]/@code"), std::vector<std::string>{"DHZ"});
    // DHZ's digitizer is stage 2 because the geophone is stage 1. Its gain is the 2 V range's 100
    // × 83886.
    EXPECT_EQ(p.number("//s:Channel[@code='DHZ']/s:Response/s:Stage[@number='2']/s:StageGain/"
                       "s:Value"),
              100 * 83886.0);
    if (haveSchema()) {
        EXPECT_EQ(schemaErrors(contents(path), dir.path()), "");
    }
    // No ".new" file may remain in the directory after all the writes.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".new"), std::string::npos)
            << "a temporary file left: " << entry.path();
}

// What is not ours to overwrite is refused at the start, and said why.
TEST(StationXmlFile, RefusesALinkAnotherStationAndWhatItCannotRead)
{
    ScratchDir dir;
    const std::string elsewhere = dir.path() + "/elsewhere.txt";
    std::ofstream(elsewhere) << "keep me";
    // This is a valid document for GE.OTHER with no epochs, used as another station's file.
    const std::string other = stationXml({"GE", "OTHER", "", {}, {}}, "m", kNoon);
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> make;
        const char* error;
    };
    // Each case puts something at the path before the open. The error only has to contain the
    // listed text.
    const Case cases[] = {
        {"a link", [&](const std::string& p) { fs::create_symlink(elsewhere, p); },
         "symbolic link"},
        {"a dangling link",
         [&](const std::string& p) { fs::create_symlink(dir.path() + "/none", p); },
         "symbolic link"},
        {"another station's", [&](const std::string& p) { std::ofstream(p) << other; },
         "describes station GE.OTHER, not XX.KALVX"},
        {"not XML", [](const std::string& p) { std::ofstream(p) << "<a/>\n<b/>\n"; },
         "line 2: Extra content"},
        {"other XML", [](const std::string& p) { std::ofstream(p) << "<quakeml/>"; },
         "not FDSN StationXML"},
        {"a folder's place", [](const std::string& p) { fs::create_directory(p); }, "cannot read"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own path, so things made by earlier cases cannot affect later ones.
        const std::string path = dir.path() + "/meta" + std::to_string(n++) + ".xml";
        c.make(path);
        const auto opened =
            StationXmlFile::open(path, setupOf(20, std::nullopt), "m", [] { return kNoon; });
        EXPECT_FALSE(opened.file);
        EXPECT_NE(opened.error.find(c.error), std::string::npos) << opened.error;
    }
    // The link's target is left untouched by the failed opens.
    EXPECT_EQ(contents(elsewhere), "keep me");
    // A path whose directory does not exist gives a "cannot reach" error instead of a read error.
    const auto missing = StationXmlFile::open(dir.path() + "/no/such/x.xml",
                                              setupOf(20, std::nullopt), "m", [] { return kNoon; });
    EXPECT_FALSE(missing.file);
    EXPECT_NE(missing.error.find("cannot reach"), std::string::npos) << missing.error;

    // A link put in its place while recording is not written through.
    const std::string path = dir.path() + "/XX.KALVX.xml";
    auto opened = StationXmlFile::open(path, setupOf(20, std::nullopt), "m", [] { return kNoon; });
    ASSERT_TRUE(opened.file);
    // The link is made after a successful open. It is caught when channelsStarted writes, which
    // returns the error, and elsewhere.txt keeps its text.
    fs::create_symlink(elsewhere, path);
    const auto error = opened.file->channelsStarted(codesAt(100), 3, 100, kNoon);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("symbolic link"), std::string::npos) << *error;
    EXPECT_EQ(contents(elsewhere), "keep me");
}

TEST(SensorFile, ReadAsWrittenAndEachFaultNamedByItsLine)
{
    const Sensor s = geophone();
    EXPECT_EQ(s.description, "SM-6 geophone 4.5 Hz <vertical> & \"damped\"");
    EXPECT_EQ(s.zeros, (std::vector<std::complex<double>>{{0, 0}, {0, 0}}));
    EXPECT_EQ(s.poles, (std::vector<std::complex<double>>{{-19.78, 20.2}, {-19.78, -20.2}}));
    EXPECT_EQ(s.normalizationFrequency, 10);
    EXPECT_EQ(s.generatorConstant, 28.8);
    // The relative response at the normalization frequency is 1.
    EXPECT_NEAR(relativeResponse(s, 10), 1.0, 1e-12);

    const std::string tail = "normalization-frequency 10\ngenerator-constant 28.8\n";
    struct Case {
        std::string text;
        const char* error;  // after "name"
    };
    // The first two texts must parse, showing that CRLF endings, blank lines and comment-only
    // lines are skipped. Every other case names the line of the fault, or no line when a required
    // entry is missing.
    const Case cases[] = {
        {"pole -1 0\n" + tail, ""},
        {"pole -1 0\r\n\r\n   # comment only\n" + tail, ""},
        {"zero 0 0\npole -1 0\npoles -2 0\n" + tail, "s, line 3: unknown entry 'poles'"},
        {"pole -1\n" + tail, "s, line 1: pole: expected two numbers"},
        {"pole -1 0 0\n" + tail, "s, line 1: pole: expected two numbers"},
        {"pole -1,5 0\n" + tail, "s, line 1: pole: expected two numbers"},
        {"pole -1 inf\n" + tail, "s, line 1: pole: expected two numbers"},
        {"pole 1 0\n" + tail, "s, line 1: pole: its real part must be negative"},
        {"pole -1 2\n" + tail, "s, line 1: pole -1.000000 2.000000 has no conjugate"},
        {"zero 0 3\nzero 0 -3\nzero 0 3\npole -1 0\n" + tail, "s, line 1: zero 0.000000 3.000000"},
        {"pole -1 0\nnormalization-frequency 0\n", "s, line 2: normalization-frequency: expected"},
        {"pole -1 0\n" + tail + "generator-constant 30\n",
         "s, line 4: generator-constant given twice"},
        {"pole -1 0\nnormalization-frequency 10\ngenerator-constant -28.8\n",
         "s, line 3: generator-constant: expected one number above 0, in V per m/s"},
        {"description\npole -1 0\n" + tail, "s, line 1: description: no text"},
        {"description a\x01z\npole -1 0\n" + tail, "s, line 1: description: a control character"},
        {tail, "s: no pole line"},
        {"pole -1 0\ngenerator-constant 28.8\n", "s: no normalization-frequency line"},
        {"pole -1 0\nnormalization-frequency 10\n", "s: no generator-constant line"},
        // A zero on the normalisation frequency's own circle leaves nothing to normalise.
        {"zero 0 62.83185307179586\nzero 0 -62.83185307179586\npole -1 0\n" + tail,
         "s, line 4: the response is 0 there"},
    };
    // An empty expected error means the text must yield a sensor. Otherwise only the message's
    // prefix is compared.
    for (const Case& c : cases) {
        const ReadSensor read = parseSensor(c.text, "s");
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(read.sensor) << c.text << read.error;
            continue;
        }
        EXPECT_FALSE(read.sensor) << c.text;
        EXPECT_EQ(read.error.substr(0, std::string(c.error).size()), c.error) << c.text;
    }
    // The message for a missing file names the path followed by the system's reason.
    const ReadSensor missing = readSensorFile("/nonexistent/geophone");
    EXPECT_NE(missing.error.find("/nonexistent/geophone: No such file"), std::string::npos)
        << missing.error;
}

TEST(StationXml, TimesAndNumbersReadBackExactly)
{
    const std::int64_t times[] = {0, kNoon, kNoon + 999'999, 951'782'400 * kSecond + 1};
    // Each time must come back exactly through text, including a whole second minus 1 µs and a
    // value 1 µs past a second.
    for (const std::int64_t t : times) EXPECT_EQ(parseXmlTime(xmlTime(t)), t) << xmlTime(t);
    EXPECT_EQ(xmlTime(951'782'400 * kSecond), "2000-02-29T00:00:00.000000Z");
    EXPECT_EQ(parseXmlTime("2026-12-15T12:00:00Z"), kNoon);
    // These are rejected: a day the month does not have, no trailing Z, and a space in place of T.
    for (const char* bad : {"2026-02-30T00:00:00Z", "2026-12-15T12:00:00", "2026-12-15 12:00:00Z"})
        EXPECT_FALSE(parseXmlTime(bad)) << bad;

    // Values that have no short decimal form come back as they went.
    Sensor odd = geophone();
    // Values such as 1/3, 0.1 + 0.2 and 1/7 have no short decimal form, so the writer must print
    // enough digits for the exact double to return.
    odd.poles = {{-1.0 / 3.0, 0.1 + 0.2}, {-1.0 / 3.0, -(0.1 + 0.2)}};
    odd.generatorConstant = 1.0 / 7.0;
    // The place has a negative latitude, a longitude near zero and a negative elevation.
    StationDocument doc = stationWith(threeChannels(100, 40, odd, {-33.1 / 3, 1e-7, -12.25, 0.3}));
    const ReadStation read = readStationXml(stationXml(doc, "m", kNoon));
    ASSERT_TRUE(read.doc) << read.error;
    ASSERT_EQ(read.doc->epochs.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        // The configurations must compare equal, so every double must come back bit for bit.
        EXPECT_EQ(read.doc->epochs[k].config, doc.epochs[k].config);
        EXPECT_EQ(read.doc->epochs[k].start, kNoon);
    }
}

}  // namespace
}  // namespace kalvex::record
