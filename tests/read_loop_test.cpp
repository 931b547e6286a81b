#include "acquisition/read_loop.h"

#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "loop_rig.h"

namespace kalvex {
namespace {

using testing::frame;
using testing::pattern;

struct Received {
    DataBlock block;
    ChannelSet set;
};

// A read loop over a fake port with all three channels selected, as after
// start-up; blocks handed on are kept.
class ReadLoopTest : public ::testing::Test, protected testing::LoopRig {
protected:
    ReadLoopTest()
    {
        loop.setBlockHandler([this](const FrameBlock& b) {
            received.push_back({{b.bytes.begin(), b.bytes.end()}, b.set});
        });
    }

    std::vector<Received> received;
};

TEST_F(ReadLoopTest, PortChoiceOpensSendsRequestAndWaitsForTheFirstHeader)
{
    open(2);
    EXPECT_EQ(port.ops,
              (std::vector<std::string>{"port 2", "open", "text", "write >", "text", "len 1"}));
    EXPECT_EQ(state.portOpen, 1);
    EXPECT_TRUE(view.channelsLocked);
    EXPECT_EQ(loop.phase(), ReadLoop::Phase::FirstHeader);
    EXPECT_EQ(view.readingShown, 0);
}

TEST_F(ReadLoopTest, SeventeenBytesWaitingGiveNoProgress)
{
    open();
    std::vector<std::uint8_t> bytes = frame(20, 7, 5, 30);
    bytes.pop_back();  // 17 bytes, sync included
    feed(bytes);
    EXPECT_EQ(port.rx.size(), 17u);
    EXPECT_EQ(loop.step(), ReadLoop::Step::Sync);
    EXPECT_EQ(view.rate, "");

    feed({0});
    EXPECT_EQ(view.rate, "100");
}

TEST_F(ReadLoopTest, ACharacterThatBreaksAMatchIsTriedAsTheSyncsStart)
{
    // The byte before a sync is the top byte of the last sample: an "H"
    // there, or a partial sync, must not hide the sync behind it.
    const std::vector<std::uint8_t> before[] = {
        {'H'}, {'H', 'D'}, {'H', 'H'}, {'H', 'D', 'H'}, {'H', 'D', 'H', 'D'}, {'A', 'H'},
    };
    for (const auto& prefix : before) {
        testing::LoopRig r;
        r.open();
        std::vector<std::uint8_t> bytes = prefix;
        // A block behind the header: the search waits for 18 bytes after a
        // mismatch, as before any attempt.
        const auto real = frame(20, 0, 0, 0, pattern(900, 1));
        bytes.insert(bytes.end(), real.begin(), real.end());
        r.feed(bytes);
        EXPECT_EQ(r.view.rate, "100") << std::string(prefix.begin(), prefix.end());
    }
}

TEST_F(ReadLoopTest, ABlockEndingInHBeforeEverySyncLosesNoFrame)
{
    // A last channel held at a level whose top byte is 0x48 ("H").
    open();
    std::vector<std::uint8_t> block(9, 0x00);
    for (std::size_t i = 2; i < block.size(); i += 3) block[i] = 'H';
    for (std::uint8_t second = 0; second < 4; ++second) feed(frame(0, 0, 0, second, block));
    EXPECT_EQ(state.blockCount, 3);
    EXPECT_EQ(received.size(), 3u);
}

TEST_F(ReadLoopTest, APartialSyncCutByAWaitIsKept)
{
    open();
    // The second "H" breaks the match and begins a new one; then only 16
    // bytes wait, so the search waits before its "D".
    const auto real = frame(40, 0, 0, 0);
    std::vector<std::uint8_t> bytes{'H'};
    bytes.insert(bytes.end(), real.begin(), real.begin() + 17);
    feed(bytes);
    EXPECT_EQ(view.rate, "");
    std::vector<std::uint8_t> rest(real.begin() + 17, real.end());
    rest.insert(rest.end(), real.begin(), real.end());
    feed(rest);
    EXPECT_EQ(view.rate, "200");
}

TEST_F(ReadLoopTest, FirstHeaderSetsRateAndBlockSizes)
{
    struct Case {
        std::uint8_t rateCode;
        const char* rate;
        int blockBytes, blockValues, stripWritePos;
        std::int16_t removeDc;
    };
    const Case cases[] = {
        {20, "100", 900, 300, -100, 1},
        {0, "1", 9, 3, -1, 0},  // rate 1, and DC removal is switched off
        {255, "1275", 9 * 1275, 3 * 1275, -1275, 1},
    };
    for (const Case& c : cases) {
        testing::LoopRig r;
        r.open();
        r.feed(frame(c.rateCode, 0, 0, 0));
        EXPECT_EQ(r.view.rate, c.rate);
        EXPECT_EQ(r.state.blockBytes, c.blockBytes);
        EXPECT_EQ(r.state.blockValues, c.blockValues);
        EXPECT_EQ(r.state.stripWritePos, c.stripWritePos);
        EXPECT_EQ(r.state.removeDc, c.removeDc);
        EXPECT_EQ(r.view.removeDcTicked, c.removeDc == 1);
        EXPECT_EQ(r.view.readingShown, 1);
        EXPECT_EQ(r.port.written, ">>");  // the port choice, then READ DATA
        EXPECT_EQ(r.loop.phase(), ReadLoop::Phase::Reading);
    }
}

TEST_F(ReadLoopTest, FirstFrameIsSkippedAndNotCounted)
{
    open();
    feed(frame(1, 7, 5, 30, pattern(45, 1)));
    EXPECT_EQ(state.blockCount, 0);
    EXPECT_EQ(view.frameTime, "");
    feed(frame(1, 7, 5, 31, pattern(45, 2)));
    EXPECT_EQ(state.blockCount, 1);
    EXPECT_EQ(view.frameCount, "1");
    EXPECT_EQ(view.frameTime, "Current Date =  15 / 03 / 15    Current Time =  07 : 05 : 31");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].block, pattern(45, 2));
    EXPECT_EQ(state.dateDay, 15);
    EXPECT_EQ(state.dateMonth, 3);
    EXPECT_EQ(state.dateYear, 15);
    EXPECT_EQ(std::string(state.secondText.begin(), state.secondText.end()), "31");
}

