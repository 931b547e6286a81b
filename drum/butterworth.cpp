/*
 * Parses and prints --filter specs and builds four-pole Butterworth filters as biquad sections,
 * two for each filtered side. step runs the sections one after another. settle loads them with the
 * steady state of a constant input. magnitude evaluates the cascade's response from its
 * coefficients, and butterworthMagnitude gives the analytic response of the same design for
 * comparison.
 */
#include "drum/butterworth.h"

#include <charconv>
#include <cmath>
#include <complex>
#include <numbers>

namespace kalvex::drum {
namespace {

constexpr int kPoles = 4;

// The whole text must be a finite number above zero, so "1.5Hz" or "0" is refused.
bool parseHz(const std::string& text, double& out)
{
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc{} && ptr == end && std::isfinite(out) && out > 0;
}

// An empty text gives one empty part, so parts[0] always exists in parseFilter.
std::vector<std::string> splitColons(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t colon = text.find(':', from);
        parts.push_back(text.substr(from, colon - from));
        if (colon == std::string::npos) return parts;
        from = colon + 1;
    }
}

// The pole pairs' quality factors of the four-pole prototype.
std::array<double, 2> poleQs()
{
    std::array<double, 2> q{};
    for (int k = 0; k < kPoles / 2; ++k) {
        // theta is pi/8 and 3pi/8, giving Q of about 0.541 and 1.307.
        const double theta = std::numbers::pi * (2 * k + 1) / (2.0 * kPoles);
        q[k] = 1 / (2 * std::cos(theta));
    }
    return q;
}

Biquad section(bool highpass, double corner, double rate, double q)
{
    // Every coefficient is divided by a0, so step can take the leading feedback coefficient as 1.
    // b2 equals b0 for both kinds.
    const double w0 = 2 * std::numbers::pi * corner / rate;
    const double c = std::cos(w0), alpha = std::sin(w0) / (2 * q);
    const double a0 = 1 + alpha;
    Biquad s;
    if (highpass) {
        s.b0 = (1 + c) / 2 / a0;
        s.b1 = -(1 + c) / a0;
    } else {
        s.b0 = (1 - c) / 2 / a0;
        s.b1 = (1 - c) / a0;
    }
    s.b2 = s.b0;
    s.a1 = -2 * c / a0;
    s.a2 = (1 - alpha) / a0;
    return s;
}

}  // namespace

ParsedFilter parseFilter(const std::string& text)
{
    const auto parts = splitColons(text);
    FilterSpec spec;
    const std::string usage = "--filter: none, highpass:F, lowpass:F or bandpass:F1:F2 (Hz)";
    if (parts[0] == "none" && parts.size() == 1) return {spec, {}};
    if ((parts[0] == "highpass" || parts[0] == "lowpass") && parts.size() == 2) {
        double f = 0;
        if (!parseHz(parts[1], f)) return {std::nullopt, usage + ": not a frequency: " + parts[1]};
        spec.kind = parts[0] == "highpass" ? FilterKind::Highpass : FilterKind::Lowpass;
        (spec.kind == FilterKind::Highpass ? spec.low : spec.high) = f;
        return {spec, {}};
    }
    if (parts[0] == "bandpass" && parts.size() == 3) {
        if (!parseHz(parts[1], spec.low) || !parseHz(parts[2], spec.high))
            return {std::nullopt, usage + ": not a frequency in " + text};
        // Equal corners are refused as well.
        if (spec.low >= spec.high) return {std::nullopt, "--filter: bandpass:F1:F2 needs F1 < F2"};
        spec.kind = FilterKind::Bandpass;
        return {spec, {}};
    }
    return {std::nullopt, usage};
}

std::string filterText(const FilterSpec& spec)
{
    const auto hz = [](double f) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", f);
        return std::string(text);
    };
    switch (spec.kind) {
        case FilterKind::None:
            return "none";
        case FilterKind::Highpass:
            return "highpass:" + hz(spec.low);
        case FilterKind::Lowpass:
            return "lowpass:" + hz(spec.high);
        case FilterKind::Bandpass:
            return "bandpass:" + hz(spec.low) + ":" + hz(spec.high);
    }
    return "none";
}

Butterworth::Butterworth(const FilterSpec& spec, double rate) : spec_(spec), rate_(rate)
{
    const double nyquist = rate / 2;
    const bool wantsHigh = spec.kind == FilterKind::Highpass || spec.kind == FilterKind::Bandpass;
    const bool wantsLow = spec.kind == FilterKind::Lowpass || spec.kind == FilterKind::Bandpass;
    // A refused filter keeps no sections, so passesAll is also true for it.
    if (rate <= 0 || (wantsHigh && spec.low >= nyquist)) {
        valid_ = false;
        return;
    }
    // Sections go highpass then lowpass for each Q, so a bandpass runs HP, LP, HP, LP. A lowpass
    // at or above Nyquist adds nothing and so passes everything.
    for (double q : poleQs()) {
        if (wantsHigh) sections_.push_back(section(true, spec.low, rate, q));
        if (wantsLow && spec.high < nyquist)
            sections_.push_back(section(false, spec.high, rate, q));
    }
}

void Butterworth::settle(double x)
{
    for (Biquad& s : sections_) {
        // Each section's output is its DC gain times its input, and the states are solved so that
        // step(x) returns exactly that. A highpass has DC gain 0, so every section after it
        // settles to 0.
        const double y = s.gainAtDc() * x;
        s.s2 = s.b2 * x - s.a2 * y;
        s.s1 = s.b1 * x - s.a1 * y + s.s2;
        x = y;
    }
}

double Butterworth::magnitude(double frequency) const
{
    // z1 is e^(-j 2 pi frequency / rate), a delay of one sample at that frequency.
    const std::complex<double> z1 = std::polar(1.0, -2 * std::numbers::pi * frequency / rate_);
    std::complex<double> h = 1;
    for (const Biquad& s : sections_)
        h *= (s.b0 + s.b1 * z1 + s.b2 * z1 * z1) / (1.0 + s.a1 * z1 + s.a2 * z1 * z1);
    return std::abs(h);
}

double butterworthMagnitude(const FilterSpec& spec, double rate, double frequency)
{
    // The bilinear transform maps f to tan(pi f / rate) on the analog axis.
    const auto warp = [rate](double f) { return std::tan(std::numbers::pi * f / rate); };
    // At frequency 0, a highpass divides by w = 0; the ratio becomes infinite and h becomes 0.
    const double w = warp(frequency);
    double h = 1;
    if (spec.kind == FilterKind::Highpass || spec.kind == FilterKind::Bandpass)
        h /= std::sqrt(1 + std::pow(warp(spec.low) / w, 2 * kPoles));
    // The lowpass side is left out above Nyquist, just as the constructor leaves out its sections.
    if ((spec.kind == FilterKind::Lowpass || spec.kind == FilterKind::Bandpass) &&
        spec.high < rate / 2)
        h /= std::sqrt(1 + std::pow(w / warp(spec.high), 2 * kPoles));
    return h;
}

}  // namespace kalvex::drum
