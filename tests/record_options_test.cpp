/*
 * Tests the recorder's command-line parsing and its status line without opening any device.
 * parseOptions takes the arguments after the program name and returns a ParsedOptions that holds
 * either filled Options or an error message. The tests feed tables of argument lists through it
 * and check acceptance, the stored values and the defaults. They also cover helpers that work from
 * parsed options: listenAddress re-reads the stored --seedlink text, wantsRing says whether a ring
 * is needed, and the cursor file names, the default archive path and statusLine each get their own
 * table.
 */
#include <gtest/gtest.h>

#include "record/options.h"
#include "record/status.h"

namespace kalvex::record {
namespace {

TEST(RecordOptions, RefusedBeforeAnythingOpens)
{
    // One argument list and the fragment its refusal must contain; an empty fragment means the
    // list must be accepted.
    struct Case {
        std::vector<std::string> args;
        const char* error;  // part of the message; empty when accepted
    };
    // Two codes with the default channel set are accepted, while --channels 123 demands a code for
    // each of its three channels, and repeated codes are refused whatever the set.
    const Case cases[] = {
        {{"/dev/ttyUSB0"}, ""},
        {{"--station=AB12", "--network", "GE", "--location", "", "/dev/x"}, ""},
        {{"--channel-codes", "HHZ,HH1,HH2", "/dev/x"}, ""},
        {{"--channels", "1", "--channel-codes", "HHZ", "/dev/x"}, ""},
        {{}, "no DEVICE"},
        {{"/dev/a", "/dev/b"}, "one DEVICE only"},
        {{"--station", "../..", "/dev/x"}, "capital letters"},
        {{"--network", "X/", "/dev/x"}, "capital letters"},
        {{"--location", "ABC", "/dev/x"}, "0 to 2 characters"},
        {{"--channel-codes", "EHZ,EHN", "/dev/x"}, ""},
        {{"--channels", "123", "--channel-codes", "EHZ,EHN", "/dev/x"}, "each of the 3"},
        {{"--channels", "auto", "--channel-codes", "EHZ,EHZ", "/dev/x"}, "both have code EHZ"},
        {{"--silence", "0", "/dev/x"}, "1 to 86400"},
        {{"--silence", "600", "/dev/x"}, ""},
        {{"--channel-codes", "EHZ,EHZ,EHE", "/dev/x"}, "both have code EHZ"},
        {{"--channel-codes", "EHZ,EHN,EHE,EHX", "/dev/x"}, "at most three"},
        {{"--channels", "13", "/dev/x"}, "expected auto, 123, 12 or 1"},
        {{"--clock", "gps", "/dev/x"}, "digitizer or host"},
        {{"--flush-seconds", "0", "/dev/x"}, "1 to 3600"},
        {{"--flush-seconds", "5s", "/dev/x"}, "1 to 3600"},
        {{"--archive", "", "/dev/x"}, "empty"},
        {{"/dev/x", "--station"}, "needs a value"},
        // An empty value after '=' is that value, not the next argument's.
        {{"--station=", "AB12", "/dev/x"}, "code '': 1 to 5 characters"},
        {{"--", "/dev/x"}, "unknown option '--'"},
        {{"--colour", "/dev/x"}, "unknown option"},
        {{"--share", "/tmp/a", "--share=/tmp/b", "/dev/x"}, ""},
        {{"--share", "", "/dev/x"}, "--share: empty path"},
        {{"--share", "/tmp/a", "--share", "/tmp/a", "/dev/x"}, "given twice"},
        {{"--share", "/dev/x", "/dev/x"}, "is the DEVICE"},
        {{"/dev/x", "--share"}, "needs a value"},
        {{"--coordinates", "47.37,-8.55,408.5,1.5", "--input-range", "2", "/dev/x"}, ""},
        {{"--input-range", "10", "/dev/x"}, "expected 40, 20 or 2"},
        {{"--input-range", "20V", "/dev/x"}, "expected 40, 20 or 2"},
        {{"--site", "Z\xc3\xbcrich & <H\xc3\xb6nggerberg>", "/dev/x"}, ""},
        {{"--site", "", "/dev/x"}, "--site: empty"},
        {{"--site", "two\nlines", "/dev/x"}, "control character"},
        {{"--site", "Z\xfcrich", "/dev/x"}, "not UTF-8"},
        {{"--site", "\xc0\xaf", "/dev/x"}, "not UTF-8"},  // an overlong '/'
        {{"--stationxml", "", "/dev/x"}, "expected a file name"},
        {{"--stationxml", "/srv/meta/", "/dev/x"}, "expected a file name"},
        {{"--sensor", "", "/dev/x"}, "--sensor: empty"},
    };
    // Only the presence of the fragment is checked, so the wording around it in the message may
    // change without breaking this test.
    for (const Case& c : cases) {
        const ParsedOptions p = parseOptions(c.args);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(p.options.has_value()) << p.error;
        } else {
            EXPECT_FALSE(p.options.has_value());
            EXPECT_NE(p.error.find(c.error), std::string::npos) << p.error;
        }
    }
    // These arguments must be accepted, since the result is dereferenced before any check;
    // repeated --share values are kept in the order given.
    const Options o =
        *parseOptions({"--clock", "host", "--channels", "12", "--flush-seconds", "60", "--archive",
                       "/srv/a", "--share", "/tmp/s1", "--share", "/tmp/s2", "/dev/ttyUSB1"})
             .options;
    EXPECT_EQ(o.clock, ClockSource::Host);
    EXPECT_EQ(o.set, ChannelSet::Ch1Ch2);
    EXPECT_EQ(o.flushSeconds, 60);
    EXPECT_EQ(o.archive, "/srv/a");
    EXPECT_EQ(o.device, "/dev/ttyUSB1");
    EXPECT_EQ(o.shares, (std::vector<std::string>{"/tmp/s1", "/tmp/s2"}));
    // Neither option was given, so these are defaults: an input range of 20 and no coordinates.
    EXPECT_EQ(o.inputRange, 20);
    EXPECT_FALSE(o.coordinates);

