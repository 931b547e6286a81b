#pragma once

// Four-pole causal Butterworth filters as cascades of second-order sections,
// designed by the bilinear transform with prewarped corners.
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace kalvex::drum {

enum class FilterKind { None, Highpass, Lowpass, Bandpass };

struct FilterSpec {
    FilterKind kind = FilterKind::None;
    double low = 0;   // Hz: the highpass corner (highpass, bandpass)
    double high = 0;  // Hz: the lowpass corner (lowpass, bandpass)
    bool operator==(const FilterSpec&) const = default;
};

// "none", "highpass:F", "lowpass:F", "bandpass:F1:F2"; an error text when not.
struct ParsedFilter {
    std::optional<FilterSpec> spec;
    std::string error;
};
ParsedFilter parseFilter(const std::string& text);
std::string filterText(const FilterSpec& spec);

struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double s1 = 0, s2 = 0;  // transposed direct form II
    double gainAtDc() const { return (b0 + b1 + b2) / (1 + a1 + a2); }
};

class Butterworth {
public:
    Butterworth() = default;
    // A corner at or above Nyquist leaves that side open: a lowpass above it
    // passes everything, a highpass above it is refused by `valid`.
    Butterworth(const FilterSpec& spec, double rate);

    bool valid() const { return valid_; }
    bool passesAll() const { return sections_.empty(); }
    const FilterSpec& spec() const { return spec_; }
    double rate() const { return rate_; }

    // The state as if `x` had always come in: no step at a run's first sample.
    void settle(double x);
    double step(double x)
    {
        for (Biquad& s : sections_) {
            const double y = s.b0 * x + s.s1;
            s.s1 = s.b1 * x - s.a1 * y + s.s2;
            s.s2 = s.b2 * x - s.a2 * y;
            x = y;
        }
        return x;
    }
    // |H| at `frequency` Hz, from the sections' coefficients.
    double magnitude(double frequency) const;

private:
    FilterSpec spec_;
    double rate_ = 0;
    bool valid_ = true;
    std::vector<Biquad> sections_;
};

// The analytic magnitude of the same four-pole design (bandpass: highpass
// times lowpass), for the checks.
double butterworthMagnitude(const FilterSpec& spec, double rate, double frequency);

}  // namespace kalvex::drum
