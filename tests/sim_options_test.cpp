// kalvex_sim's command line, without starting it: what is taken, and the
// first error on the line, as the operator reads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/options.h"

namespace {

using namespace kalvex::sim;

// Each case parses its own argument list and checks the help and version flags, whether options
// came back, and that the error holds the case's fragment. Matching only a fragment lets a case
// pin just the part of the message it is about.
TEST(SimOptions, TheFirstErrorOrHelpOnTheLineCounts)
{
    struct Case {
        std::vector<std::string> args;
        const char* says;  // part of the error; "" when taken, "help" or "version" for those
    };
    // Order decides: help or version met first wins, but an error met before them wins too, as the
    // --frames x --help and --bogus --version pairs show. Numbers too large for the field are
    // reported as out of range rather than malformed, 18446744073709551615 being the largest
    // 64-bit unsigned value, while a leading minus is a bad value.
    const Case cases[] = {
        {{}, ""},
        {{"--stdout", "--fast", "--frames", "3", "--exit-after", "-v"}, ""},
        {{"--file=/tmp/f", "--rate-code=0", "--channels", "0", "--now"}, ""},
        {{"--replay", "a.mseed", "b.mseed", "--fast"}, ""},
        {{"--date", "24-02-29", "--time", "23:59:59", "--signal", "2=const:0x414448"}, ""},
        {{"--cut-frame", "2", "--cut-frame", "3:40", "--stall", "1:0.5", "--vanish", "9"}, ""},
        {{"-h"}, "help"},
        {{"--help=x", "--frames", "x"}, "help"},  // help stops the walk at once
        {{"--frames", "x", "--help"}, "--frames: bad value 'x'"},
        {{"--colour=red", "--help"}, "unknown option '--colour=red'"},
        {{"-vh"}, "unknown option '-vh'"},  // short options are taken whole
        {{"--"}, "unknown option '--'"},
        {{"/dev/x"}, "unknown option '/dev/x'"},
        {{"--now=x"}, "--now takes no value"},
        {{"--verbose="}, "--verbose takes no value"},
        {{"--stdout", "--frames"}, "--frames needs a value"},
        {{"--rate-code", "300"}, "--rate-code: 300 is out of range (0..255)"},
        {{"--rate-code", "99999999999999999999"}, "is out of range (0..255)"},
        {{"--rate-code", "25x"}, "--rate-code: bad value '25x'"},
        {{"--junk", "16777217"}, "--junk: 16777217 is out of range (0..16777216)"},
        {{"--frames", "18446744073709551616"}, "out of range (0..18446744073709551615)"},
        {{"--version", "--bogus"}, "version"},
        {{"--bogus", "--version"}, "unknown option '--bogus'"},
        {{"--version=1"}, "--version takes no value"},
        {{"--junk", "-1"}, "--junk: bad value '-1'"},
        {{"--link="}, "--link: empty path"},
        {{"--file", "/tmp/f", "--stdout"}, "--stdout and --file exclude each other"},
        {{"--stdout", "--file"}, "--stdout and --file exclude each other"},
        {{"--link", "/tmp/l", "--stdout"}, "--link needs the pty output"},
        {{"--channels", "13"}, "--channels: expected 123, 12, 1 or 0, got '13'"},
        {{"--signal", "4=sine:1:1"}, "--signal: expected C=WAVE with C in 1..3"},
        {{"--signal", "1=square:1"}, "--signal: bad signal 'square:1'"},
        {{"--date", "26-02-29"}, "--date: expected a valid YY-MM-DD"},
        {{"--time", "24:00:00"}, "--time: expected HH:MM:SS"},
        {{"--burst", "1:3:1", "--burst", "2:1:1"}, "--burst: bursts overlap"},
        {{"--cut-frame", "1:99999"}, "--cut-frame 1: the frame has 918 bytes"},
        {{"--replay", "a.mseed", "-"}, "unknown option '-'"},  // the files end at '-'
        {{"--replay"}, "--replay needs a value"},
        {{"--replay", "a.mseed", "--rate-code", "20"}, "--rate-code and --replay exclude"},
        {{"--replay", "a.mseed", "--rate-change", "2:5"}, "--rate-change and --replay exclude"},
    };
    for (const Case& c : cases) {
        std::string line;
        // The arguments joined with leading spaces, shown by SCOPED_TRACE so a failing case names
        // its own line.
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        const ParsedOptions p = parseOptions(c.args);
        const std::string says = c.says;
        // Both flags are checked on every case, so an error case also proves that neither flag was
        // set.
        EXPECT_EQ(p.help, says == "help");
        EXPECT_EQ(p.version, says == "version");
        if (says.empty()) {
            EXPECT_TRUE(p.options.has_value()) << p.error;
        } else if (says == "help" || says == "version") {
            EXPECT_FALSE(p.options.has_value());
        } else {
            EXPECT_FALSE(p.options.has_value());
            EXPECT_NE(p.error.find(says), std::string::npos) << p.error;
        }
    }
}

// One line setting many options, each field then read back: --link alone selects the pty output,
// --frames=0 uses the equals form, --channels 12 becomes a count of 2, and --date with --time fill
// one DateTime.
TEST(SimOptions, ValuesReachTheirPlaces)
{
    const ParsedOptions p = parseOptions({"--link", "/tmp/l", "--now", "--frames=0", "--junk", "5",
                                          "--seed", "7", "--rate-code", "1", "--channels", "12",
                                          "--date", "27-01-02", "--time", "03:04:05", "-v"});
    ASSERT_TRUE(p.options) << p.error;
    const Options& o = *p.options;
    EXPECT_EQ(o.output, Output::Pty);
    EXPECT_EQ(o.linkPath, "/tmp/l");
    EXPECT_TRUE(o.now);
    EXPECT_TRUE(o.verbose);
    EXPECT_EQ(o.frames, 0u);
    EXPECT_EQ(o.frame.junk, 5u);
    EXPECT_EQ(o.frame.seed, 7u);
    EXPECT_EQ(o.frame.rateCode, 1);
    EXPECT_EQ(o.frame.channels, 2);
    EXPECT_EQ(o.frame.start, (DateTime{27, 1, 2, 3, 4, 5}));

    // '--' is no end-of-options marker here: it stops the replay list and is then rejected as
    // unknown.
    const ParsedOptions replay = parseOptions({"--replay", "a", "--", "b", "--stdout"});
    EXPECT_EQ(replay.error, "unknown option '--'");
    // '-a' is taken as a file name while '-' and '--' end the list, '--replay=' adds an empty name
    // to the same list, and --file is accepted alongside replay.
    const ParsedOptions files = parseOptions({"--replay", "-a", "b", "--replay=", "--file", "f"});
    ASSERT_TRUE(files.options) << files.error;
    EXPECT_EQ(files.options->replayFiles, (std::vector<std::string>{"-a", "b", ""}));
    EXPECT_EQ(files.options->filePath, "f");
}

}  // namespace
