#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "station/codes.h"

namespace kalvex::record {

// The digitizer's input ranges in volts peak to peak, as the monitors'
// range boxes show them, in the boxes' order.
inline constexpr std::array<int, 3> kInputRanges{40, 20, 2};
inline constexpr int kDefaultInputRange = 20;

// Counts per volt at `rangeVolts` (one of kInputRanges), as the monitors'
// decoding divides by them; 0 for any other range.
double digitizerGain(int rangeVolts);

struct Coordinates {
    double latitude = 0, longitude = 0, elevation = 0, depth = 0;  // degrees, metres
    friend bool operator==(const Coordinates&, const Coordinates&) = default;
};

// A velocity sensor: poles and zeros in rad/s, the frequency the response
// is normalised at, and the volts out per m/s there.
struct Sensor {
    std::string description;
    std::vector<std::complex<double>> zeros, poles;
    double normalizationFrequency = 1;  // Hz
    double generatorConstant = 1;       // V per m/s
    friend bool operator==(const Sensor&, const Sensor&) = default;
};

// A0: the factor that makes the poles and zeros' response 1 at the
// normalisation frequency; nothing when it is 0 or infinite there.
std::optional<double> normalizationFactor(const Sensor& sensor);
// |A0 H(2 pi i f)|, the poles and zeros' response at f relative to the
// normalisation frequency's.
double relativeResponse(const Sensor& sensor, double frequency);

// What makes one channel epoch: a change of any of it is a new epoch.
struct ChannelConfig {
    std::string location, channel;
    double sampleRate = 0;
    int rangeVolts = kDefaultInputRange;  // 0: a gain none of the ranges gives
    std::optional<Sensor> sensor;
    Coordinates place;
    friend bool operator==(const ChannelConfig&, const ChannelConfig&) = default;
};

struct ChannelEpoch {
    ChannelConfig config;
    std::int64_t start = 0;  // microseconds since 1970, UTC
    std::optional<std::int64_t> end;
};

struct StationDocument {
    std::string network, station, site;
    Coordinates place;
    std::vector<ChannelEpoch> epochs;  // closed and open, in the order they began
};

// Azimuth and dip in degrees from the orientation letter (Z 0/-90, N 0/0,
// E 90/0); another letter takes channel `index`'s (0 Z, 1 N, 2 E).
struct Orientation {
    double azimuth, dip;
};
Orientation orientationOf(const std::string& channel, std::size_t index);

// Closes the open epochs whose channel is not recorded as `now` says at
// `when`, and opens one for each channel without a matching open epoch.
// True when an epoch was closed or opened.
bool updateEpochs(StationDocument& doc, const std::vector<ChannelConfig>& now, std::int64_t when);

// The FDSN StationXML 1.2 document, `created` as its creation time.
std::string stationXml(const StationDocument& doc, const std::string& module, std::int64_t created);

struct ReadStation {
    std::optional<StationDocument> doc;
    std::string error;  // when doc is empty
};
// A document of one network with one station, as stationXml writes it, read
// back; the channels' configurations from their coordinates, rates and
// response stages.
ReadStation readStationXml(const std::string& text);

// Why `text` cannot stand in the document (not UTF-8, or a control
// character), or nothing when it can.
std::optional<std::string> unfitText(const std::string& text);

// 2026-12-15T12:00:01.000000Z and back; also without the fraction.
std::string xmlTime(std::int64_t micros);
std::optional<std::int64_t> parseXmlTime(const std::string& text);

}  // namespace kalvex::record
