#include "drum/layout.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace kalvex::drum {

bool validRowMinutes(int minutes)
{
    return minutes == 5 || minutes == 10 || minutes == 15 || minutes == 30 || minutes == 60;
}

Rows Rows::make(std::int64_t end, int rowMinutes, int hours)
{
    Rows r;
    r.end = end;
    r.rowMicros = rowMinutes * kMinuteMicros;
    r.count = std::max(1, (hours * 60 + rowMinutes - 1) / rowMinutes);
    return r;
}

int Rows::rowOf(std::int64_t time) const
{
    if (time < first() || time >= lastStart() + rowMicros) return -1;
    return static_cast<int>((time - first()) / rowMicros);
}

std::string clockText(std::int64_t micros, int offsetSeconds)
{
    const auto hm = [](std::int64_t us) {
        const std::int64_t minute = Envelope::floorDiv(us, kMinuteMicros);
        const std::int64_t ofDay = (minute % 1440 + 1440) % 1440;
        char text[8];
        std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(ofDay / 60),
                      static_cast<int>(ofDay % 60));
        return std::string(text);
    };
    std::string text = hm(micros);
    if (offsetSeconds != 0) text += " (" + hm(micros + offsetSeconds * kMicros) + ")";
    return text;
}

bool parseUtc(const std::string& text, std::int64_t& micros)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) !=
            6 ||
        text.size() != 19)
        return false;
    namespace chr = std::chrono;
    const chr::year_month_day ymd{chr::year{y}, chr::month{static_cast<unsigned>(mo)},
                                  chr::day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0) return false;
    const std::int64_t days = chr::sys_days{ymd}.time_since_epoch().count();
    micros = ((days * 24 + h) * 60 + mi) * kMinuteMicros + s * kMicros;
    return true;
}

std::string utcText(std::int64_t micros)
{
    namespace chr = std::chrono;
    const std::int64_t seconds = Envelope::floorDiv(micros, kMicros);
    const std::int64_t days = Envelope::floorDiv(seconds, 86400);
    const chr::year_month_day ymd{chr::sys_days{chr::days{days}}};
    const std::int64_t s = seconds - days * 86400;
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                  static_cast<int>(s % 60));
    return text;
}

double autoScale(const Envelope& envelope, const Rows& rows)
{
    std::vector<float> deviations;
    for (int r = 0; r < rows.count; ++r) {
        const std::int64_t from = rows.rowStart(r), to = from + rows.rowMicros;
        const double mean = envelope.level(from, to);
        for (std::int64_t t = from; t < to; t += kBinMicros) {
            const Span s = envelope.span(t, t + kBinMicros);
            if (!s.data) continue;
            deviations.push_back(
                static_cast<float>(std::max(std::abs(s.hi - mean), std::abs(s.lo - mean))));
        }
    }
    if (deviations.empty()) return 0;
    const auto at = deviations.begin() +
                    static_cast<std::ptrdiff_t>(kScalePercentile * (deviations.size() - 1));
    std::nth_element(deviations.begin(), at, deviations.end());
    const double scale = *at / kPercentileShare;
    return scale > 0 ? scale : 1;
}

}  // namespace kalvex::drum
