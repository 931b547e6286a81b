#pragma once

#include <functional>

namespace kalvex {

// "Run this later, after pending window events": the program's event loop, or
// a queue that a test drains by hand. Never runs the task inside post().
class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual void post(std::function<void()> task) = 0;
};

}  // namespace kalvex