TEST_F(ReadLoopTest, OneFrameKeepsTheOrderOfSerialOperations)
{
    open();
    feed(frame(1, 0, 0, 0, pattern(45, 1)));
    port.ops.clear();
    feed(frame(1, 0, 0, 1, pattern(45, 2)));
    // Skipping the first frame's block stopped with 17 of its bytes waiting;
    // they go one character at a time, then the sync, header and block of
    // the second frame.
    std::vector<std::string> expected;
    for (int i = 0; i < 17; ++i) {
        expected.push_back("read 1");
        expected.push_back("len 1");
    }
    for (const char* op : {"read 1", "read 1", "read 1", "binary", "len 15", "read 15", "len 45",
                           "read 45", "text", "len 1"})
        expected.push_back(op);
    EXPECT_EQ(port.ops, expected);
}

TEST_F(ReadLoopTest, EachChannelSetHandsOnExactlyItsBlock)
{
    struct Case {
        std::uint8_t ch1, ch2, ch3;
        ChannelSet set;
        int length;  // at rate 5
    };
    const Case cases[] = {
        {1, 1, 1, ChannelSet::Ch1Ch2Ch3, 45},
        {1, 1, 0, ChannelSet::Ch1Ch2, 30},
        {1, 0, 0, ChannelSet::Ch1Only, 15},
    };
    for (const Case& c : cases) {
        testing::LoopRig r;
        r.state.ch1On = c.ch1;
        r.state.ch2On = c.ch2;
        r.state.ch3On = c.ch3;
        std::vector<Received> got;
        r.loop.setBlockHandler([&](const FrameBlock& b) {
            got.push_back({{b.bytes.begin(), b.bytes.end()}, b.set});
        });
        r.open();
        r.port.feed(frame(1, 0, 0, 0, pattern(c.length, 1)));
        r.port.feed(frame(1, 0, 0, 1, pattern(c.length, 2)));
        r.feed(frame(1, 0, 0, 2, pattern(c.length, 3)));
        ASSERT_EQ(got.size(), 2u) << c.length;
        EXPECT_EQ(got[0].block, pattern(c.length, 2));
        EXPECT_EQ(got[1].block, pattern(c.length, 3));
        EXPECT_EQ(got[0].set, c.set);
        EXPECT_EQ(r.state.blockCount, 2);
    }
}

