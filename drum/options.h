#pragma once

// kalvex_drum's command line, checked before Qt starts.
#include <cstdint>
#include <optional>
#include <string>

#include "drum/archive.h"
#include "drum/butterworth.h"

namespace kalvex::drum {

struct DrumOptions {
    std::string archive;  // empty: the recorder's default
    int hours = 24;
    int rowMinutes = 15;
    FilterSpec filter;
    std::optional<std::int64_t> end;  // none: now
    std::string snapshot;
    int width = 1600, height = 1200;
    int snapshotEvery = 0;  // minutes; 0: none
    std::string snapshotPattern;
    bool local = false;
    double clipRows = 1;
    std::optional<StreamId> stream;
    std::string seedlinkHost = "127.0.0.1";  // empty: no server
    int seedlinkPort = 18000;
};

struct ParsedOptions {
    DrumOptions options;
    int exit = -1;       // >= 0: stop with this status (help, version, an error)
    std::string output;  // for stdout (help) or stderr (an error)
};

ParsedOptions parseOptions(int argc, const char* const* argv, const char* version);

// HOST:PORT, [V6]:PORT or "none"; false when it is none of them.
bool parseServer(const std::string& text, std::string& host, int& port);

// $XDG_DATA_HOME/kalvex/archive (an absolute one), else ~/.local/share/kalvex/archive: where
// the recorder writes when not told.
std::string defaultArchiveRoot(const char* xdgDataHome, const char* home);

// PATTERN with its strftime fields filled from `micros` (UTC).
std::string snapshotName(const std::string& pattern, std::int64_t micros);

}  // namespace kalvex::drum
