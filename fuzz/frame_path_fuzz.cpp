// The whole frame path without a window, as Form1 wires it: the read loop over
// the in-memory port, each block through the frame pipeline (decoding, strips,
// the real analyser over the real FFTW transform), and the operator's controls
// between chunks of bytes. It checks what must hold after every frame and
// every action, not only that nothing crashes.
//
// Input: byte 0 picks the channel boxes (bits 0..2 = CH1..CH3; bit 3 keeps
// the frames that prove a new rate, as the recorder does), byte 1 the
// first header's rate code; a well-formed first frame then comes, and the
// rest is a list of actions (see Op). An action's byte with bit 7 set leaves
// what it posted pending instead of running the event loop after it.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "acquisition/read_loop.h"
#include "display/display_controls.h"
#include "dsp/spectrum.h"
#include "fakes/fakes.h"
#include "frame/frame_pipeline.h"
#include "platform/fftw_transform.h"

namespace kalvex {
namespace {

using testing::FakeGraph;
using testing::FakePort;
using testing::FakeView;
using testing::ManualScheduler;

[[noreturn]] void broken(const char* what, int line)
{
    std::fprintf(stderr, "frame_path_fuzz.cpp:%d: invariant broken: %s\n", line, what);
    std::abort();
}

#define FUZZ_CHECK(condition) ((condition) ? static_cast<void>(0) : broken(#condition, __LINE__))

// The highest volts a code gives (at the smallest divisor; the lowest is
// -10), and so the farthest a value can lie from its block's mean.
constexpr double kMostVolts = 16777215.0 / (5 * 83886.0) - 10.0;
constexpr double kWidestSwing = kMostVolts + 10.0;

// What a short frame counts against an input's budget of frame bytes.
constexpr std::size_t kLeastFrameCost = 1024;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    // 0 once the input is spent.
    std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
    std::span<const std::uint8_t> take(std::size_t count)
    {
        count = std::min(count, size_ - pos_);
        const std::span<const std::uint8_t> bytes(data_ + pos_, count);
        pos_ += count;
        return bytes;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

enum class Op : std::uint8_t {
    Feed,         // 1 + next byte raw bytes from the input
    Frame,        // a well-formed frame (see feedFrame)
    ReadData,     // READ DATA, once it is enabled
    RangeBox,     // Check7..Check9 by the next byte
    RemoveDc,     // Check2
    TimeShorter,  // Command4
    TimeLonger,   // Command5
    Autoscale,    // Check1
    ZoomOut,      // Command2, while enabled
    ZoomIn,       // Command3, while enabled
    Timer1,
    Timer2,
    LosePort,    // the device goes away
    ChoosePort,  // Combo1: port 1 + next byte % 15; bit 7 of it makes the open fail
    ShortRead,   // the next header or block read gives fewer bytes than asked
    Repeat,      // the last well-formed frame 1 + (next byte % 4) times more
    Count
};

// One plan and one analyser for the process, as the program makes them, with
// CW4..CW6. Each input starts them afresh: InitSpectra resets whatever the
// analyser reads before it writes. A new analyser per input (380 KB) would
// cost more than most inputs' frames.
struct Spectra {
    Spectra()
    {
        for (FakeGraph* g : graphs) g->logging = false;
    }
    void restart()
    {
        for (FakeGraph* g : graphs) {
            g->plots = 0;
            g->plotted.clear();
            g->timeMinimum = g->valueMin = 0;
            g->timeMaximum = g->valueMax = 10;
            g->autoscale = true;
        }
        analyser.InitSpectra();
    }

    FakeGraph cw4, cw5, cw6;
    FakeGraph* const graphs[3] = {&cw4, &cw5, &cw6};
    FftwTransform transform{kHistoryLength};
    SpectrumAnalyser analyser{{&cw4, &cw5, &cw6}, transform};
};

Spectra& spectra()
{
    static Spectra made;
    made.restart();
    return made;
}

class Harness {
public:
    Harness(const std::uint8_t* data, std::size_t size) : in_(data, size)
    {
        port_.logging = false;
        for (FakeGraph* g : {&cw1_, &cw2_, &cw3_}) g->logging = false;
        loop_.setBlockHandler([this](const FrameBlock& block) { frame(block.bytes, block.set); });
    }

    void run()
    {
        const std::uint8_t boxes = in_.byte();
        for (int c = 1; c <= 3; ++c) channelClicked(state_, c, (boxes >> (c - 1)) & 1);
        // Bit 3: the recorder's way, the frames that prove a new rate kept.
        loop_.keepProvingFrames((boxes & 8) != 0);
        set_ = channelSetOf(state_.ch1On, state_.ch2On, state_.ch3On);
        loop_.choosePort(1);
        drain();
        port_.feed(testing::frame(in_.byte(), 0, 0, 0));
        drain();
        check();
        while (!in_.empty()) {
            act(in_.byte());
            check();
        }
        drain();
        check();
        checkStrips(channelCount(set_), 3);
        const SpectrumState& s = spectra_.analyser.state();
        for (const History* h : {&s.specIn1, &s.specIn2, &s.specIn3})
            for (const double x : *h)
                FUZZ_CHECK(std::isfinite(x) && std::abs(x) <= kWidestSwing + 1e-9);
    }

private:
    void act(std::uint8_t op)
    {
        const bool settle = (op & 0x80) == 0;
        switch (static_cast<Op>((op & 0x7F) % static_cast<int>(Op::Count))) {
            case Op::Feed: {
                const auto bytes = in_.take(1 + std::size_t{in_.byte()});
                feed({bytes.begin(), bytes.end()});
                break;
            }
            case Op::Frame:
                feedFrame(settle);
                break;
            case Op::ReadData:
                if (view_.readingShown > 0) loop_.readData();
                break;
            case Op::RangeBox: {
                const int box = in_.byte() % 3;
                rangeTicked_[box] = !rangeTicked_[box];
                rangeBoxClicked(state_, box, rangeTicked_[box], [this](int other) {
                    if (!rangeTicked_[other]) return;
                    rangeTicked_[other] = false;
                    rangeBoxClicked(state_, other, false, [](int) {});
                });
                break;
            }
            case Op::RemoveDc:
                view_.removeDcTicked = !view_.removeDcTicked;
                removeDcClicked(state_, view_.removeDcTicked);
                break;
            case Op::TimeShorter:
                timeShorterClicked(state_);
                break;
            case Op::TimeLonger:
                timeLongerClicked(state_);
                break;
            case Op::Autoscale:
                autoscaleTicked_ = !autoscaleTicked_;
                autoscaleClicked(autoscaleTicked_, timeGraphs(),
                                 [this](bool enabled) { zoomEnabled_ = enabled; });
                break;
            case Op::ZoomOut:
                if (zoomEnabled_) zoomOutClicked(timeGraphs());
                break;
            case Op::ZoomIn:
                if (zoomEnabled_) zoomInClicked(timeGraphs());
                break;
            case Op::Timer1:
                loop_.timer1Tick();
                break;
            case Op::Timer2:
                loop_.timer2Tick();
                break;
            case Op::LosePort:
                port_.lose("gone");
                break;
            case Op::ChoosePort: {
                const std::uint8_t choice = in_.byte();
                port_.opens = (choice & 0x80) == 0;
                loop_.choosePort(1 + (choice & 0x7F) % 15);
                break;
            }
            case Op::ShortRead: {
                const std::uint8_t how = in_.byte();
                const int asked = (how & 1) ? kHeaderSize : blockLength(set_, state_.blockBytes);
                if (asked > 1) port_.shortRead = {{asked, (how >> 1) % asked}};
                break;
            }
            case Op::Repeat:
                for (int k = 1 + in_.byte() % 4; k > 0 && !frame_.empty(); --k) deliver(settle);
                break;
            case Op::Count:
                break;
        }
        if (settle) drain();
    }

    // Bits 0..1 of the first byte: the block as the boxes read it, three
    // channels, one channel, or none; bit 2: another rate code, from the next
    // byte; bits 3..4: in 1..4 chunks. Then hour, minute, second and the date
    // word, and a pattern of 1 + next byte input bytes repeated over the block.
    void feedFrame(bool settle)
    {
        const std::uint8_t how = in_.byte();
        const int n = state_.blockValues / 3;
        std::uint8_t rateCode = static_cast<std::uint8_t>(n <= 1 ? 0 : n / 5);
        if (how & 4) rateCode = in_.byte();
        const int carried[] = {channelCount(set_), 3, 1, 0};
        const int length = 3 * carried[how & 3] * rateFromCode(rateCode);
        const std::uint8_t hour = in_.byte(), minute = in_.byte(), second = in_.byte();
        const std::uint8_t date6 = in_.byte(), date7 = in_.byte();
        const auto pattern = in_.take(1 + std::size_t{in_.byte()});
        block_.resize(static_cast<std::size_t>(length));
        for (std::size_t i = 0; i < block_.size(); ++i)
            block_[i] = pattern.empty() ? 0 : pattern[i % pattern.size()];
        frame_ = testing::frame(rateCode, hour, minute, second, block_, date6, date7);
        chunks_ = 1 + ((how >> 3) & 3);
        deliver(settle);
    }

    // The last well-formed frame, in its chunks, while the budget lasts.
    void deliver(bool settle)
    {
        const std::size_t cost = std::max(frame_.size(), kLeastFrameCost);
        if (cost > budget_) return;
        budget_ -= cost;
        const std::size_t step = (frame_.size() + chunks_ - 1) / chunks_;
        for (std::size_t at = 0; at < frame_.size(); at += step) {
            const auto from = frame_.begin() + static_cast<std::ptrdiff_t>(at);
            feed({from, from + static_cast<std::ptrdiff_t>(std::min(step, frame_.size() - at))});
            if (settle) drain();
        }
    }

    // A closed port receives nothing.
    void feed(const std::vector<std::uint8_t>& bytes)
    {
        if (port_.isOpen()) port_.feed(bytes);
    }

    void drain()
    {
        scheduler_.drain();
        settled_ = true;
    }

    TimeGraphs timeGraphs() { return {&cw1_, &cw2_, &cw3_}; }

    // The block handler: one frame through the pipeline, then what it drew.
    void frame(std::span<const std::uint8_t> block, ChannelSet set)
    {
        FUZZ_CHECK(set == set_);
        FUZZ_CHECK(static_cast<int>(block.size()) == blockLength(set, state_.blockBytes));
        const bool removeDc = state_.removeDc == 1;
        FakeGraph* time[] = {&cw1_, &cw2_, &cw3_};
        FakeGraph* const* spectra = spectra_.graphs;
        int timePlots[3], spectrumPlots[3];
        for (int c = 0; c < 3; ++c) {
            timePlots[c] = time[c]->plots;
            spectrumPlots[c] = spectra[c]->plots;
        }
        const std::int32_t stripCount = state_.stripCount;

        pipeline_.run(block, set);
        ++frames_;

        const int carried = channelCount(set);
        const int n = state_.blockValues / 3;
        FUZZ_CHECK(state_.stripCount >= stripCount);
        checkVolts(n, carried, removeDc);
        checkStrips(carried, carried);
        const TimeAxis axis = timeAxisFor(state_.stripCount, state_.timeWindow);
        for (int c = 0; c < 3; ++c) {
            const FakeGraph& g = *time[c];
            if (c >= carried) {
                FUZZ_CHECK(g.plots == 0);
                continue;
            }
            FUZZ_CHECK(g.plots == timePlots[c] + 1);
            FUZZ_CHECK(g.plotted.size() == static_cast<std::size_t>(kStripLength));
            FUZZ_CHECK(g.timeMinimum == axis.minimum && g.timeMaximum == axis.maximum);
            FUZZ_CHECK(g.timeMaximum - g.timeMinimum == state_.timeWindow);
        }
        drawnAxis_ = axis;
        checkSpectra(set, spectra, spectrumPlots);
    }

    void checkVolts(int n, int carried, bool removeDc)
    {
        const FrameVolts& v = pipeline_.volts();
        for (int c = 1; c <= 3; ++c) {
            const std::vector<double>& values = v.channel(c);
            FUZZ_CHECK(static_cast<int>(values.size()) == n);
            double sum = 0.0;
            for (const double x : values) {
                if (c > carried) {
                    FUZZ_CHECK(x == 0.0);
                    continue;
                }
                FUZZ_CHECK(std::isfinite(x));
                if (removeDc)
                    FUZZ_CHECK(std::abs(x) <= kWidestSwing + 1e-9);
                else
                    FUZZ_CHECK(x >= -10.0 && x <= kMostVolts + 1e-9);
                sum += x;
            }
            if (removeDc && c <= carried) FUZZ_CHECK(std::abs(sum / n) < 1e-9);
        }
    }

    // Filled from index 0 up to the newest sample, in every phase: what is
    // drawn never shows a gap, and nothing lies beyond what was counted.
    // Channels 1..`channels`: after a frame its carried ones, at the end of
    // the input all three (an entry once written stays so).
    void checkStrips(int carried, int channels)
    {
        const StripBuffer* strips[] = {&state_.strip1, &state_.strip2, &state_.strip3};
        for (int c = 0; c < channels; ++c) {
            const StripBuffer& strip = *strips[c];
            for (int k = 0; k < kStripLength; ++k) {
                const bool written = !std::isnan(strip[static_cast<std::size_t>(k)]);
                FUZZ_CHECK(written == (c < carried && k <= state_.stripCount));
            }
        }
    }

    void checkSpectra(ChannelSet set, FakeGraph* const spectra[3], const int before[3])
    {
        const SpectrumState& s = spectra_.analyser.state();
        FUZZ_CHECK(s.specFillCount >= kStartFillCount && s.specFillCount <= kHistoryLength);
        FUZZ_CHECK(s.specWritePos == s.specFillCount - kInstantsTaken);
        const bool drawn = spectra[0]->plots > before[0];
        for (int c = 0; c < 3; ++c) {
            const FakeGraph& g = *spectra[c];
            FUZZ_CHECK(g.plots == before[c] + (drawn ? 1 : 0));
            if (set != ChannelSet::Ch1Ch2Ch3) {
                FUZZ_CHECK(g.plots == 0);
                continue;
            }
            if (!drawn) continue;
            FUZZ_CHECK(g.plotted.size() == static_cast<std::size_t>(kSpectrumBins));
            for (int k = 0; k < kSpectrumBins; ++k) {
                const double a = g.plotted[static_cast<std::size_t>(k)];
                FUZZ_CHECK(std::isfinite(a) && a >= 0.0);
                if (k >= kFirstClearedBin) FUZZ_CHECK(a == 0.0);
            }
        }
        // Once running, every three-channel frame draws.
        if (set == ChannelSet::Ch1Ch2Ch3) {
            FUZZ_CHECK(drawn || !spectraRunning_);
            spectraRunning_ = spectraRunning_ || drawn;
        }
    }

    // After every action.
    void check()
    {
        FUZZ_CHECK(state_.blockCount >= blockCount_);
        blockCount_ = state_.blockCount;
        // Every counted frame with a block went through the pipeline, and so
        // did every proving frame kept; without a block, nothing did.
        if (set_ == ChannelSet::NoBlock)
            FUZZ_CHECK(frames_ == 0);
        else
            FUZZ_CHECK(state_.blockCount + loop_.provingHanded() == frames_);
        if (state_.blockCount > 0)
            FUZZ_CHECK(view_.frameCount == std::to_string(state_.blockCount));
        FUZZ_CHECK(state_.timeWindow >= kShortestTimeWindow &&
                   state_.timeWindow <= kLongestTimeWindow);
        FUZZ_CHECK(state_.rangeDivisor == 5 || state_.rangeDivisor == 10 ||
                   state_.rangeDivisor == 100);
        FUZZ_CHECK(state_.removeDc == (view_.removeDcTicked ? 1 : 0));
        FUZZ_CHECK(port_.written.find_first_not_of(kRequestChar) == std::string::npos);
        if (state_.portOpen == 0) FUZZ_CHECK(loop_.phase() == ReadLoop::Phase::Idle);
        if (state_.portOpen == 1) FUZZ_CHECK(port_.isOpen());
        checkAxes();
        if (settled_ && scheduler_.tasks.empty()) checkWaiting();
        settled_ = false;
    }

    // Only frames set time axes, and nothing but AUTOSCALE and zoom touches a
    // value axis, and those only of CW1..CW3, within the zoom's limits.
    void checkAxes()
    {
        for (const FakeGraph* g : {&cw1_, &cw2_, &cw3_}) {
            const TimeAxis axis = g->plots == 0 ? TimeAxis{0, 10} : drawnAxis_;
            FUZZ_CHECK(g->timeMinimum == axis.minimum && g->timeMaximum == axis.maximum);
            FUZZ_CHECK(g->autoscale == autoscaleTicked_);
            FUZZ_CHECK(g->valueMin < g->valueMax && g->valueMin > -84 && g->valueMax < 84);
        }
        for (const FakeGraph* g : spectra_.graphs) {
            FUZZ_CHECK(g->timeMinimum == 0 && g->timeMaximum == 10);
            FUZZ_CHECK(g->valueMin == 0 && g->valueMax == 10 && g->autoscale);
        }
    }

    // With nothing posted, a running loop waits for bytes that are not there
    // yet: it never stops quietly.
    void checkWaiting()
    {
        if (loop_.phase() == ReadLoop::Phase::Idle) return;
        const int waiting = port_.inBufferCount();
        switch (loop_.step()) {
            case ReadLoop::Step::Turn:
                broken("a running loop with no turn posted", __LINE__);
            case ReadLoop::Step::Sync:
                FUZZ_CHECK(waiting < kSyncWait);
                break;
            case ReadLoop::Step::Header:
                FUZZ_CHECK(waiting < kHeaderSize);
                break;
            case ReadLoop::Step::Block:
                FUZZ_CHECK(waiting < blockLength(set_, state_.blockBytes));
                break;
        }
    }

    Input in_;
    MonitorState state_ = testing::startedState();
    FakePort port_;
    ManualScheduler scheduler_;
    FakeView view_{state_};
    ReadLoop loop_{state_, port_, scheduler_, view_};
    FakeGraph cw1_, cw2_, cw3_;
    Spectra& spectra_ = spectra();
    FramePipeline pipeline_{state_, {&cw1_, &cw2_, &cw3_}, &spectra_.analyser};
    ChannelSet set_ = ChannelSet::NoBlock;
    // The window's boxes as the load handler leaves them: "20V p-p" and
    // AUTOSCALE ticked, the zoom buttons disabled.
    bool rangeTicked_[3] = {false, true, false};
    bool autoscaleTicked_ = true;
    bool zoomEnabled_ = false;
    std::vector<std::uint8_t> block_;
    std::vector<std::uint8_t> frame_;
    std::size_t chunks_ = 1;
    // Bytes of well-formed frames an input may still have, each frame counted
    // as at least kLeastFrameCost: 128 short frames, or 20 (the spectra's
    // start) up to rate 700, so that no input runs for long.
    std::size_t budget_ = 128 * kLeastFrameCost;
    TimeAxis drawnAxis_{0, 10};
    std::int32_t blockCount_ = 0;
    int frames_ = 0;
    bool spectraRunning_ = false;
    bool settled_ = false;
};

}  // namespace
}  // namespace kalvex

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kalvex::Harness(data, size).run();
    return 0;
}