    const Options m = *parseOptions({"--coordinates", "47.37,-8.55,408.5,1.5", "--input-range",
                                     "40", "--site", "Hut 3", "--stationxml", "/srv/s.xml",
                                     "--sensor", "/etc/geophone", "/dev/x"})
                           .options;
    EXPECT_EQ(m.coordinates, (Coordinates{47.37, -8.55, 408.5, 1.5}));
    EXPECT_EQ(m.inputRange, 40);
    EXPECT_EQ(m.site, "Hut 3");
    EXPECT_EQ(m.stationXml, "/srv/s.xml");
    EXPECT_EQ(m.sensorFile, "/etc/geophone");
}

// Plain decimal numbers only, each in its range; a refusal names the part
// that is wrong, as the operator typed it.
TEST(RecordOptions, CoordinatesArePlainDecimalsInTheirRanges)
{
    // Unlike the table above, the error here is the start of the message, checked with
    // starts_with.
    struct Case {
        const char* given;
        Coordinates place;  // when accepted
        const char* error;  // the whole message; empty when accepted
    };
    // One leading sign and a leading or trailing dot are allowed, and depth defaults to 0 when
    // only three parts are given. Exponents, hex, spaces, empty parts, nan and inf are refused.
    // The limits ±90 and ±180 are inclusive. A format refusal quotes the part as typed, while a
    // range refusal prints the parsed value.
    const Case cases[] = {
        {"47.37,-8.55,408.5,1.5", {47.37, -8.55, 408.5, 1.5}, ""},
        {"-90,180,-12", {-90, 180, -12, 0}, ""},
        {"+47,+8.5,+400,+0", {47, 8.5, 400, 0}, ""},
        {"90,-180,0,0", {90, -180, 0, 0}, ""},
        {"-.5,5.,0", {-0.5, 5, 0, 0}, ""},
        {"+-5,8,400", {}, "--coordinates: latitude '+-5' is not a plain decimal number"},
        {"47,--8,400", {}, "--coordinates: longitude '--8' is not a plain decimal number"},
        {"47,8,4e2", {}, "--coordinates: elevation '4e2' is not a plain decimal number"},
        {"47,8,400,0x1", {}, "--coordinates: depth '0x1' is not a plain decimal number"},
        {"47,8.5,4OO", {}, "--coordinates: elevation '4OO' is not a plain decimal number"},
        {"47,,400", {}, "--coordinates: longitude '' is not a plain decimal number"},
        {"nan,8,400", {}, "--coordinates: latitude 'nan' is not a plain decimal number"},
        {"47,inf,400", {}, "--coordinates: longitude 'inf' is not a plain decimal number"},
        {"47, 8,400", {}, "--coordinates: longitude ' 8' is not a plain decimal number"},
        {"47,8,1.2.3", {}, "--coordinates: elevation '1.2.3' is not a plain decimal number"},
        {"47,8,+", {}, "--coordinates: elevation '+' is not a plain decimal number"},
        {"47,8,.", {}, "--coordinates: elevation '.' is not a plain decimal number"},
        {"47.37,8.55", {}, "--coordinates: expected LAT,LON,ELEV[,DEPTH]"},
        {"47.37,8.55,408,1,2", {}, "--coordinates: expected LAT,LON,ELEV[,DEPTH]"},
        {"90.5,8,400", {}, "--coordinates: latitude 90.5 is outside -90..90"},
        {"-90.001,8,400", {}, "--coordinates: latitude -90.001 is outside -90..90"},
        {"47,-181,400", {}, "--coordinates: longitude -181 is outside -180..180"},
        {"47,180.5,400", {}, "--coordinates: longitude 180.5 is outside -180..180"},
        {"47,8,400,-2", {}, "--coordinates: depth -2 is below 0"},
    };
    // SCOPED_TRACE tags every failure below with the input string, because the cases share one
    // loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        const ParsedOptions p = parseOptions({"--coordinates", c.given, "/dev/x"});
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(p.options.has_value()) << p.error;
            EXPECT_EQ(p.options->coordinates, c.place);
        } else {
            EXPECT_FALSE(p.options.has_value());
            EXPECT_TRUE(p.error.starts_with(c.error)) << p.error;
        }
    }
}

