/*
 * Runs the recorder against the simulator, then checks the StationXML file it leaves beside the
 * archive, using xmllint from the shell. The first session changes the sample rate mid-run, and
 * the test checks that this closes each channel's epoch and opens another. The second session
 * restarts at the new rate into the same archive, and the test checks that the channel elements
 * stay byte for byte the same. The test is skipped when the schema file is absent.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include "record_roundtrip.h"

// kalvex_record on the simulator writes the station's metadata beside the
// archive; xmllint checks it against the FDSN schema and reads it back.
namespace kalvex::testing {
namespace {

// Runs the command through the shell and gathers its standard output in 4096-byte chunks until
// fread returns 0. The exit status is dropped, and a failed popen gives an empty string.
std::string run(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;) out.append(chunk, n);
        ::pclose(p);
    }
    return out;
}

// One XPath answer a line, through xmllint, by local names.
std::string xpath(const std::string& file, const std::string& path)
{
    // Errors are folded into the answer by 2>&1, so a bad query shows in the failure text.
    // Trailing newlines are stripped so that an answer compares equal to a plain value such as
    // "6".
    std::string out = run("xmllint --xpath \"" + path + "\" '" + file + "' 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string validation(const std::string& file)
{
    return run("xmllint --noout --schema '" KALVEX_STATIONXML_SCHEMA "' '" + file + "' 2>&1");
}

std::string channels(const std::string& rest = {})
{
    // Matching on local-name() ignores the FDSN namespace, so the queries need no namespace
    // binding.
    return "//*[local-name()='Channel']" + rest;
}

// A rate change on the line closes each channel's epoch and opens one at
// the new rate's first sample; a restart at that rate keeps them as they are.
TEST(RecorderStationXml, ARateChangeMakesASecondEpochThatARestartKeeps)
{
    if (!fs::exists(KALVEX_STATIONXML_SCHEMA)) GTEST_SKIP() << "no " KALVEX_STATIONXML_SCHEMA;
    // The site name holds characters that XML must escape, and reading it back must give the same
    // text.
    const std::vector<std::string> record = {"--flush-seconds", "1",      "--coordinates",
                                             "47.37,8.55,408",  "--site", "Hut & <3>",
                                             "--input-range",   "40"};
    std::string metadata;
    ScratchDir keep;
    const std::string archive = keep.path() + "/archive";
    {
        RecordSession s({"--fast", "--frames", "10", "--date", "26-12-15", "--time", "12:00:00",
                         "--rate-code", "20", "--rate-change", "5:40"},
                        record, archive);
        ASSERT_TRUE(s.recorder);
        metadata = s.archive + "/XX.KALVX.xml";
        // Frames 1..4 at 100 sps, 5..10 at 200 sps.
        ASSERT_TRUE(
            waitUntil([&] { return s.samplesIn(s.file("EHE", "2026.349")) >= 1600; }, 30000))
            << s.recorder->errText();
        // The wait above needed 4 × 100 + 6 × 200 = 1600 samples in EHE, so all ten frames are in
        // before the stop.
        s.recorder->signal(SIGTERM);
        ASSERT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();
        EXPECT_NE(s.recorder->errText().find("station metadata in " + metadata), std::string::npos)
            << s.recorder->errText();
    }
    ASSERT_TRUE(fs::exists(metadata));
    EXPECT_NE(validation(metadata).find("validates"), std::string::npos) << validation(metadata);
    const std::string before = xpath(metadata, channels());
    // Three channels with two epochs each give 6.
    EXPECT_EQ(xpath(metadata, "count(" + channels() + ")"), "6");
    // Four frames at 100 sps from 12:00:00 end the first epochs at 12:00:04, and that is where the
    // open epochs start.
    EXPECT_EQ(
        xpath(metadata, "count(" + channels("[@endDate='2026-12-15T12:00:04.000000Z']") + ")"),
        "3");
    EXPECT_EQ(xpath(metadata, "count(" +
                                  channels("[@startDate='2026-12-15T12:00:04.000000Z' and "
                                           "not(@endDate)]") +
                                  ")"),
              "3");
    EXPECT_EQ(xpath(metadata, "string(" +
                                  channels("[@code='EHZ' and not(@endDate)]/*[local-name()="
                                           "'SampleRate']") +
                                  ")"),
              "200");
    EXPECT_EQ(xpath(metadata, "string(" + channels("[@code='EHZ'][1]/@startDate") + ")"),
              "2026-12-15T12:00:00.000000Z");
    EXPECT_EQ(xpath(metadata, "string(//*[local-name()='Site']/*[local-name()='Name'])"),
              "Hut & <3>");
    // This gain follows from the --input-range given above, and it is checked on EHE's first
    // epoch.
    EXPECT_EQ(xpath(metadata, "string(" +
                                  channels("[@code='EHE'][1]//*[local-name()='StageGain']/"
                                           "*[local-name()='Value']") +
                                  ")"),
              "419430");

    {
        RecordSession s({"--fast", "--frames", "4", "--date", "26-12-15", "--time", "12:05:00",
                         "--rate-code", "40"},
                        record, archive);
        ASSERT_TRUE(s.recorder);
        // Four more frames at 200 sps add 800 samples to the same day file.
        ASSERT_TRUE(
            waitUntil([&] { return s.samplesIn(s.file("EHE", "2026.349")) >= 1600 + 800; }, 30000))
            << s.recorder->errText();
        s.recorder->signal(SIGTERM);
        ASSERT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();
    }
    EXPECT_NE(validation(metadata).find("validates"), std::string::npos) << validation(metadata);
    // The serialized channel elements compare equal only if no epoch was added, closed or given a
    // new start.
    EXPECT_EQ(xpath(metadata, channels()), before) << "the same epochs, the open ones' starts kept";
}

}  // namespace
}  // namespace kalvex::testing
