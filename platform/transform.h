#pragma once

#include <array>

namespace kalvex {

inline constexpr int kTransformPoints = 2048;
using TransformArray = std::array<double, kTransformPoints>;

// The 2048-point complex discrete Fourier transform the spectrum analyser
// runs on. Finished when the call returns; bin k of the result lands in
// outRe[k] and outIm[k], bin 0 first, not divided by the number of points.
// It may change its inputs, so callers pass copies.
class Transform {
public:
    virtual ~Transform() = default;
    virtual void dft(TransformArray& inRe, TransformArray& inIm, TransformArray& outRe,
                     TransformArray& outIm) = 0;
};

}  // namespace kalvex