TEST_F(ReadLoopTest, NoBlockFramesCountAndShowTimeButReadNoBlock)
{
    state.ch1On = 0;  // channels 2 and 3 only
    open();
    feed(frame(1, 7, 5, 30, pattern(45, 1)));
    feed(frame(1, 7, 5, 31, pattern(45, 2)));
    feed(frame(1, 7, 5, 32, pattern(45, 3)));
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(state.blockCount, 2);
    EXPECT_EQ(view.frameCount, "2");
    EXPECT_EQ(view.frameTime, "Current Date =  15 / 03 / 15    Current Time =  07 : 05 : 32");
    for (const std::string& op : port.ops) EXPECT_NE(op, "len 45");
}

TEST_F(ReadLoopTest, ReadDataInEachPhase)
{
    struct Case {
        const char* what;
        bool open;
        int framesBefore;  // fed before READ DATA: 0 leaves the first header awaited
        const char* written;
        ReadLoop::Phase phase;
        const char* rate;  // once two frames at rate code 40 follow
        int counted;
    };
    const Case cases[] = {
        {"no port open: nothing", false, 0, "", ReadLoop::Phase::Idle, "", 0},
        // The next header is still the first, whose rate holds.
        {"first header awaited", true, 0, ">>", ReadLoop::Phase::FirstHeader, "200", 1},
        {"reading", true, 2, ">>>", ReadLoop::Phase::Reading, "5", 0},
    };
    for (const Case& c : cases) {
        testing::LoopRig r;
        if (c.open) r.open();
        for (int k = 0; k < c.framesBefore; ++k) r.feed(frame(1, 0, 0, k, pattern(45, 1)));
        r.loop.readData();
        EXPECT_EQ(r.port.written, c.written) << c.what;
        EXPECT_EQ(r.loop.phase(), c.phase) << c.what;
        r.scheduler.drain();
        const int before = r.state.blockCount;
        for (int k = 0; k < 2; ++k) r.feed(frame(40, 0, 1, k, pattern(1800, 2)));
        EXPECT_EQ(r.view.rate, c.rate) << c.what;
        if (c.open) EXPECT_EQ(r.state.blockCount - before, c.counted) << c.what;
    }
}

TEST_F(ReadLoopTest, ReadDataWhileReadingSendsRequestAndRestartsAtSync)
{
    open();
    feed(frame(1, 0, 0, 0, pattern(45, 1)));
    std::vector<std::uint8_t> partial = frame(1, 0, 0, 1, pattern(45, 2));
    partial.resize(18 + 10);  // header and part of the block
    feed(partial);
    ASSERT_EQ(loop.step(), ReadLoop::Step::Block);

    loop.readData();
    EXPECT_EQ(port.written, ">>>");
    EXPECT_EQ(loop.step(), ReadLoop::Step::Turn);
    scheduler.drain();
    EXPECT_EQ(loop.step(), ReadLoop::Step::Sync);

    // The dropped frame's block is skipped; the next frame is read whole.
    std::vector<std::uint8_t> rest = pattern(45, 2);
    rest.erase(rest.begin(), rest.begin() + 10);
    feed(rest);
    feed(frame(1, 0, 0, 2, pattern(45, 3)));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].block, pattern(45, 3));
    EXPECT_EQ(state.blockCount, 1);
}

