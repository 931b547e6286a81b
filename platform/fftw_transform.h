#pragma once

#include "platform/transform.h"

struct fftw_plan_s;

namespace kalvex {

// FFTW's forward transform of 2048 points. The plan is made once, here, and
// every call reuses it on the adapter's own aligned buffers. Outputs are as
// FFTW gives them: not divided by N.
class FftwTransform final : public Transform {
public:
    // Estimate: a plan from FFTW's heuristics, made in microseconds.
    // Measure: a plan chosen by timing candidates, which costs start-up time.
    enum class Planning { Estimate, Measure };

    // Throws std::bad_alloc when FFTW cannot allocate or plan.
    explicit FftwTransform(Planning planning = Planning::Estimate);
    ~FftwTransform() override;

    FftwTransform(const FftwTransform&) = delete;
    FftwTransform& operator=(const FftwTransform&) = delete;

    void dft(TransformArray& inRe, TransformArray& inIm, TransformArray& outRe,
             TransformArray& outIm) override;

private:
    // fftw_complex arrays of kTransformPoints, from fftw_malloc.
    double (*in_)[2] = nullptr;
    double (*out_)[2] = nullptr;
    fftw_plan_s* plan_ = nullptr;
};

}  // namespace kalvex
