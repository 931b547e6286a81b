#pragma once

#include <array>
#include <functional>
#include <memory>

#include "platform/graph.h"
#include "state/frame_volts.h"

namespace kalvex {

// CW4..CW6, where the spectra of channels 1..3 are drawn.
using SpectrumGraphs = std::array<Graph*, 3>;

// The spectrum analyser as the window and one frame see it: kalvex_spectrum's
// only extra work, its set-up last in the window's start-up and its step run
// for three-channel frames between the strips' fill and scroll.
class SpectrumStep {
public:
    virtual ~SpectrumStep() = default;
    virtual void InitSpectra() = 0;
    virtual void UpdateSpectra(const FrameVolts& volts) = 0;
};

// Makes the analyser for the window's spectrum graphs.
using SpectrumFactory = std::function<std::unique_ptr<SpectrumStep>(SpectrumGraphs)>;

}  // namespace kalvex
