#pragma once

#include <span>

namespace kalvex {

// The complex discrete Fourier transform of a fixed number of points that the
// spectrum analyser runs on. Every span holds points() values. Finished when
// the call returns; bin k of the result lands in outRe[k] and outIm[k], bin 0
// first, not divided by the number of points. It may change its inputs, so
// callers pass copies.
class Transform {
public:
    virtual ~Transform() = default;
    virtual int points() const = 0;
    virtual void dft(std::span<double> inRe, std::span<double> inIm, std::span<double> outRe,
                     std::span<double> outIm) = 0;
};

}  // namespace kalvex
