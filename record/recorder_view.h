#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "acquisition/loop_view.h"

namespace kalvex::record {

// Where the monitors have a window: the recorder keeps nothing of the
// texts but says what the operator must know.
class RecorderView final : public LoopView {
public:
    using Say = std::function<void(const std::string& message)>;
    using Failed = std::function<void(const PortFailure& failure)>;

    using Reading = std::function<void()>;
    using Opened = std::function<void()>;

    RecorderView(Say say, Failed failed, Reading reading = {}, Opened opened = {})
        : say_(std::move(say)),
          failed_(std::move(failed)),
          reading_(std::move(reading)),
          opened_(std::move(opened))
    {
    }

    // No window: the count, the frame's time and the channel choice are
    // shown nowhere, and DC removal does not touch the counts recorded.
    void showBytesWaiting(int) override {}
    void bytesWaitingMayChange() override {}
    // The rate is said with the channels' codes, once frames are recorded.
    void showRate(int) override {}
    void showFrameTime(const std::string&) override {}
    void showFrameCount(std::int32_t) override {}
    // The port opened (the monitors lock their channel boxes then).
    void lockChannelChoice() override
    {
        if (opened_) opened_();
    }
    void turnDcRemovalOff() override {}
    void showReadingRuns() override;
    void reportPortFailure(const PortFailure& failure) override;

private:
    Say say_;
    Failed failed_;
    Reading reading_;
    Opened opened_;
};

}  // namespace kalvex::record
