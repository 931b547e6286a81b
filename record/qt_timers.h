/*
 * Runs periodic tasks on Qt timers this object owns, so each task fires until it is destroyed.
 */
#pragma once

#include <QTimer>
#include <memory>
#include <vector>

#include "record/timers.h"

namespace kalvex::record {

class QtTimers final : public Timers {
public:
    void every(std::chrono::milliseconds period, std::function<void()> task) override;

private:
    std::vector<std::unique_ptr<QTimer>> timers_;
};

}  // namespace kalvex::record
