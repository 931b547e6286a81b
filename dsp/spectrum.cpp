/*
 * Keeps a sliding history of each of three channels' block samples and, once the histories are
 * full, transforms them and draws their magnitude spectra. UpdateSpectra sends blocks of at least
 * kInstantsTaken instants to takeWholeBlock and shorter ones to takeShortBlock. Both advance the
 * shared specFillCount and specWritePos and report whether the histories are full, and only then
 * does transformAndDraw run. InitSpectra zeroes the inputs and restores the start positions. Every
 * per-channel array lives in one heap-held SpectrumState, reached through channel().
 */
#include "dsp/spectrum.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>

#include "state/write_check.h"

namespace kalvex {
namespace {

// Holds references into one channel's members of a SpectrumState and no data of its own, so it
// must not outlive that state.
struct Channel {
    History& in;
    History& inHolder;
    History& re;
    History& reHolder;
    History& zeroHolder;
    History& imHolder;
    Amplitudes& mag;
    History& im;
};

// c values 0, 1 and 2 pick channels 1..3; any other value gives channel 3.
Channel channel(SpectrumState& s, int c)
{
    switch (c) {
        case 0:
            return {s.specIn1,         s.specInHolder1, s.specRe1,  s.specReHolder1,
                    s.specZeroHolder1, s.specImHolder1, s.specMag1, s.specIm1};
        case 1:
            return {s.specIn2,         s.specInHolder2, s.specRe2,  s.specReHolder2,
                    s.specZeroHolder2, s.specImHolder2, s.specMag2, s.specIm2};
        default:
            return {s.specIn3,         s.specInHolder3, s.specRe3,  s.specReHolder3,
                    s.specZeroHolder3, s.specImHolder3, s.specMag3, s.specIm3};
    }
}

// Drops the oldest `count` entries and appends `values` in their place.
void shiftIn(History& history, std::span<const double> values)
{
    KALVEX_CHECK_WRITE(values.size() <= history.size());
    const auto count = static_cast<std::ptrdiff_t>(values.size());
    // Example: with 2048 entries and 100 values, entries 100..2047 move to 0..1947 and the values
    // fill 1948..2047; no values leaves the history unchanged.
    std::copy(history.begin() + count, history.end(), history.begin());
    std::copy(values.begin(), values.end(), history.end() - count);
}

// Another size would read and write past the histories on every frame.
Transform& checked(Transform& transform)
{
    if (transform.points() != kHistoryLength)
        throw std::invalid_argument("the transform's points differ from the history length");
    return transform;
}

}  // namespace

// owned_ stays empty here; the caller keeps the transform alive.
SpectrumAnalyser::SpectrumAnalyser(SpectrumGraphs graphs, Transform& transform)
    : transform_(checked(transform)), graphs_(graphs)
{
}

// owned_ is declared before transform_, so it is set before transform_ binds to *owned_; putting
// transform_ first would bind it through a null pointer.
SpectrumAnalyser::SpectrumAnalyser(SpectrumGraphs graphs, std::unique_ptr<Transform> transform)
    : owned_(std::move(transform)), transform_(checked(*owned_)), graphs_(graphs)
{
}

SpectrumFactory spectrumAnalysers(std::function<std::unique_ptr<Transform>()> transform)
{
    // Each analyser made calls transform() once, so each gets its own transform.
    return [transform = std::move(transform)](SpectrumGraphs graphs) {
        return std::make_unique<SpectrumAnalyser>(graphs, transform());
    };
}

// Only the inputs and the zero array are cleared; the holders, spectra and magnitudes keep old
// values until the next transform overwrites them.
void SpectrumAnalyser::InitSpectra()
{
    SpectrumState& s = *state_;
    s.specIn1.fill(0.0);
    s.specIn2.fill(0.0);
    s.specIn3.fill(0.0);
    s.specZeros.fill(0.0);
    s.specFillCount = kStartFillCount;
    s.specWritePos = kStartWritePos;
}

void SpectrumAnalyser::UpdateSpectra(const FrameVolts& volts)
{
    // The shortest channel sets the count, so no channel is read past its end.
    const int instants =
        static_cast<int>(std::min({volts.volts1.size(), volts.volts2.size(), volts.volts3.size()}));
    if (instants <= 0) return;
    const bool full =
        instants >= kInstantsTaken ? takeWholeBlock(volts) : takeShortBlock(volts, instants);
    if (full) transformAndDraw();
}

bool SpectrumAnalyser::takeWholeBlock(const FrameVolts& volts)
{
    SpectrumState& s = *state_;
    if (s.specFillCount < kFullFillCount) {
        // Example: from the start position -53 the first whole block writes entries 47..146 and
        // raises the count from 47 to 147.
        const std::int32_t first = s.specWritePos + kInstantsTaken;
        // Only short blocks from another port can leave too little room for
        // a whole block; the fill then ends where it stands.
        if (first >= 0 && first + kInstantsTaken <= kHistoryLength) {
            s.specWritePos = first;
            for (int i = 0; i < kInstantsTaken; ++i) {
                ++s.specFillCount;
                for (int c = 0; c < 3; ++c)
                    channel(s, c).in[static_cast<std::size_t>(s.specWritePos + i)] =
                        volts.channel(c + 1)[static_cast<std::size_t>(i)];
            }
            // The 20th block lifts the count to 2047 and falls through, so it is shifted in once
            // more below and spectra start.
            if (s.specFillCount < kFullFillCount) return false;
        }
        // Running from here on, with the values the 20th block leaves.
        s.specFillCount = kFullFillCount;
        s.specWritePos = kFullFillCount - kInstantsTaken;
    }
    // From then on, each whole block drops the oldest 100 values and appends instants 0..99.
    for (int c = 0; c < 3; ++c)
        shiftIn(channel(s, c).in, std::span(volts.channel(c + 1)).first(kInstantsTaken));
    return true;
}

bool SpectrumAnalyser::takeShortBlock(const FrameVolts& volts, int instants)
{
    SpectrumState& s = *state_;
    // Where the in-place fill resumes, from 0 to 2048; at 2048 nothing more is filled in place.
    const std::int32_t first = std::clamp(s.specFillCount, std::int32_t{0}, kShortFullFillCount);
    // Example: count 2000 and a 60-instant block fill entries 2000..2047 with 48 values, then the
    // last 12 are shifted in at the end.
    const int filled = std::min(instants, static_cast<int>(kShortFullFillCount - first));
    KALVEX_CHECK_WRITE(filled >= 0 && first + filled <= kHistoryLength);
    for (int c = 0; c < 3; ++c) {
        const std::span<const double> block = std::span(volts.channel(c + 1)).first(instants);
        History& in = channel(s, c).in;
        std::copy_n(block.begin(), filled, in.begin() + first);
        shiftIn(in, block.subspan(static_cast<std::size_t>(filled)));
    }
    // The count stays at 2048 once full, so every later short block fills nothing in place and is
    // shifted in whole.
    s.specFillCount = first + filled;
    // As after a whole filling block, so a whole block would carry on here.
    s.specWritePos = s.specFillCount - kInstantsTaken;
    return s.specFillCount >= kShortFullFillCount;
}

void SpectrumAnalyser::transformAndDraw()
{
    SpectrumState& s = *state_;
    // Fresh copies: the transform may change its inputs.
    for (int c = 0; c < 3; ++c) {
        const Channel ch = channel(s, c);
        ch.inHolder = ch.in;
        // The imaginary input is the all-zero array, copied anew each time because the transform
        // may write to its arguments.
        ch.zeroHolder = s.specZeros;
    }
    for (int c = 0; c < 3; ++c) {
        const Channel ch = channel(s, c);
        transform_.dft(ch.inHolder, ch.zeroHolder, ch.reHolder, ch.imHolder);
    }
    for (int c = 0; c < 3; ++c) {
        const Channel ch = channel(s, c);
        ch.re = ch.reHolder;
        ch.im = ch.imHolder;
        for (int k = 0; k < kSpectrumBins; ++k) {
            const auto i = static_cast<std::size_t>(k);
            ch.mag[i] = std::sqrt(ch.re[i] * ch.re[i] + ch.im[i] * ch.im[i]);
        }
        // Bins from kFirstClearedBin to the end are forced to 0, whatever the transform gave.
        std::fill(ch.mag.begin() + kFirstClearedBin, ch.mag.end(), 0.0);
    }
    // Drawing waits until all three channels are transformed; a null graph is skipped.
    for (int c = 0; c < 3; ++c)
        if (Graph* graph = graphs_[static_cast<std::size_t>(c)]) graph->plot(channel(s, c).mag);
}

}  // namespace kalvex
