// One frame from the port to the strip charts: the read loop handing its
// blocks to the frame pipeline, over an in-memory port.
#include <gtest/gtest.h>

#include <cmath>

#include "acquisition/read_loop.h"
#include "fakes/fakes.h"
#include "frame/frame_pipeline.h"
#include "loop_rig.h"

namespace kalvex {
namespace {

using testing::FakeGraph;
using testing::frame;

// n instants of three channels, every code `code`.
std::vector<std::uint8_t> flatBlock(int n, std::uint32_t code, int channels = 3)
{
    std::vector<std::uint8_t> block;
    for (int i = 0; i < n * channels; ++i)
        for (int b = 0; b < 3; ++b) block.push_back(static_cast<std::uint8_t>(code >> (8 * b)));
    return block;
}

class FrameTest : public ::testing::Test, protected testing::LoopRig {
protected:
    FrameTest()
    {
        loop.setBlockHandler([this](const FrameBlock& b) {
            if (duringFrame) duringFrame();
            pipeline.run(b.bytes, b.set);
        });
    }

    FakeGraph cw1, cw2, cw3;
    FramePipeline pipeline{state, {&cw1, &cw2, &cw3}};
    std::function<void()> duringFrame;
};

TEST_F(FrameTest, BlocksScrollOnTheTimeGraphsInVolts)
{
    open();
    feed(frame(20, 0, 0, 0, flatBlock(100, 0)));  // the first frame: rate only
    for (int k = 1; k <= 10; ++k) feed(frame(20, 0, 0, k, flatBlock(100, 0x800000)));
    EXPECT_EQ(state.blockCount, 10);
    EXPECT_EQ(state.stripCount, 999);
    EXPECT_EQ(cw3.plots, 10);
    EXPECT_EQ(cw3.timeMinimum, 0);
    EXPECT_EQ(cw3.timeMaximum, 999);
    // DC removal is on: a flat signal is drawn at 0 V.
    EXPECT_NEAR(cw2.plotted[500], 0.0, 1e-12);
    EXPECT_TRUE(std::isnan(cw1.plotted[1000]));
}

TEST_F(FrameTest, SettingsChangedWhileABlockIsAwaitedApplyToThatBlock)
{
    open();
    feed(frame(1, 0, 0, 0, flatBlock(5, 0)));
    std::vector<std::uint8_t> next = frame(1, 0, 0, 1, flatBlock(5, 0xFFFFFF));
    feed({next.begin(), next.begin() + 30});  // the header and part of the block
    ASSERT_EQ(loop.step(), ReadLoop::Step::Block);
    removeDcClicked(state, false);
    rangeBoxClicked(state, 0, true, [](int) {});  // "40V p-p"
    feed({next.begin() + 30, next.end()});
    ASSERT_EQ(state.blockCount, 1);
    EXPECT_NEAR(pipeline.volts().volts1[4], 30.0000358, 5e-8);
}

// The frame's work may let the port report bytes (or the window close)
// before it ends; the loop must not read on from inside it.
TEST_F(FrameTest, TheLoopIsNotReenteredFromInsideAFrame)
{
    open();
    feed(frame(1, 0, 0, 0, flatBlock(5, 0)));
    const auto second = frame(1, 0, 0, 2, flatBlock(5, 0x123456));
    int calls = 0;
    duringFrame = [&] {
        if (calls++ == 0) port.feed(second);  // tells the loop at once
    };
    feed(frame(1, 0, 0, 1, flatBlock(5, 0x654321)));
    EXPECT_EQ(calls, 2) << "both frames handled, each as itself";
    EXPECT_EQ(state.blockCount, 2);
    EXPECT_EQ(view.frameTime.substr(view.frameTime.size() - 2), "02");
    EXPECT_EQ(pipeline.volts().volts1.size(), 5u);
    EXPECT_TRUE(port.rx.empty());
}

TEST_F(FrameTest, StoppedInsideAFrameCountsNothingMore)
{
    open();
    feed(frame(1, 0, 0, 0, flatBlock(5, 0)));
    duringFrame = [&] { loop.stop(); };
    feed(frame(1, 0, 0, 1, flatBlock(5, 0)));
    EXPECT_EQ(state.blockCount, 0);
    EXPECT_EQ(view.frameCount, "");
    EXPECT_EQ(loop.phase(), ReadLoop::Phase::Idle);
    EXPECT_TRUE(scheduler.tasks.empty());
}

TEST_F(FrameTest, AShortReadStartsOverAtTheSyncSearch)
{
    struct Case {
        const char* what;
        int length, gives;  // the read asked for, and what it gives
    };
    const Case cases[] = {
        {"header", kHeaderSize, 7},
        {"block", 45, 20},
    };
    for (const Case& c : cases) {
        testing::LoopRig r;
        std::vector<DataBlock> got;
        r.loop.setBlockHandler(
            [&](const FrameBlock& b) { got.emplace_back(b.bytes.begin(), b.bytes.end()); });
        r.open();
        r.feed(frame(1, 0, 0, 0, flatBlock(5, 0)));
        r.port.shortRead = {c.length, c.gives};
        r.feed(frame(1, 0, 0, 1, flatBlock(5, 0x111111)));
        EXPECT_FALSE(r.port.shortRead) << c.what << ": the short read came";
        EXPECT_EQ(r.loop.step(), ReadLoop::Step::Sync) << c.what;
        EXPECT_TRUE(got.empty()) << c.what;
        // What is left of the broken frame is skipped; the next one is whole.
        r.feed(frame(1, 0, 0, 2, flatBlock(5, 0x222222)));
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0], flatBlock(5, 0x222222)) << c.what;
        EXPECT_EQ(r.state.blockCount, 1) << c.what;
    }
}

TEST_F(FrameTest, ALaterPortChoiceGoesOnRightAfterTheNewestSample)
{
    open(1);
    feed(frame(20, 0, 0, 0, flatBlock(100, 0)));
    for (int k = 1; k <= 3; ++k) feed(frame(20, 0, 0, k, flatBlock(100, 0)));
    ASSERT_EQ(state.stripCount, 299);

    open(2);
    feed(frame(40, 0, 0, 0, flatBlock(200, 0)));  // rate 200 now
    EXPECT_EQ(state.stripWritePos, 300 - 200);
    feed(frame(40, 0, 0, 1, flatBlock(200, 0)));
    EXPECT_EQ(state.stripCount, 499);
    EXPECT_EQ(cw1.timeMaximum, 499);
    // Written from 300 on: nothing in the window is left over or skipped.
    EXPECT_FALSE(std::isnan(state.strip1[300]));
    EXPECT_FALSE(std::isnan(state.strip1[499]));
    EXPECT_TRUE(std::isnan(state.strip1[500]));
}

}  // namespace
}  // namespace kalvex
