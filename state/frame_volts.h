#pragma once

#include <vector>

namespace kalvex {

// One frame's values in volts, indexed by sample instant 0..n-1; sized n for
// every frame, filled only for the channels the block carries. Written by the
// decoder, read by the strips and the spectrum analyser.
struct FrameVolts {
    std::vector<double> volts1, volts2, volts3;

    int instants() const { return static_cast<int>(volts1.size()); }
    std::vector<double>& channel(int c) { return c == 1 ? volts1 : c == 2 ? volts2 : volts3; }
    const std::vector<double>& channel(int c) const
    {
        return c == 1 ? volts1 : c == 2 ? volts2 : volts3;
    }
};

}  // namespace kalvex
