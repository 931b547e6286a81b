#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "dsp/spectrum_step.h"
#include "platform/transform.h"

namespace kalvex {

// Values per channel's history, and so the transform's points.
inline constexpr int kHistoryLength = 2048;
inline constexpr int kSpectrumBins = kHistoryLength / 2;
// Bins from here up are drawn as 0.
inline constexpr int kFirstClearedBin = 1010;
// Instants a block of at least this many gives the histories: 0..99 only.
inline constexpr int kInstantsTaken = 100;
inline constexpr std::int32_t kStartFillCount = 47;
inline constexpr std::int32_t kStartWritePos = -53;
// Fill levels at which spectra start: a whole block's fill never writes the
// last entry; a short block's fill does (see SpectrumAnalyser).
inline constexpr std::int32_t kFullFillCount = kHistoryLength - 1;
inline constexpr std::int32_t kShortFullFillCount = kHistoryLength;

using History = std::array<double, kHistoryLength>;
using Amplitudes = std::array<double, kSpectrumBins>;

// kalvex_spectrum's analyser fields, in the record's order. The holders are
// the transform's arguments, filled just before each call.
struct SpectrumState {
    std::int32_t specFillCount = kStartFillCount;
    std::int32_t specWritePos = kStartWritePos;
    History specIn1{}, specIn2{}, specIn3{};
    History specInHolder1{}, specInHolder2{}, specInHolder3{};
    History specRe1{}, specRe2{}, specRe3{};
    History specReHolder1{}, specReHolder2{}, specReHolder3{};
    History specZeros{};
    History specZeroHolder1{}, specImHolder1{};
    History specZeroHolder2{}, specImHolder2{};
    History specZeroHolder3{}, specImHolder3{};
    Amplitudes specMag1{}, specMag2{}, specMag3{};
    History specIm1{}, specIm2{}, specIm3{};
};

// Keeps a 2048-value history per channel and, once it is full, draws the
// amplitudes of bins 0..1023 of its transform on CW4..CW6 (channels 1..3) on
// every three-channel frame. It writes no axis of those graphs.
//
// A block of 100 or more instants gives instants 0..99, filling from index 47
// at specFillCount, 100 a block, up to 2046; the block that reaches 2047 then
// shifts the histories by 100 and appends itself again, and every later block
// shifts and appends. A block of fewer than 100 instants (n) gives all its n
// instants and never reads past n-1: each fills the entry at specFillCount,
// up to and including 2047, and once the histories are filled to their end it
// is shifted in at the end instead. So after the 47 start zeros every value
// is the signal's, in order, none twice, none skipped; spectra start with the
// block that fills entry 2047.
class SpectrumAnalyser final : public SpectrumStep {
public:
    // Null graphs are skipped. The transform must outlive the analyser and
    // have kHistoryLength points (else std::invalid_argument).
    SpectrumAnalyser(SpectrumGraphs graphs, Transform& transform);
    SpectrumAnalyser(SpectrumGraphs graphs, std::unique_ptr<Transform> transform);

    void InitSpectra() override;
    void UpdateSpectra(const FrameVolts& volts) override;

    const SpectrumState& state() const { return *state_; }

private:
    bool takeWholeBlock(const FrameVolts& volts);
    bool takeShortBlock(const FrameVolts& volts, int instants);
    void transformAndDraw();

    std::unique_ptr<Transform> owned_;
    Transform& transform_;
    SpectrumGraphs graphs_;
    // About 380 KB: kept off the stack of whoever makes an analyser.
    std::unique_ptr<SpectrumState> state_ = std::make_unique<SpectrumState>();
};

// Makes SpectrumAnalysers, each owning the transform that `transform` gives
// it when it is made.
SpectrumFactory spectrumAnalysers(std::function<std::unique_ptr<Transform>()> transform);

}  // namespace kalvex