// Another program's request on the recorder's line: sent while the port is
// open, and unlike READ DATA it leaves the frame being read alone.
TEST(ReadLoopForwardedRequest, SentOnlyWhileOpenAndTheFrameGoesOn)
{
    struct Case {
        const char* what;
        bool open;
        bool lost;
        const char* written;  // after the forwarded request
    };
    const Case cases[] = {
        {"never opened", false, false, ""},
        {"reading", true, false, ">>>"},
        {"lost", true, true, ">>"},
    };
    for (const Case& c : cases) {
        testing::LoopRig r;
        if (c.open) {
            r.open();
            r.feed(frame(1, 0, 0, 0, pattern(45, 1)));
        }
        std::vector<std::uint8_t> next = frame(1, 0, 0, 1, pattern(45, 2));
        const std::vector<std::uint8_t> rest(next.begin() + 28, next.end());
        next.resize(28);
        if (c.open) r.feed(next);
        if (c.lost) r.port.lose("Input/output error");
        r.loop.sendRequest();
        EXPECT_EQ(r.port.written, c.written) << c.what;
        if (c.open && !c.lost) {
            r.feed(rest);
            EXPECT_EQ(r.state.blockCount, 1) << c.what;
        }
    }
}

TEST_F(ReadLoopTest, LostDeviceClosesThePortAndAFreshChoiceStartsOver)
{
    open();
    feed(frame(20, 0, 0, 0));
    port.lose("Input/output error");
    ASSERT_EQ(view.failures.size(), 1u);
    EXPECT_EQ(view.failures[0].kind, PortFailure::Kind::Lost);
    EXPECT_EQ(view.failures[0].device, "/dev/fake1");
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(state.portOpen, 0);
    loop.timer2Tick();
    EXPECT_EQ(port.written, ">>");  // nothing more once lost
    EXPECT_TRUE(loop.waitingForDevice());
    EXPECT_EQ(watch.device, "/dev/fake1");

    open(2);  // another port: the wait ends
    EXPECT_FALSE(watch.watching());
    EXPECT_FALSE(loop.waitingForDevice());
    EXPECT_EQ(loop.phase(), ReadLoop::Phase::FirstHeader);
    feed(frame(40, 0, 0, 0));
    EXPECT_EQ(view.rate, "200");
}

TEST_F(ReadLoopTest, LostDeviceThatComesBackResumesFromTheFirstHeader)
{
    open();
    feed(frame(1, 0, 0, 0, pattern(45, 1)));
    feed(frame(1, 0, 0, 1, pattern(45, 2)));
    feed(frame(1, 0, 0, 2, pattern(45, 3)));
    ASSERT_EQ(state.blockCount, 2);
    port.lose("Input/output error");

    port.opens = false;  // the path is back but does not open yet
    watch.appear();
    EXPECT_EQ(view.failures.size(), 1u);
    EXPECT_TRUE(watch.watching());
    EXPECT_EQ(state.portOpen, 0);

    port.opens = true;
    port.ops.clear();
    watch.appear();
    scheduler.drain();
    ASSERT_EQ(view.failures.size(), 2u);
    EXPECT_EQ(view.failures[1].kind, PortFailure::Kind::Back);
    EXPECT_EQ(view.failures[1].portNumber, 1);
    EXPECT_FALSE(watch.watching());
    EXPECT_EQ(port.ops,
              (std::vector<std::string>{"port 1", "open", "text", "write >", "text", "len 1"}));
    EXPECT_EQ(state.portOpen, 1);
    EXPECT_EQ(loop.phase(), ReadLoop::Phase::FirstHeader);

    // The first header again, then the count goes on.
    feed(frame(1, 0, 0, 5, pattern(45, 4)));
    feed(frame(1, 0, 0, 6, pattern(45, 5)));
    EXPECT_EQ(state.blockCount, 3);
    EXPECT_EQ(view.frameCount, "3");
    EXPECT_EQ(received.back().block, pattern(45, 5));
}

