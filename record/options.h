#pragma once

#include <optional>
#include <string>
#include <vector>

#include "record/codes.h"
#include "record/frame_time.h"
#include "state/channel_set.h"

namespace kalvex::record {

struct Options {
    std::string device;
    std::string archive;  // empty: the default under the user's data folder
    StreamCodes codes;
    // What the digitizer sends; none: learnt from the line.
    std::optional<ChannelSet> set;
    ClockSource clock = ClockSource::Digitizer;
    int flushSeconds = 10;
    int silenceSeconds = 60;              // a line without a frame this long is told
    std::vector<std::string> shares;      // links to pseudo-terminals carrying the line
    std::optional<std::string> seedlink;  // [ADDR:]PORT the SeedLink server listens on
    int seedlinkMaxClients = 32;
    std::vector<std::string> seedlinkAllow;  // ADDR[/PREFIX]; empty: anyone
    bool help = false;
    bool version = false;
};

struct ParsedOptions {
    std::optional<Options> options;
    std::string error;  // when options is empty
};

// Every code is checked here, before anything opens.
ParsedOptions parseOptions(const std::vector<std::string>& args);

// $XDG_DATA_HOME/kalvex/archive, else ~/.local/share/kalvex/archive.
std::string defaultArchive(const char* xdgDataHome, const char* home);

std::string helpText();

}  // namespace kalvex::record
