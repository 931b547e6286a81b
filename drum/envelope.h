#pragma once

// The drum's store: a channel's samples as the minimum and maximum of each
// quarter second, whatever the rate, so a day costs the same at 1 sps as at
// 1275 sps. A spike lasts in its bin's extreme; an empty bin is a gap.
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

namespace kalvex::drum {

inline constexpr std::int64_t kMicros = 1'000'000;
inline constexpr std::int64_t kBinMicros = kMicros / 4;
inline constexpr std::int64_t kMinuteMicros = 60 * kMicros;

// The digitizer's 24-bit limits: a count there is its own saturation.
inline constexpr std::int32_t kCountMax = (1 << 23) - 1;
inline constexpr std::int32_t kCountMin = -(1 << 23);
inline bool saturatedCount(std::int32_t c)
{
    return c >= kCountMax || c <= kCountMin;
}

struct Span {
    bool data = false;  // some sample, or the line between two, falls here
    bool saturated = false;
    float lo = 0, hi = 0;
};

class Envelope {
public:
    // Holds [start, start + span), both rounded to whole bins and minutes.
    Envelope(std::int64_t start, std::int64_t span);

    std::int64_t start() const { return firstBin_ * kBinMicros; }
    std::int64_t end() const { return (firstBin_ + capacity_) * kBinMicros; }
    // Slides the window forward: what falls out is forgotten.
    void moveStart(std::int64_t start);
    void clear();

    // The next sample is not joined to the one before.
    void breakLine() { joined_ = false; }
    void add(std::int64_t time, float value, bool saturated)
    {
        // Hundreds of samples share a bin at the high rates: its number and
        // slots are worked out once, not with six divisions a sample.
        if (time < cachedStart_ || time >= cachedStart_ + kBinMicros) cacheBinOf(time);
        const std::int64_t bin = cachedBin_;
        if (joined_ && bin != lastBin_) joinAcross(time, value);
        if (bin >= firstBin_ && bin < firstBin_ + capacity_) {
            const std::size_t i = cachedSlot_;
            if (std::isnan(lo_[i])) {
                lo_[i] = hi_[i] = value;
            } else {
                if (value < lo_[i]) lo_[i] = value;
                if (value > hi_[i]) hi_[i] = value;
            }
            if (saturated) saturated_[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
            const std::size_t m = cachedMinuteSlot_;
            sums_[m] += value;
            ++counts_[m];
            touched_[m] = revision_;
            if (time > latest_) latest_ = time;
        }
        joined_ = true;
        lastBin_ = bin;
        lastTime_ = time;
        lastValue_ = value;
    }

    // Everything in [from, to): at least the bin that holds `from`.
    Span span(std::int64_t from, std::int64_t to) const;
    // The samples' mean over [from, to) by whole minutes; 0 with none.
    double mean(std::int64_t from, std::int64_t to) const;
    // A row's level: the median of its quarter seconds' midpoints, the mean
    // of a quiet row that a saturated minute or a spike cannot move; 0 with
    // none. Kept until a sample lands in one of the range's minutes, as only
    // the newest row gains any between a drum's redraws (the cache makes
    // this const but not safe to call from two threads).
    double level(std::int64_t from, std::int64_t to) const;
    // The newest sample's time; below start() when there is none.
    std::int64_t latest() const { return latest_; }
    std::size_t bytes() const;

    static std::int64_t floorDiv(std::int64_t a, std::int64_t b)
    {
        std::int64_t q = a / b;
        if (a % b != 0 && ((a < 0) != (b < 0))) --q;
        return q;
    }

private:
    std::size_t slot(std::int64_t bin) const
    {
        // One division: a redraw asks for a slot a pixel column.
        const std::int64_t r = bin % capacity_;
        return static_cast<std::size_t>(r < 0 ? r + capacity_ : r);
    }
    std::size_t minuteSlot(std::int64_t minute) const
    {
        return static_cast<std::size_t>((minute % minutes_ + minutes_) % minutes_);
    }
    void cacheBinOf(std::int64_t time)
    {
        cachedBin_ = floorDiv(time, kBinMicros);
        cachedStart_ = cachedBin_ * kBinMicros;
        cachedSlot_ = slot(cachedBin_);
        // A bin lies within one minute: a minute is whole bins.
        cachedMinuteSlot_ = minuteSlot(floorDiv(cachedStart_, kMinuteMicros));
    }
    void joinAcross(std::int64_t time, float value);
    void extend(std::int64_t bin, float value);
    double medianLevel(std::int64_t from, std::int64_t to) const;

    std::int64_t capacity_ = 0, firstBin_ = 0, minutes_ = 0;
    std::vector<float> lo_, hi_;  // NaN: empty
    std::vector<std::uint8_t> saturated_;
    std::vector<double> sums_;
    std::vector<std::uint32_t> counts_;
    // A minute's last write, in revisions: a level kept at revision r holds
    // while none of its minutes is past r.
    std::vector<std::uint64_t> touched_;
    mutable std::uint64_t revision_ = 1;
    struct Level {
        std::int64_t to;
        std::uint64_t revision;
        double level;
    };
    mutable std::unordered_map<std::int64_t, Level> levels_;  // by the range's start
    std::int64_t latest_ = std::numeric_limits<std::int64_t>::min();
    bool joined_ = false;
    std::int64_t lastBin_ = 0, lastTime_ = 0;
    float lastValue_ = 0;
    // The bin of the last sample added and its slots.
    std::int64_t cachedBin_ = 0, cachedStart_ = std::numeric_limits<std::int64_t>::max() / 2;
    std::size_t cachedSlot_ = 0, cachedMinuteSlot_ = 0;
};

}  // namespace kalvex::drum