// A device pulled out right after it sent some frames: those already in
// the receive buffer are read before the port is closed.
TEST_F(ReadLoopTest, FramesReceivedBeforeALossAreStillRead)
{
    open();
    feed(frame(1, 0, 0, 0, pattern(45, 1)));
    std::vector<std::uint8_t> bytes = frame(1, 0, 0, 1, pattern(45, 2));
    for (const auto& more : {frame(1, 0, 0, 2, pattern(45, 3)), frame(1, 0, 0, 3, pattern(45, 4))})
        bytes.insert(bytes.end(), more.begin(), more.end());
    bytes.resize(bytes.size() - 10);  // the last frame cut short by the loss
    port.feed(bytes);                 // one frame read, the next turn posted
    port.lose("Input/output error");
    EXPECT_TRUE(port.isOpen());
    EXPECT_TRUE(view.failures.empty());
    scheduler.drain();
    EXPECT_EQ(state.blockCount, 2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].block, pattern(45, 3));
    ASSERT_EQ(view.failures.size(), 1u);
    EXPECT_EQ(view.failures[0].kind, PortFailure::Kind::Lost);
    EXPECT_FALSE(port.isOpen());
    EXPECT_TRUE(loop.waitingForDevice());
}

TEST_F(ReadLoopTest, SecondPortChoiceClosesTheFirstAndStartsAtTheFirstHeader)
{
    open(1);
    feed(frame(20, 0, 0, 0));
    feed(frame(20, 0, 0, 1, pattern(900, 1)));
    EXPECT_EQ(state.blockCount, 1);
    port.ops.clear();
    open(2);
    EXPECT_EQ(port.ops.front(), "close");
    EXPECT_EQ(loop.phase(), ReadLoop::Phase::FirstHeader);
    feed(frame(1, 0, 0, 0));
    EXPECT_EQ(view.rate, "5");
    EXPECT_EQ(state.blockBytes, 45);
}

// A steady channel-1 code of 0x414448 is "H","D","A" on the wire in every
// instant. With channel 1 off the sync search runs through every block and
// meets it there; its "header" has another rate code and is no frame start.
TEST(ReadLoopFalseStarts, SyncInSampleDataIsNoFrameStart)
{
    struct Case {
        std::uint8_t rateCode;  // odd rates put the last false start over the real sync
        std::uint32_t ch2, ch3;
    };
    const Case cases[] = {{20, 0x000102, 0x7F0304}, {1, 0x000102, 0x7F0304}, {3, 0x123456, 0}};
    for (const Case& c : cases) {
        testing::LoopRig r;
        r.state.ch1On = 0;
        r.open();
        const int n = rateFromCode(c.rateCode);
        std::vector<std::uint8_t> block;
        for (int i = 0; i < n; ++i)
            for (std::uint32_t code : {std::uint32_t{0x414448}, c.ch2, c.ch3})
                for (int b = 0; b < 3; ++b)
                    block.push_back(static_cast<std::uint8_t>(code >> (8 * b)));
        for (int k = 0; k <= 6; ++k) {
            r.feed(frame(c.rateCode, 7, 5, static_cast<std::uint8_t>(k), block));
        }
        EXPECT_EQ(r.view.frameCount, "6") << int(c.rateCode);
        EXPECT_EQ(r.view.frameTime, "Current Date =  15 / 03 / 15    Current Time =  07 : 05 : 06")
            << int(c.rateCode);
        EXPECT_EQ(r.state.blockCount, 6);
    }
}

