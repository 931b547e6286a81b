#include "drum/envelope.h"

#include <algorithm>

namespace kalvex::drum {

namespace {
constexpr float kEmpty = std::numeric_limits<float>::quiet_NaN();
}

Envelope::Envelope(std::int64_t start, std::int64_t span)
{
    firstBin_ = floorDiv(start, kBinMicros);
    capacity_ = std::max<std::int64_t>(1, (span + kBinMicros - 1) / kBinMicros);
    // One minute more than the span: a window not on a minute still has each
    // of its minutes in a slot of its own.
    minutes_ = (span + kMinuteMicros - 1) / kMinuteMicros + 1;
    lo_.assign(capacity_, kEmpty);
    hi_.assign(capacity_, kEmpty);
    saturated_.assign((capacity_ + 7) / 8, 0);
    sums_.assign(minutes_, 0);
    counts_.assign(minutes_, 0);
    touched_.assign(minutes_, 0);
}

void Envelope::clear()
{
    std::fill(lo_.begin(), lo_.end(), kEmpty);
    std::fill(hi_.begin(), hi_.end(), kEmpty);
    std::fill(saturated_.begin(), saturated_.end(), 0);
    std::fill(sums_.begin(), sums_.end(), 0);
    std::fill(counts_.begin(), counts_.end(), 0);
    levels_.clear();
    latest_ = std::numeric_limits<std::int64_t>::min();
    joined_ = false;
}

void Envelope::moveStart(std::int64_t start)
{
    const std::int64_t first = floorDiv(start, kBinMicros);
    if (first <= firstBin_) return;
    if (first - firstBin_ >= capacity_) {
        const auto latest = latest_;
        const bool joined = joined_;
        clear();
        firstBin_ = first;
        latest_ = latest;
        joined_ = joined;
        return;
    }
    const std::int64_t oldMinuteEnd = floorDiv(first * kBinMicros, kMinuteMicros);
    for (std::int64_t m = floorDiv(firstBin_ * kBinMicros, kMinuteMicros); m < oldMinuteEnd; ++m) {
        sums_[minuteSlot(m)] = 0;
        counts_[minuteSlot(m)] = 0;
    }
    for (std::int64_t b = firstBin_; b < first; ++b) {
        const std::size_t i = slot(b);
        lo_[i] = hi_[i] = kEmpty;
        saturated_[i / 8] &= static_cast<std::uint8_t>(~(1u << (i % 8)));
    }
    firstBin_ = first;
    // A range that began before the new start lost bins.
    std::erase_if(levels_, [this](const auto& kept) { return kept.first < this->start(); });
}

void Envelope::extend(std::int64_t bin, float value)
{
    if (bin < firstBin_ || bin >= firstBin_ + capacity_) return;
    const std::size_t i = slot(bin);
    touched_[minuteSlot(floorDiv(bin * kBinMicros, kMinuteMicros))] = revision_;
    if (std::isnan(lo_[i])) {
        lo_[i] = hi_[i] = value;
        return;
    }
    lo_[i] = std::min(lo_[i], value);
    hi_[i] = std::max(hi_[i], value);
}

void Envelope::joinAcross(std::int64_t time, float value)
{
    // The line from the last sample to this one crosses each bin boundary
    // between them: both bins at a boundary hold the line's value there, so
    // a slow trace is drawn joined, not as dots over gaps.
    const std::int64_t from = std::max(lastBin_ + 1, firstBin_);
    const std::int64_t to = std::min(floorDiv(time, kBinMicros), firstBin_ + capacity_);
    const double dt = static_cast<double>(time - lastTime_);
    for (std::int64_t b = from; b <= to; ++b) {
        const double at = static_cast<double>(b * kBinMicros - lastTime_) / dt;
        const auto v = static_cast<float>(lastValue_ + (value - lastValue_) * at);
        extend(b - 1, v);
        extend(b, v);
    }
}

Span Envelope::span(std::int64_t from, std::int64_t to) const
{
    Span s;
    if (to <= start() || from >= end()) return s;
    const std::int64_t first = std::max(floorDiv(from, kBinMicros), firstBin_);
    const std::int64_t last =
        std::min(std::max(floorDiv(to - 1, kBinMicros), first), firstBin_ + capacity_ - 1);
    // One division for the first bin, not two for each: a redraw asks for
    // every column of the day.
    const auto wrap = static_cast<std::size_t>(capacity_);
    for (std::size_t i = slot(first), n = static_cast<std::size_t>(last - first + 1); n > 0;
         --n, i = i + 1 == wrap ? 0 : i + 1) {
        if (std::isnan(lo_[i])) continue;
        if (!s.data) {
            s.lo = lo_[i];
            s.hi = hi_[i];
            s.data = true;
        } else {
            s.lo = std::min(s.lo, lo_[i]);
            s.hi = std::max(s.hi, hi_[i]);
        }
        if (saturated_[i / 8] & (1u << (i % 8))) s.saturated = true;
    }
    return s;
}

double Envelope::mean(std::int64_t from, std::int64_t to) const
{
    double sum = 0;
    std::uint64_t count = 0;
    const std::int64_t first = floorDiv(std::max(from, start()), kMinuteMicros);
    const std::int64_t last = floorDiv(std::min(to, end()) - 1, kMinuteMicros);
    for (std::int64_t m = first; m <= last; ++m) {
        sum += sums_[minuteSlot(m)];
        count += counts_[minuteSlot(m)];
    }
    return count ? sum / static_cast<double>(count) : 0;
}

double Envelope::level(std::int64_t from, std::int64_t to) const
{
    // Only a range wholly inside is kept: bins outside read empty now and
    // may not once the window has moved on.
    if (from < start() || to > end() || from >= to) return medianLevel(from, to);
    const std::int64_t last = floorDiv(to - 1, kMinuteMicros);
    std::uint64_t newest = 0;
    for (std::int64_t m = floorDiv(from, kMinuteMicros); m <= last; ++m)
        newest = std::max(newest, touched_[minuteSlot(m)]);
    const auto kept = levels_.find(from);
    if (kept != levels_.end() && kept->second.to == to && newest <= kept->second.revision)
        return kept->second.level;
    const double level = medianLevel(from, to);
    // Writes from now on are newer than this level.
    levels_[from] = {to, revision_++, level};
    return level;
}

double Envelope::medianLevel(std::int64_t from, std::int64_t to) const
{
    std::vector<float> mids;
    mids.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, (to - from) / kBinMicros)));
    for (std::int64_t t = from; t < to; t += kBinMicros) {
        const Span s = span(t, t + kBinMicros);
        if (s.data) mids.push_back((s.lo + s.hi) / 2);
    }
    if (mids.empty()) return 0;
    const auto at = mids.begin() + static_cast<std::ptrdiff_t>(mids.size() / 2);
    std::nth_element(mids.begin(), at, mids.end());
    return *at;
}

std::size_t Envelope::bytes() const
{
    return lo_.size() * sizeof(float) * 2 + saturated_.size() + sums_.size() * sizeof(double) +
           counts_.size() * sizeof(std::uint32_t) + touched_.size() * sizeof(std::uint64_t);
}

}  // namespace kalvex::drum
