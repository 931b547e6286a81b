#pragma once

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

    RecorderView(Say say, Failed failed, Reading reading = {})
        : say_(std::move(say)), failed_(std::move(failed)), reading_(std::move(reading))
    {
    }

    void setText1(const std::string&) override {}
    void bytesWaitingMayChange() override {}
    void setText2(const std::string& text) override;
    void setText3(const std::string&) override {}
    void setText4(const std::string&) override {}
    void disableFrame3() override {}
    void untickCheck2() override {}
    void showReading() override;
    void reportPortFailure(const PortFailure& failure) override;

private:
    Say say_;
    Failed failed_;
    Reading reading_;
    std::string rate_;
};

}  // namespace kalvex::record
