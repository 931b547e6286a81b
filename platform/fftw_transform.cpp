#include "platform/fftw_transform.h"

#include <fftw3.h>

#include <new>

namespace kalvex {
namespace {

fftw_complex* allocate()
{
    auto* buffer = fftw_alloc_complex(kTransformPoints);
    if (buffer == nullptr) throw std::bad_alloc();
    return buffer;
}

}  // namespace

FftwTransform::FftwTransform(Planning planning)
{
    in_ = allocate();
    try {
        out_ = allocate();
    } catch (...) {
        fftw_free(in_);
        throw;
    }
    // Measure overwrites the buffers while it times candidates; they hold
    // nothing yet.
    const unsigned flags = planning == Planning::Measure ? FFTW_MEASURE : FFTW_ESTIMATE;
    plan_ = fftw_plan_dft_1d(kTransformPoints, in_, out_, FFTW_FORWARD, flags);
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

void FftwTransform::dft(TransformArray& inRe, TransformArray& inIm, TransformArray& outRe,
                        TransformArray& outIm)
{
    for (int k = 0; k < kTransformPoints; ++k) {
        in_[k][0] = inRe[static_cast<std::size_t>(k)];
        in_[k][1] = inIm[static_cast<std::size_t>(k)];
    }
    fftw_execute(plan_);
    for (int k = 0; k < kTransformPoints; ++k) {
        outRe[static_cast<std::size_t>(k)] = out_[k][0];
        outIm[static_cast<std::size_t>(k)] = out_[k][1];
    }
}

}  // namespace kalvex