TEST(ReadLoopFalseStarts, TheRealSyncInsideAFalseHeaderIsFound)
{
    testing::LoopRig r;
    std::vector<DataBlock> got;
    r.loop.setBlockHandler(
        [&](const FrameBlock& b) { got.emplace_back(b.bytes.begin(), b.bytes.end()); });
    r.open();
    r.feed(frame(1, 0, 0, 0, pattern(45, 1)));
    // Junk ending in "HDA" right before a real frame: the false header is the
    // first 15 bytes of the real frame, whose sync is found again in them.
    std::vector<std::uint8_t> bytes{0x10, 0x11, 'H', 'D', 'A'};
    const auto real = frame(1, 0, 0, 9, pattern(45, 2));
    bytes.insert(bytes.end(), real.begin(), real.end());
    r.feed(bytes);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], pattern(45, 2));
    EXPECT_EQ(r.view.frameTime.substr(r.view.frameTime.size() - 2), "09");
    EXPECT_EQ(r.state.blockCount, 1);
}

// Frames of `rateCode` one second apart from `second` on, three channels.
std::vector<std::uint8_t> frames(std::uint8_t rateCode, int second, int count)
{
    std::vector<std::uint8_t> bytes;
    for (int k = 0; k < count; ++k) {
        const auto f = frame(rateCode, 7, 5, static_cast<std::uint8_t>(second + k),
                             pattern(9 * rateFromCode(rateCode), static_cast<std::uint8_t>(k)));
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    return bytes;
}

// A digitizer switched from rate code 20 to 40 while read, and a port
// opened in mid-stream whose first "HDA" lay in sample data: both end up
// read at the digitizer's rate, the fourth frame at the latest counted.
TEST(ReadLoopRateChange, TheDigitizersNewRateIsFollowed)
{
    struct Case {
        const char* what;
        std::vector<std::uint8_t> before;  // from the port's opening on
        int countedBefore;
    };
    std::vector<std::uint8_t> falseFirst{0x90, 'H', 'D', 'A', 0, 0, 0, 0, 0, 7};
    falseFirst.resize(falseFirst.size() + 9 + 500, 0x91);  // the rest of a block
    const Case cases[] = {
        {"a rate change while reading", frames(20, 0, 4), 3},
        {"a false first header", falseFirst, 0},
    };
    for (const Case& c : cases) {
        testing::LoopRig r;
        std::vector<int> lengths;
        r.loop.setBlockHandler(
            [&](const FrameBlock& b) { lengths.push_back(int(b.bytes.size())); });
        r.open();
        r.feed(c.before);
        ASSERT_EQ(r.state.blockCount, c.countedBefore) << c.what;
        const int before = r.state.blockCount;
        r.feed(frames(40, 10, 3));
        EXPECT_EQ(r.state.blockCount, before + 1) << c.what;
        EXPECT_EQ(r.view.rate, "200") << c.what;
        EXPECT_EQ(r.state.blockBytes, 1800) << c.what;
        EXPECT_EQ(r.state.blockValues, 600) << c.what;
        EXPECT_EQ(r.view.frameTime.substr(r.view.frameTime.size() - 2), "12") << c.what;
        r.feed(frames(40, 13, 2));
        EXPECT_EQ(r.state.blockCount, before + 3) << c.what;
        EXPECT_EQ(r.view.frameCount, std::to_string(before + 3)) << c.what;
        ASSERT_FALSE(lengths.empty());
        EXPECT_EQ(lengths.back(), 1800) << c.what;
    }
}

TEST(ReadLoopRateChange, ANewRateOfCodeZeroSwitchesDcRemovalOff)
{
    testing::LoopRig r;
    r.open();
    r.feed(frames(20, 0, 2));
    ASSERT_EQ(r.state.removeDc, 1);
    r.feed(frames(0, 2, 4));
    EXPECT_EQ(r.view.rate, "1");
    EXPECT_FALSE(r.view.removeDcTicked);
    EXPECT_EQ(r.state.removeDc, 0);
    EXPECT_EQ(r.state.blockCount, 3);
}

// With the proving frames kept, a rate change loses no block: the two that
// proved it come, oldest first and flagged as having waited, just before
// the frame that proved it; the count stays that of frames read in turn.
TEST(ReadLoopRateChange, TheFramesThatProveANewRateAreKeptWhenAsked)
{
    struct Got {
        DataBlock block;
        int second;
        bool waited;
    };
    for (const bool keep : {false, true}) {
        testing::LoopRig r;
        r.loop.keepProvingFrames(keep);
        std::vector<Got> got;
        r.loop.setBlockHandler([&](const FrameBlock& b) {
            got.push_back({{b.bytes.begin(), b.bytes.end()}, b.header.second, b.waited});
        });
        r.open();
        r.feed(frames(20, 0, 3));
        r.feed(frames(40, 10, 4));
        EXPECT_EQ(r.state.blockCount, 4);
        std::vector<int> seconds;
        for (const Got& g : got) seconds.push_back(g.second);
        const std::vector<int> want =
            keep ? std::vector<int>{1, 2, 10, 11, 12, 13} : std::vector<int>{1, 2, 12, 13};
        EXPECT_EQ(seconds, want) << "keep " << keep;
        if (!keep) continue;
        ASSERT_EQ(got.size(), 6u);
        EXPECT_EQ(got[2].block, pattern(1800, 0));
        EXPECT_EQ(got[3].block, pattern(1800, 1));
        EXPECT_EQ(got[4].block, pattern(1800, 2));
        EXPECT_TRUE(got[2].waited && got[3].waited);
    }
}

// Each block says where its frame's sync stands among all the bytes the
// port gave: after a header given back to the search, and across a loss
// that left such bytes unsearched, as a watch of the line counts them.
TEST(ReadLoopPositions, BlocksSayWhereTheirSyncStandsInTheLine)
{
    testing::LoopRig r;
    r.loop.keepProvingFrames(true);
    std::int64_t watched = 0;
    r.loop.watchLine([&](std::span<const std::uint8_t> bytes) {
        watched += static_cast<std::int64_t>(bytes.size());
    });
    std::vector<std::int64_t> at;
    r.loop.setBlockHandler([&](const FrameBlock& b) { at.push_back(b.at); });
    std::vector<std::int64_t> want;
    std::int64_t fed = 0;
    const auto feed = [&](const std::vector<std::uint8_t>& bytes, bool handed) {
        if (handed) want.push_back(fed);
        fed += static_cast<std::int64_t>(bytes.size());
        r.feed(bytes);
    };
    r.open();
    feed(frames(20, 0, 1), false);  // the first header: its rate only
    feed(frames(20, 1, 1), true);
    // A header of another code, searched again: too few bytes behind it.
    feed(frame(40, 7, 5, 9), false);
    r.port.lose("Input/output error");
    r.watch.appear();
    r.scheduler.drain();
    feed(frames(20, 10, 1), false);
    feed(frames(20, 11, 1), true);
    feed(frames(40, 12, 3), false);  // a new rate, proven by the third
    want.insert(want.end(),
                {want.back() + 918, want.back() + 918 + 1818, want.back() + 918 + 2 * 1818});
    EXPECT_EQ(at, want);
    EXPECT_EQ(watched, fed);
}

// A lone false header of another code, then the learnt rate again: nothing
// is handed twice or out of place.
TEST(ReadLoopRateChange, AFalseChainKeptMeanwhileIsDroppedByTheNextFrame)
{
    testing::LoopRig r;
    r.loop.keepProvingFrames(true);
    std::vector<int> seconds;
    r.loop.setBlockHandler([&](const FrameBlock& b) { seconds.push_back(b.header.second); });
    r.open();
    r.feed(frames(20, 0, 2));
    r.feed(frames(40, 5, 2));  // two headers of a new code: not yet proven
    r.feed(frames(20, 8, 2));
    EXPECT_EQ(seconds, (std::vector<int>{1, 8, 9}));
}

}  // namespace
}  // namespace kalvex
