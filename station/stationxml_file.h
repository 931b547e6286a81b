#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "station/codes.h"
#include "station/stationxml.h"

namespace kalvex::record {

// What only the operator knows about the station.
struct StationSetup {
    StreamCodes codes;  // network, station and location
    std::string site;   // empty: the station code
    Coordinates place;
    int rangeVolts = kDefaultInputRange;
    std::optional<Sensor> sensor;
};

// ARCHIVE/NET.STA.xml
std::string defaultStationXmlPath(const std::string& archive, const StreamCodes& codes);

// The station's metadata file: read back once at the start, so that the
// epochs closed before go on and an unchanged configuration keeps its open
// epoch, then written whole at each new rate or channel set. Written under
// a temporary name, synced and renamed over the old; never through a link.
class StationXmlFile {
public:
    struct Opened {
        std::unique_ptr<StationXmlFile> file;
        std::string error;  // when file is empty
    };
    // Refuses a file that is a link, that cannot be read back, or that is
    // another station's; a folder that cannot be reached.
    static Opened open(const std::string& path, StationSetup setup, std::string module,
                       std::function<std::int64_t()> now);

    // The recorder's runs began at `when` for the first `carried` of
    // `codes`' channels at `rate`: epochs closed and opened, the file
    // written. The error to say when it could not be.
    std::optional<std::string> channelsStarted(const StreamCodes& codes, int carried, int rate,
                                               std::int64_t when);

    const StationDocument& document() const { return doc_; }
    const std::string& path() const { return path_; }

private:
    StationXmlFile(std::string path, StationSetup setup, std::string module,
                   std::function<std::int64_t()> now, StationDocument doc);
    std::optional<std::string> write();

    std::string path_;
    StationSetup setup_;
    std::string module_;
    std::function<std::int64_t()> now_;
    StationDocument doc_;
};

}  // namespace kalvex::record
