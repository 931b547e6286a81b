/*
 * Checks the recorder's smaller parts one at a time: stream-code validation and defaults, and the
 * band letter chosen by sample rate. It also covers SDS day-file paths, civil-date arithmetic,
 * header-time validation with host fallback and the host clock's block timing. Further checks
 * cover Segment sample-time and midnight arithmetic, the bounded write queue, the archive on a
 * failing disk, and the watch that warns when reading goes on without an accepted frame. Times are
 * microseconds since 1970-01-01 throughout.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "archive/archive.h"
#include "archive/sds.h"
#include "archive/write_queue.h"
#include "fakes/memory_sink.h"
#include "record/accept_watch.h"
#include "record/frame_time.h"
#include "record/segment.h"
#include "station/codes.h"

namespace kalvex::record {
namespace {

TEST(RecordCodes, OnlyCodesThatCannotLeaveTheArchiveAreTaken)
{
    struct Case {
        CodeKind kind;
        const char* value;
        bool ok;
    };
    // Lengths are pinned at their edges: networks take one or two characters, stations five but
    // not six, locations none to two, channels exactly three. Lowercase, dots, a slash, a dash, a
    // space and a lone non-ASCII byte are refused.
    const Case cases[] = {
        {CodeKind::Network, "XX", true},      {CodeKind::Network, "X", true},
        {CodeKind::Network, "", false},       {CodeKind::Network, "XXX", false},
        {CodeKind::Network, "xx", false},     {CodeKind::Station, "KALVX", true},
        {CodeKind::Station, "KALVEX", false}, {CodeKind::Station, "..", false},
        {CodeKind::Station, "A/B", false},    {CodeKind::Location, "", true},
        {CodeKind::Location, "00", true},     {CodeKind::Location, "000", false},
        {CodeKind::Location, "-", false},     {CodeKind::Channel, "EHZ", true},
        {CodeKind::Channel, "EH", false},     {CodeKind::Channel, "EHZZ", false},
        {CodeKind::Channel, "E Z", false},    {CodeKind::Channel, "EH\xC3", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(!codeError(c.kind, c.value).has_value(), c.ok) << "'" << c.value << "'";
}

TEST(RecordCodes, BandCodeFollowsTheSampleRate)
{
    // The pairs sit on both sides of each switch: 75 gives S and 80 gives E, 245 gives E and 250
    // gives D, 995 gives D and 1000 gives G. Below 10, 5 sps gives M and 1 sps gives L.
    const std::pair<int, char> cases[] = {
        {1, 'L'},   {5, 'M'},   {10, 'S'},  {75, 'S'},   {80, 'E'},   {100, 'E'},
        {245, 'E'}, {250, 'D'}, {995, 'D'}, {1000, 'G'}, {1275, 'G'},
    };
    for (const auto& [rate, band] : cases) EXPECT_EQ(bandCode(rate), band) << rate;
}

TEST(RecordCodes, DefaultsFillOnlyTheChannelsLeftOpen)
{
    StreamCodes given;
    given.channels[1] = "BHN";
    // At rate 100 the band is E, so the channels left empty become EHZ and EHE while the given BHN
    // stays.
    const StreamCodes codes = withChannels(given, 100);
    EXPECT_EQ(codes.channels[0], "EHZ");
    EXPECT_EQ(codes.channels[1], "BHN");
    EXPECT_EQ(codes.channels[2], "EHE");
}

TEST(RecordSds, PathNamesTheDayOfYear)
{
    struct Case {
        CivilDate date;
        int seconds;
        const char* path;
    };
    // The day of year counts from 001. 15 December 2026 is day 349, and 31 December of leap 2024
    // is 366. In 2100, not a leap year, 1 March is day 060 (31 + 28 + 1).
    const Case cases[] = {
        {{2026, 1, 1}, 0, "/a/2026/XX/KALVX/EHZ.D/XX.KALVX.00.EHZ.D.2026.001"},
        {{2026, 12, 15}, 43200, "/a/2026/XX/KALVX/EHZ.D/XX.KALVX.00.EHZ.D.2026.349"},
        {{2024, 12, 31}, 86399, "/a/2024/XX/KALVX/EHZ.D/XX.KALVX.00.EHZ.D.2024.366"},
        {{2100, 3, 1}, 0, "/a/2100/XX/KALVX/EHZ.D/XX.KALVX.00.EHZ.D.2100.060"},
    };
    for (const Case& c : cases) {
        const std::int64_t t = (daysFromCivil(c.date) * 86400 + c.seconds) * kMicrosPerSecond;
        EXPECT_EQ(sdsPath("/a", "XX", "KALVX", "00", "EHZ", t), c.path);
    }
    // An empty location still gives its two dots.
    EXPECT_EQ(sdsPath("/a", "XX", "S", "", "EHZ", 0), "/a/1970/XX/S/EHZ.D/XX.S..EHZ.D.1970.001");
}

TEST(RecordSds, CivilDatesRoundTrip)
{
    // Steps of 7 days run from about two years before 1970 to well past 2100, crossing leap and
    // century years; each date must map back to its day number.
    for (std::int64_t days = -800; days < 60000; days += 7) {
        const CivilDate d = civilFromDays(days);
        ASSERT_EQ(daysFromCivil(d), days);
    }
    // dayStart rounds down, so one microsecond before 1970 belongs to the day that began a full
    // day earlier, not to day 0.
    EXPECT_EQ(dayStart(-1), -kMicrosPerDay);
}

// The year is counted from 2000, as 26 gives 2026 in the check below.
FrameHeader header(int year, int month, int day, int hour, int minute, int second)
{
    FrameHeader h;
    h.year = static_cast<std::int16_t>(year);
    h.month = static_cast<std::int16_t>(month);
    h.day = static_cast<std::int16_t>(day);
    h.hour = static_cast<std::uint8_t>(hour);
    h.minute = static_cast<std::uint8_t>(minute);
    h.second = static_cast<std::uint8_t>(second);
    return h;
}

TEST(RecordTime, HeaderTimesThatCannotBeFallBack)
{
    struct Case {
        FrameHeader h;
        bool valid;
    };
    // The invalid cases are month 0 or 13, day 0, 29 February 2025 (29 February 2024 is valid), 31
    // April, hour 24, minute 60 and second 60. Year 127 is still accepted.
    const Case cases[] = {
        {header(26, 12, 15, 12, 0, 0), true},    {header(24, 2, 29, 0, 0, 0), true},
        {header(127, 12, 31, 23, 59, 59), true}, {header(26, 0, 15, 12, 0, 0), false},
        {header(26, 13, 15, 12, 0, 0), false},   {header(26, 12, 0, 12, 0, 0), false},
        {header(25, 2, 29, 0, 0, 0), false},     {header(26, 4, 31, 0, 0, 0), false},
        {header(26, 1, 1, 24, 0, 0), false},     {header(26, 1, 1, 0, 60, 0), false},
        {header(26, 1, 1, 0, 0, 60), false},
    };
    for (const Case& c : cases) EXPECT_EQ(headerTime(c.h).has_value(), c.valid);

    const auto t = headerTime(header(26, 12, 15, 12, 0, 1));
    ASSERT_TRUE(t);
    // 12:00:01 is 43201 s into the day.
    EXPECT_EQ(*t, (daysFromCivil({2026, 12, 15}) * 86400 + 43201) * kMicrosPerSecond);

    const std::int64_t hostStart = 5 * kMicrosPerSecond;
    // Under the digitizer clock an impossible header yields the host start and sets fellBack;
    // under the host clock the host start is used with fellBack false, even for a valid header.
    const FrameTime fallback =
        frameStart(ClockSource::Digitizer, header(26, 0, 1, 0, 0, 0), hostStart);
    EXPECT_TRUE(fallback.fellBack);
    EXPECT_EQ(fallback.micros, hostStart);
    const FrameTime hostClock = frameStart(ClockSource::Host, header(26, 1, 1, 0, 0, 0), hostStart);
    EXPECT_FALSE(hostClock.fellBack);
    EXPECT_EQ(hostClock.micros, hostStart);
}

// A block of 100 sps x 3 is 918 bytes on the line with its sync and header.
TEST(RecordTime, HostTimesCountTheLineAndNeverStackSeconds)
{
    constexpr std::int64_t s = kMicrosPerSecond;
    // 100 samples times 3 channels times 3 bytes make the 900 data bytes, added to kSyncWait.
    constexpr std::int64_t frame = kSyncWait + 900;
    const std::int64_t line = lineMicros(frame);
    // lineMicros turns that byte count into 79687 us of line time.
    EXPECT_EQ(line, 79687);
    struct Step {
        std::int64_t arrival;
        bool waited;
        std::int64_t start;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // A fresh block starts one second plus its line time before it arrived. Blocks that waited
    // start where the previous block ended, whatever their arrival, and so does the block read 7
    // ms after them. A block arriving 0.1 s after the last does not start before the last ended.
    // One 5 s later starts 4 s past the previous end, leaving a gap.
    const Case cases[] = {
        {"fresh blocks a second apart",
         {{10 * s, false, 9 * s - line}, {11 * s, false, 10 * s - line}}},
        {"a stall: the blocks that waited follow on, and so does the last, read at once after them",
         {{10 * s, false, 9 * s - line},
          {13 * s + 5000, true, 10 * s - line},
          {13 * s + 6000, true, 11 * s - line},
          {13 * s + 7000, false, 12 * s - line},
          {14 * s, false, 13 * s - line}}},
        {"a burst handled early never starts before the last block ended",
         {{10 * s, false, 9 * s - line}, {10 * s + 100000, false, 10 * s - line}}},
        {"a real silence is a gap",
         {{10 * s, false, 9 * s - line}, {15 * s, false, 14 * s - line}}},
    };
    for (const Case& c : cases) {
        HostClock clock;
        for (const Step& step : c.steps) {
            const std::int64_t start = clock.blockStart({step.arrival, step.waited}, frame);
            EXPECT_EQ(start, step.start) << c.what;
            // Each block is taken to last one second, and the next may follow on from that end.
            clock.ended(start + s);
        }
    }
}

TEST(RecordSegment, SampleTimesComeFromTheCountNotASum)
{
    // The fields here are start, count and rate. At 1275 sps one sample is 784.3 us, kept as 784,
    // and a day's count lands exactly on kMicrosPerDay with no drift from adding 784 each step.
    const Segment s{0, 0, 1275};
    EXPECT_EQ(s.timeOf(1), 784);  // 784.3 us
    EXPECT_EQ(s.timeOf(1275), kMicrosPerSecond);
    EXPECT_EQ(s.timeOf(1275LL * 86400), kMicrosPerDay);
}

TEST(RecordSegment, ABlockContinuesWithinHalfASample)
{
    // The run ends at 1 s, and halfSample(100) is 5000 us. A block within 5000 us either side of
    // the end continues the run, but one 5001 us late, a second late or at the run's start does
    // not.
    const Segment s{0, 100, 100};  // ends at 1 s
    struct Case {
        std::int64_t when;
        bool continues;
    };
    const Case cases[] = {
        {kMicrosPerSecond, true},        {kMicrosPerSecond + 5000, true},
        {kMicrosPerSecond - 5000, true}, {kMicrosPerSecond + 5001, false},
        {2 * kMicrosPerSecond, false},   {0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s.continuedBy(c.when, halfSample(100)), c.continues) << c.when;
}

TEST(RecordSegment, MidnightEndsTheRoomOfARun)
{
    const std::int64_t midnight = kMicrosPerDay;
    struct Case {
        Segment run;
        std::int64_t room;
    };
    // Room is how many more samples fit before the next midnight. A run a full second before
    // midnight with no samples has 100 at 100 sps, and a full run has 0. A run starting at
    // midnight has the day's 8640000. Half a second before gives 50 at 100 sps and 638 at 1275
    // sps, since sample 637 still lands before midnight. With 700 samples already held, the room
    // is 0, not negative.
    const Case cases[] = {
        {{midnight - kMicrosPerSecond, 0, 100}, 100},
        {{midnight - kMicrosPerSecond, 100, 100}, 0},  // full: the next block is a new day's
        {{midnight, 0, 100}, 86400 * 100},             // a run from midnight has the day
        {{midnight - 500000, 0, 100}, 50},
        {{midnight - 500000, 0, 1275}, 638},  // 637.5 samples before
        {{midnight - 500000, 700, 1275}, 0},
        {{midnight - 1, 0, 1}, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.run.roomBeforeMidnight(), c.room) << c.run.start << " " << c.run.count;
}

TEST(RecordQueue, FullQueueDropsTheOldestAndCounts)
{
    // With capacity 2 the third push drops the oldest, "a", and shrinking to 1 drops "b" too;
    // dropped counts both.
    WriteQueue q(2);
    const std::vector<std::uint8_t> r(kRecordLength, 0);
    q.push("a", r);
    q.push("b", r);
    q.push("c", r);
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q.front().path, "b");
    EXPECT_EQ(q.dropped(), 1u);
    q.setCapacity(1);
    EXPECT_EQ(q.front().path, "c");
    EXPECT_EQ(q.dropped(), 2u);
    // hourOfRecords for 3 channels at 1275 sps must be at least an hour of their samples divided
    // by 105.
    EXPECT_GE(hourOfRecords(3, 1275), 3u * 1275 * 3600 / 105);
}

// The first byte of each record in `file`, in the order written.
std::vector<int> tagsOf(const std::vector<std::uint8_t>& file)
{
    std::vector<int> tags;
    // One tag per record: the loop steps a whole kRecordLength at a time.
    for (std::size_t at = 0; at < file.size(); at += kRecordLength) tags.push_back(file[at]);
    return tags;
}

TEST(RecordArchive, RecordsWaitThroughAFailingDiskAndGoOutInOrder)
{
    std::vector<std::string> messages;
    testing::MemoryDisk disk;
    // The queue holds 3 records. Record 1 is written while the disk has room; 2 and 3 wait once it
    // is full and raise a single message carrying the system's no-space text.
    Archive archive(std::make_unique<testing::MemorySink>(disk), 3,
                    [&](const std::string& m) { messages.push_back(m); });
    std::vector<std::uint8_t> r(kRecordLength, 0);
    const auto add = [&](std::uint8_t tag) {
        r[0] = tag;
        archive.add("f", r);
    };
    add(1);
    disk.full = true;
    add(2);
    add(3);
    EXPECT_TRUE(archive.failing());
    ASSERT_EQ(messages.size(), 1u) << "one message for a failing disk, not one per record";
    EXPECT_NE(messages[0].find("No space left"), std::string::npos);
    add(4);
    add(5);  // the queue holds 3: record 2 is dropped
    EXPECT_EQ(archive.dropped(), 1u);
    // drain reports false while the disk is still full, and true once everything queued is
    // written: 1, 3, 4 and 5, in order, in one file.
    EXPECT_FALSE(archive.drain());
    disk.full = false;
    EXPECT_TRUE(archive.drain());
    EXPECT_EQ(disk.files.size(), 1u);
    EXPECT_EQ(tagsOf(disk.files["f"]), (std::vector<int>{1, 3, 4, 5}));
    EXPECT_EQ(archive.recordsWritten(), 4u);
    EXPECT_FALSE(archive.failing());
    // Recovery is reported with "writing again", and the one drop with exactly one message.
    EXPECT_NE(messages.back().find("writing again"), std::string::npos);
    int toldDrop = 0;
    for (const auto& m : messages) toldDrop += m.find("dropped") != std::string::npos;
    EXPECT_EQ(toldDrop, 1) << "a lost record is never silent";

    // A long outage: told as the loss doubles, not once a record.
    disk.full = true;
    // The queue is empty after the drain, so 3 of the 100 stay and 97 are dropped, 98 in all;
    // telling only as the count doubles keeps it to at most 8 drop messages.
    for (int i = 0; i < 100; ++i) add(9);
    toldDrop = 0;
    for (const auto& m : messages) toldDrop += m.find("dropped") != std::string::npos;
    EXPECT_EQ(archive.dropped(), 98u);
    EXPECT_LE(toldDrop, 8);
}

}  // namespace
TEST(RecordAcceptWatch, HeadersWithoutAFrameAreToldOnceAndTheirEndToo)
{
    constexpr std::int64_t s = kMicrosPerSecond;
    // Given 60 s, the watch tells nothing before the first reading, then warns once when 60 s pass
    // after it without an accepted frame.
    AcceptWatch watch(60 * s);
    EXPECT_FALSE(watch.check(100 * s));  // nothing read yet
    watch.reading(100 * s);
    EXPECT_FALSE(watch.check(159 * s));
    const auto told = watch.check(160 * s);
    ASSERT_TRUE(told);
    EXPECT_NE(told->find("no frame has been accepted for 60 s"), std::string::npos) << *told;
    // overdueSince is the time reading began, not when the warning went out.
    EXPECT_EQ(watch.overdueSince(), 100 * s);
    EXPECT_FALSE(watch.check(500 * s));  // once a stretch
    // An accepted frame ends the stretch: the next check reports it once and clears overdueSince.
    watch.accepted();
    EXPECT_EQ(watch.check(501 * s), "frames are recorded again");
    EXPECT_FALSE(watch.overdueSince());
    EXPECT_FALSE(watch.check(1000 * s));  // frames came: nothing overdue

    // Frames within the minute, or a line that went away: nothing to tell.
    watch.reading(2000 * s);
    watch.accepted();
    EXPECT_FALSE(watch.check(3000 * s));
    watch.reading(4000 * s);
    // idle, as when the line goes away, also ends the stretch, so nothing is reported later.
    watch.idle();
    EXPECT_FALSE(watch.check(5000 * s));
}

}  // namespace kalvex::record
