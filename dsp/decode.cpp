#include "dsp/decode.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kalvex {
namespace {

// 2^exponent exactly; a shift where it fits, as the decoder's exponents do.
double powerOfTwo(int exponent)
{
    if (exponent < 64) return static_cast<double>(std::uint64_t{1} << exponent);
    return std::ldexp(1.0, exponent);
}

}  // namespace

double ByteToLong(std::span<const std::uint8_t> kipseles, std::int16_t theseis)
{
    const int count = std::min<int>(theseis, static_cast<int>(kipseles.size()));
    double sum = 0.0;
    // The exponent runs down from 8 x (theseis - 1) while the index runs up.
    int exponent = 8 * (theseis - 1);
    for (int k = 0; k < count; ++k, exponent -= 8)
        sum += powerOfTwo(exponent) * kipseles[static_cast<std::size_t>(k)];
    return sum;
}

void DecodeBlock(const MonitorState& state, std::span<const std::uint8_t> block, ChannelSet set,
                 FrameVolts& volts)
{
    const int n = state.blockValues / 3;
    for (int c = 1; c <= 3; ++c) volts.channel(c).assign(static_cast<std::size_t>(n), 0.0);
    const int carried = channelCount(set);
    if (carried == 0 || n <= 0) return;

    const int instants = std::min<int>(n, static_cast<int>(block.size()) / (3 * carried));
    const std::array<double*, 3> out{volts.volts1.data(), volts.volts2.data(), volts.volts3.data()};
    // An integer product, then a double; one block always sees one divisor.
    const std::int32_t divisor = std::int32_t{state.rangeDivisor} * state.countsPerVolt;
    const double d = static_cast<double>(divisor);
    std::array<std::uint8_t, 3> sampleBytes{};
    int index = -1;
    for (int j = 0; j < instants; ++j) {
        for (int c = 0; c < carried; ++c) {
            // The first byte on the wire lands in slot 2: the code is little-endian.
            for (int s = 2; s >= 0; --s)
                sampleBytes[static_cast<std::size_t>(s)] = block[static_cast<std::size_t>(++index)];
            out[static_cast<std::size_t>(c)][j] = ByteToLong(sampleBytes, 3) / d - 10.0;
        }
    }

    if (state.removeDc != 1) return;
    // Only after every instant is scaled, so the mean includes the offset.
    const double count = static_cast<double>(state.blockValues) / 3.0;
    for (int c = 0; c < carried; ++c) {
        double* v = out[static_cast<std::size_t>(c)];
        double sum = 0.0;
        for (int j = 0; j < n; ++j) sum += v[j];
        const double mean = sum / count;
        for (int j = 0; j < n; ++j) v[j] -= mean;
    }
}

}  // namespace kalvex
