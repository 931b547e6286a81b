#pragma once

// A read loop over the fakes, as the window wires it, for tests that need
// one of their own besides their fixture's.

#include <cstdint>
#include <vector>

#include "acquisition/read_loop.h"
#include "fakes/fakes.h"

namespace kalvex::testing {

struct LoopRig {
    void open(int number = 1)
    {
        loop.choosePort(number);
        scheduler.drain();
    }
    // As readyRead would: the loop runs, then what it posted.
    void feed(const std::vector<std::uint8_t>& bytes)
    {
        port.feed(bytes);
        scheduler.drain();
    }

    MonitorState state = startedState();
    FakePort port;
    ManualScheduler scheduler;
    FakeView view{state};
    FakeDeviceWatch watch;
    ReadLoop loop{state, port, scheduler, view, watch};
};

}  // namespace kalvex::testing