// The ring's size in bytes, and the server's listen address as the server
// will read it; anything else is refused with the range.
TEST(RecordOptions, RingAndServerValues)
{
    // A byte count of 0 marks refusal; no accepted size can be 0 because the floor is 1M.
    struct Size {
        const char* given;
        std::uint64_t bytes;  // 0: refused
    };
    // Suffixes scale by powers of 1024 and are read in either case (9g). For example 1024k is 1024
    // × 1024 = 1048576, exactly the floor, so 1048575 is one byte short. 9G is 9663676416, and the
    // next byte is refused. In 17179869184G the number is 2^34, so shifting it by 30 gives 2^64.
    const Size sizes[] = {
        {"1G", std::uint64_t{1} << 30},
        {"1048576", 1048576},
        {"1024k", 1048576},
        {"64M", 64 << 20},
        {"9g", std::uint64_t{9} << 30},
        {"1048575", 0},  // under 1M
        {"1023K", 0},
        {"10G", 0},
        {"9663676417", 0},    // a byte past 9G
        {"17179869184G", 0},  // would wrap around when shifted
        {"1T", 0},
        {"1.5G", 0},
        {"-1G", 0},
        {"G", 0},
        {"", 0},
    };
    // Every size refusal carries the same range text, whatever made it wrong.
    for (const Size& c : sizes) {
        const ParsedOptions p = parseOptions({"--ring-size", c.given, "/dev/x"});
        if (c.bytes) {
            ASSERT_TRUE(p.options) << c.given << ": " << p.error;
            EXPECT_EQ(p.options->ringSize, c.bytes) << c.given;
        } else {
            EXPECT_FALSE(p.options) << c.given;
            EXPECT_NE(p.error.find("1M to 9G"), std::string::npos) << p.error;
        }
    }

    // A null address marks a string that both parseOptions and listenAddress must refuse.
    struct Listen {
        const char* given;
        const char* address;  // nullptr: refused
        int port;
    };
    // A bare port binds the IPv4 loopback. IPv6 addresses need brackets, which the stored address
    // drops. Of the names, only localhost is accepted, and incomplete dotted IPv4 is refused.
    const Listen listens[] = {
        {"18000", "127.0.0.1", 18000},
        {"0.0.0.0:1", "0.0.0.0", 1},
        {"localhost:65535", "localhost", 65535},
        {"[::1]:18000", "::1", 18000},
        {"[::]:18000", "::", 18000},
        {"0", "127.0.0.1", 0},  // any free port, said once listening
        {"65536", nullptr, 0},
        {"18000x", nullptr, 0},
        {":18000", nullptr, 0},
        {"host.example:18000", nullptr, 0},
        {"1.2.3:18000", nullptr, 0},
        {"::1:18000", nullptr, 0},  // an IPv6 address needs its brackets
        {"[::1]18000", nullptr, 0},
        {"[1.2.3.4]:18000", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
    };
    // The option keeps the text exactly as given; listenAddress parses that same text again, so
    // the two must agree on every case.
    for (const Listen& c : listens) {
        const ParsedOptions p = parseOptions({"--seedlink", c.given, "/dev/x"});
        const auto listen = listenAddress(c.given);
        if (c.address) {
            ASSERT_TRUE(p.options) << c.given << ": " << p.error;
            EXPECT_EQ(p.options->seedlink, c.given);
            // Any accepted --seedlink makes the recorder need a ring.
            EXPECT_TRUE(wantsRing(*p.options));
            ASSERT_TRUE(listen) << c.given;
            EXPECT_EQ(listen->address, c.address);
            EXPECT_EQ(listen->port, c.port);
        } else {
            EXPECT_FALSE(p.options) << c.given;
            EXPECT_NE(p.error.find("PORT 0-65535"), std::string::npos) << p.error;
            EXPECT_FALSE(listen) << c.given;
        }
    }

    struct Refused {
        std::vector<std::string> args;
        const char* error;
    };
    // A zero per-address limit is refused with its own message; the loop checks only a fragment of
    // it.
    const Refused refused[] = {
        {{"--seedlink-max-clients", "0", "/dev/x"}, "1 to 1024"},
        {{"--seedlink-max-clients", "1025", "/dev/x"}, "1 to 1024"},
        {{"--seedlink-max-per-address", "0", "/dev/x"}, "max-per-address: expected"},
        {{"--seedlink-max-per-address", "1025", "/dev/x"}, "1 to 1024"},
        {{"--seedlink-allow", "10.0.0.0/33", "/dev/x"}, "0-32, 0-128"},
        {{"--seedlink-allow", "fd00::/129", "/dev/x"}, "0-32, 0-128"},
        {{"--seedlink-allow", "10.0.0.0/", "/dev/x"}, "0-32, 0-128"},
        {{"--seedlink-allow", "localhost", "/dev/x"}, "IPv4 or IPv6"},
        {{"--ring", "", "/dev/x"}, "--ring: empty"},
    };
    for (const Refused& c : refused) {
        const ParsedOptions p = parseOptions(c.args);
        EXPECT_FALSE(p.options) << c.args[1];
        EXPECT_NE(p.error.find(c.error), std::string::npos) << p.error;
    }

    // Defaults when only a device is given: no ring wanted, a 1 GiB ring size, 32 clients and 8
    // per address.
    const Options plain = *parseOptions({"/dev/x"}).options;
    EXPECT_FALSE(wantsRing(plain));
    EXPECT_EQ(plain.ringSize, std::uint64_t{1} << 30);
    EXPECT_EQ(plain.seedlinkMaxClients, 32);
    EXPECT_EQ(plain.seedlinkMaxPerAddress, 8);
    // --ring alone asks for a ring without a server, and repeated --seedlink-allow values keep
    // their order.
    const Options o = *parseOptions({"--ring", "/srv/ring", "--seedlink-max-clients", "1024",
                                     "--seedlink-max-per-address", "2", "--seedlink-allow",
                                     "10.0.0.0/8", "--seedlink-allow", "fd00::1", "/dev/x"})
                           .options;
    EXPECT_TRUE(wantsRing(o));
    EXPECT_EQ(o.ring, "/srv/ring");
    EXPECT_FALSE(o.seedlink);
    EXPECT_EQ(o.seedlinkMaxClients, 1024);
    EXPECT_EQ(o.seedlinkMaxPerAddress, 2);
    EXPECT_EQ(o.seedlinkAllow, (std::vector<std::string>{"10.0.0.0/8", "fd00::1"}));
}

// The uplinks' servers and the streams they send: each given once, the
// patterns checked before anything opens and meaningless without a server.
TEST(RecordOptions, UplinkTargetsAndStreams)
{
    // "h:16000" and "h" count as the same target, so 16000 is the uplink's default port. Unlike
    // --seedlink, port 0 is refused here. Patterns need four underscore-separated parts in
    // capitals, and streams without any --datalink are refused.
    struct Refused {
        std::vector<std::string> args;
        const char* error;
    } refused[] = {
        {{"--datalink", "h", "--datalink-streams", "XX_HILL1_EH?", "/dev/x"},
         "--datalink-streams: XX_HILL1_EH?: a pattern is NET_STA_LOC_CHAN"},
        {{"--datalink", "h", "--datalink-streams", "XX_HILL1_00_eh?", "/dev/x"},
         "capitals, digits, ? and * only"},
        {{"--datalink-streams", "XX_HILL1_00_*", "/dev/x"},
         "--datalink-streams: no --datalink to send them to"},
        {{"--datalink", "h:16000", "--datalink", "h", "/dev/x"}, "--datalink: h:16000 given twice"},
        {{"--datalink", "[::1]:0", "/dev/x"}, "the port must be a number from 1 to 65535"},
    };
    for (const Refused& c : refused) {
        const ParsedOptions p = parseOptions(c.args);
        EXPECT_FALSE(p.options) << c.args[1];
        EXPECT_NE(p.error.find(c.error), std::string::npos) << p.error;
    }
    // Repeated --datalink-streams values are joined with commas in the order given; two
    // underscores in a row stand for an empty location.
    const Options o =
        *parseOptions({"--datalink", "192.0.2.10", "--datalink", "[2001:db8::1]:16001",
                       "--datalink-streams", "XX_HILL1_00_EH?,XX_HILL1_00_HH?",
                       "--datalink-streams", "XX_HILL2__*", "/dev/x"})
             .options;
    ASSERT_EQ(o.datalinks.size(), 2u);
    // text() puts the brackets back around an IPv6 host and keeps the explicit port.
    EXPECT_EQ(o.datalinks[1].text(), "[2001:db8::1]:16001");
    EXPECT_EQ(o.datalinkStreams, "XX_HILL1_00_EH?,XX_HILL1_00_HH?,XX_HILL2__*");
    EXPECT_TRUE(wantsRing(o));
    // With no --datalink-streams the pattern string stays empty.
    EXPECT_EQ(parseOptions({"--datalink", "h", "/dev/x"}).options->datalinkStreams, "");
    // One cursor a recorder and a server's address, beside the recorder's ring.
    const UplinkStation station{"XX", "HILL1", "", ""};
    // The name joins the four station fields with dots, so empty location and channel leave "..".
    // The host and port follow, and colons in an IPv6 host become underscores. The legacy name has
    // no station prefix.
    EXPECT_EQ(cursorFileName(station, "127.0.0.1", 16000),
              "XX.HILL1..uplink-127.0.0.1-16000.cursor");
    EXPECT_EQ(cursorFileName(station, "2001:db8::1", 16001),
              "XX.HILL1..uplink-2001_db8__1-16001.cursor");
    EXPECT_EQ(legacyCursorFileName(o.datalinks[1]), "uplink-2001_db8__1-16001.cursor");
}

TEST(RecordOptions, DefaultArchiveFollowsTheDataHome)
{
    // An absolute data home is used directly. A null or relative one falls back to .local/share
    // under the home directory.
    EXPECT_EQ(defaultArchive("/data", "/home/op"), "/data/kalvex/archive");
    EXPECT_EQ(defaultArchive(nullptr, "/home/op"), "/home/op/.local/share/kalvex/archive");
    EXPECT_EQ(defaultArchive("relative", "/home/op"), "/home/op/.local/share/kalvex/archive");
}

TEST(RecordStatus, LineSaysLossOnlyWhenThereIsSome)
{
    // Fields are positional: frames, rate, last sample in microseconds, records, bytes, gaps, then
    // errors, waiting and dropped. 36 records of 512 bytes give the 18432 shown.
    StatusFigures f{12, 100, 1'797'336'011'990'000, 36, 36 * 512, 1, 0, 0, 0};
    EXPECT_EQ(statusLine(f),
              "frames 12, rate 100 sps, last sample 2026-12-15T12:00:11.990000Z, "
              "records 36, bytes 18432, gaps 1, errors 0");
    // Non-zero waiting and dropped counts add "(5 waiting)" after records and a LOST figure after
    // errors; with them at 0, neither appears.
    f.errors = 2;
    f.waiting = 5;
    f.dropped = 3;
    EXPECT_EQ(statusLine(f).substr(statusLine(f).find("errors")), "errors 2, LOST 3 records");
    EXPECT_NE(statusLine(f).find("records 36 (5 waiting)"), std::string::npos);
    // Empty figures print "-" where no rate or last sample is known.
    EXPECT_EQ(statusLine(StatusFigures{}).substr(0, 36), "frames 0, rate -, last sample -, rec");
    // Each share's counters are appended after LOST, one share per semicolon-separated part, in
    // the order of the vector.
    f.shares = {{"/tmp/s1", 4096, 0, 2, 0}, {"/tmp/s2", 100, 3996, 1, 5000}};
    EXPECT_EQ(statusLine(f).substr(statusLine(f).find("LOST")),
              "LOST 3 records; share /tmp/s1: sent 4096 bytes, dropped 0, requests passed 2, "
              "refused 0; share /tmp/s2: sent 100 bytes, dropped 3996, requests passed 1, "
              "refused 5000");
}

}  // namespace
}  // namespace kalvex::record
