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
    ChannelSet set = ChannelSet::Ch1Ch2Ch3;
    ClockSource clock = ClockSource::Digitizer;
    int flushSeconds = 10;
    std::vector<std::string> shares;  // links to pseudo-terminals carrying the line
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
