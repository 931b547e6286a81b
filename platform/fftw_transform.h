#pragma once

#include "platform/transform.h"

struct fftw_plan_s;

namespace kalvex {

// FFTW's forward transform of the points it is made for. The plan is made once, here, and
// every call reuses it on the adapter's own aligned buffers. Outputs are as
// FFTW gives them: not divided by N.
class FftwTransform final : public Transform {
public:
    // Estimate: a plan from FFTW's heuristics, made in microseconds.
    // Measure: a plan chosen by timing candidates, which costs start-up time.
    enum class Planning { Estimate, Measure };

    // Throws std::invalid_argument for fewer than one point, std::bad_alloc
    // when FFTW cannot allocate or plan.
    explicit FftwTransform(int points, Planning planning = Planning::Estimate);
    ~FftwTransform() override;

    FftwTransform(const FftwTransform&) = delete;
    FftwTransform& operator=(const FftwTransform&) = delete;

    int points() const override { return points_; }
    void dft(std::span<double> inRe, std::span<double> inIm, std::span<double> outRe,
             std::span<double> outIm) override;

private:
    int points_;
    // fftw_complex arrays of points_, from fftw_malloc.
    double (*in_)[2] = nullptr;
    double (*out_)[2] = nullptr;
    fftw_plan_s* plan_ = nullptr;
};

}  // namespace kalvex
