#include <libmseed.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "sim/replay.h"

namespace kalvex::sim {
namespace {

constexpr hptime_t kSecond = HPTMODULUS;

struct Piece {
    hptime_t start;
    std::size_t base;  // in the channel's codes
    std::int64_t count;
};

struct Channel {
    std::string name;
    std::vector<Piece> pieces;
};

// Z, N, E first, as channels 1, 2 and 3 are recorded; others after, by code.
int orientationRank(const std::string& channel)
{
    const char last = channel.empty() ? ' ' : channel.back();
    return last == 'Z' ? 0 : last == 'N' ? 1 : last == 'E' ? 2 : 3;
}

std::optional<DateTime> wireTime(hptime_t t, std::string& error)
{
    BTime b{};
    const hptime_t whole = t >= 0 ? t - t % kSecond : t - (kSecond + t % kSecond) % kSecond;
    if (ms_hptime2btime(whole, &b) != 0) return std::nullopt;
    int month = 0, day = 0;
    ms_doy2md(b.year, b.day, &month, &day);
    if (b.year < 2000 || b.year > 2127) {
        error = "the year " + std::to_string(b.year) + " cannot be carried (2000..2127)";
        return std::nullopt;
    }
    return DateTime{b.year - 2000, month, day, b.hour, b.min, b.sec};
}

struct TraceListDeleter {
    void operator()(MSTraceList* l) const { mstl_free(&l, 1); }
};

}  // namespace

std::uint32_t codeOfCount(std::int64_t count, std::uint64_t& clipped)
{
    const std::int64_t code = count + 8388608;
    if (code < 0 || code > kCodeMax) ++clipped;
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(code, 0, kCodeMax));
}

std::optional<std::uint8_t> rateCodeOfRate(double samplesPerSecond)
{
    if (std::abs(samplesPerSecond - 1.0) < 1e-6) return 0;
    const double code = samplesPerSecond / 5.0;
    const double rounded = std::round(code);
    if (rounded < 1 || rounded > 255 || std::abs(code - rounded) > 1e-6) return std::nullopt;
    return static_cast<std::uint8_t>(rounded);
}

std::optional<Recording> readRecording(const std::vector<std::string>& files, std::string& error)
{
    MSTraceList* raw = nullptr;
    for (const std::string& file : files) {
        const int rc = ms_readtracelist(&raw, file.c_str(), -1, -1.0, -1.0, 0, 1, 1, 0);
        if (rc != MS_NOERROR) {
            error = file + ": " + ms_errorstr(rc);
            if (raw) mstl_free(&raw, 1);
            return std::nullopt;
        }
    }
    const std::unique_ptr<MSTraceList, TraceListDeleter> list(raw);
    std::vector<MSTraceID*> ids;
    for (MSTraceID* id = list ? list->traces : nullptr; id; id = id->next) ids.push_back(id);
    if (ids.empty()) {
        error = "no samples in the recording";
        return std::nullopt;
    }
    if (ids.size() > 3) {
        error = "more than three channels in the recording:";
        for (const MSTraceID* id : ids) error += std::string(" ") + id->srcname;
        return std::nullopt;
    }
    std::stable_sort(ids.begin(), ids.end(), [](const MSTraceID* a, const MSTraceID* b) {
        const int ra = orientationRank(a->channel), rb = orientationRank(b->channel);
        return ra != rb ? ra < rb : std::string(a->channel) < std::string(b->channel);
    });

    Recording r;
    r.channels = static_cast<int>(ids.size());
    std::optional<double> rate;
    std::array<Channel, 3> channels;
    for (std::size_t c = 0; c < ids.size(); ++c) {
        const MSTraceID* id = ids[c];
        r.names[c] = std::string(id->network) + "." + id->station + "." + id->location + "." +
                     id->channel;
        for (const MSTraceSeg* seg = id->first; seg; seg = seg->next) {
            if (seg->numsamples == 0) continue;
            if (seg->sampletype != 'i') {
                error = r.names[c] + ": samples are not integer counts";
                return std::nullopt;
            }
            if (rate && std::abs(*rate - seg->samprate) > 1e-6) {
                error = "the recording mixes sample rates (" + std::to_string(*rate) + " and " +
                        std::to_string(seg->samprate) + ")";
                return std::nullopt;
            }
            rate = seg->samprate;
            const auto* counts = static_cast<const std::int32_t*>(seg->datasamples);
            channels[c].pieces.push_back({seg->starttime, r.codes[c].size(), seg->numsamples});
            for (std::int64_t i = 0; i < seg->numsamples; ++i)
                r.codes[c].push_back(codeOfCount(counts[i], r.clipped));
        }
        std::sort(channels[c].pieces.begin(), channels[c].pieces.end(),
                  [](const Piece& a, const Piece& b) { return a.start < b.start; });
    }
    const auto code = rate ? rateCodeOfRate(*rate) : std::nullopt;
    if (!code) {
        error = "a sample rate of " + std::to_string(rate.value_or(0)) +
                " cannot be sent: the digitizer sends 1, or 5 to 1275 in steps of 5";
        return std::nullopt;
    }
    r.rateCode = *code;
    const int perSecond = samplesPerSecond(*code);
    const hptime_t halfSample = kSecond / (2 * perSecond);

    // Channel 1's seconds make the frames; the others join where they have
    // the same second.
    std::optional<hptime_t> last;
    for (const Piece& p : channels[0].pieces) {
        const std::int64_t whole = p.count / perSecond;
        r.leftOver += static_cast<std::uint64_t>(p.count % perSecond);
        for (std::int64_t k = 0; k < whole; ++k) {
            const hptime_t t = p.start + k * kSecond;
            if (last && t < *last + kSecond - halfSample) continue;  // an overlap, sent once
            last = t;
            const auto time = wireTime(t, error);
            if (!time) return std::nullopt;
            Recording::Second s{*time, {}};
            s.at[0] = p.base + static_cast<std::size_t>(k * perSecond);
            for (int c = 1; c < r.channels; ++c) {
                for (const Piece& q : channels[static_cast<std::size_t>(c)].pieces) {
                    const double offset = double(t - q.start) * perSecond / kSecond;
                    const auto index = static_cast<std::int64_t>(std::llround(offset));
                    const hptime_t sampleAt = q.start + index * kSecond / perSecond;
                    if (index < 0 || index + perSecond > q.count ||
                        std::abs(sampleAt - t) > halfSample)
                        continue;
                    s.at[static_cast<std::size_t>(c)] = q.base + static_cast<std::size_t>(index);
                    break;
                }
                if (!s.at[static_cast<std::size_t>(c)]) ++r.missing;
            }
            r.seconds.push_back(s);
        }
    }
    if (r.seconds.empty()) {
        error = "the recording holds no whole second of samples";
        return std::nullopt;
    }
    return r;
}

}  // namespace kalvex::sim
