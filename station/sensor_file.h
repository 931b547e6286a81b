#pragma once

#include <optional>
#include <string>

#include "station/stationxml.h"

namespace kalvex::record {

struct ReadSensor {
    std::optional<Sensor> sensor;
    std::string error;  // when sensor is empty: the file, the line and what is wrong
};

// The sensor file's text, one entry a line ('#' starts a comment):
//   description TEXT
//   zero RE IM                 (rad/s; one line each)
//   pole RE IM
//   normalization-frequency HZ
//   generator-constant V_PER_M_S
// `name` is the file's name for the messages.
ReadSensor parseSensor(const std::string& text, const std::string& name);

// The file at `path`, read and parsed.
ReadSensor readSensorFile(const std::string& path);

}  // namespace kalvex::record
