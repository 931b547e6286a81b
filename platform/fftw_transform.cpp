/*
 * Wraps one FFTW forward plan. The constructor allocates both buffers and plans once, freeing what
 * it already holds whenever a later step fails. dft copies the split real and imaginary spans into
 * the interleaved buffer, runs the plan, and copies the result back out.
 */
#include "platform/fftw_transform.h"

#include <fftw3.h>

#include <new>
#include <stdexcept>

namespace kalvex {
namespace {

fftw_complex* allocate(int points)
{
    auto* buffer = fftw_alloc_complex(static_cast<std::size_t>(points));
    if (buffer == nullptr) throw std::bad_alloc();
    return buffer;
}

}  // namespace

FftwTransform::FftwTransform(int points, Planning planning) : points_(points)
{
    if (points < 1) throw std::invalid_argument("a transform needs at least one point");
    in_ = allocate(points);
    try {
        out_ = allocate(points);
    } catch (...) {
        fftw_free(in_);
        throw;
    }
    // Measure overwrites the buffers while it times candidates; they hold
    // nothing yet.
    const unsigned flags = planning == Planning::Measure ? FFTW_MEASURE : FFTW_ESTIMATE;
    plan_ = fftw_plan_dft_1d(points, in_, out_, FFTW_FORWARD, flags);
    if (plan_ == nullptr) {
        fftw_free(out_);
        fftw_free(in_);
        throw std::bad_alloc();
    }
}

FftwTransform::~FftwTransform()
{
    fftw_destroy_plan(plan_);
    fftw_free(out_);
    fftw_free(in_);
}

void FftwTransform::dft(std::span<double> inRe, std::span<double> inIm, std::span<double> outRe,
                        std::span<double> outIm)
{
    // Each span must hold at least points_ elements; in FFTW's pairs, [k][0] is real and [k][1]
    // imaginary.
    for (int k = 0; k < points_; ++k) {
        in_[k][0] = inRe[static_cast<std::size_t>(k)];
        in_[k][1] = inIm[static_cast<std::size_t>(k)];
    }
    fftw_execute(plan_);
    for (int k = 0; k < points_; ++k) {
        outRe[static_cast<std::size_t>(k)] = out_[k][0];
        outIm[static_cast<std::size_t>(k)] = out_[k][1];
    }
}

}  // namespace kalvex
