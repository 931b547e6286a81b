#pragma once

#include <chrono>
#include <functional>

namespace kalvex::record {

// Tasks run again and again from the event loop: Qt's timers in the
// program, a clock turned by hand in the tests.
class Timers {
public:
    virtual ~Timers() = default;
    // Runs `task` every `period` from now on, for as long as the timers live.
    virtual void every(std::chrono::milliseconds period, std::function<void()> task) = 0;
};

}  // namespace kalvex::record
