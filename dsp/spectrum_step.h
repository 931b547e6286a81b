#pragma once

#include "dsp/decode.h"

namespace kalvex {

// The spectrum analyser as one frame sees it: kalvex_spectrum's only extra
// step, run for three-channel frames between the strips' fill and scroll.
class SpectrumStep {
public:
    virtual ~SpectrumStep() = default;
    virtual void UpdateSpectra(const FrameVolts& volts) = 0;
};

}  // namespace kalvex
