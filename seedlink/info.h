#pragma once

// INFO: the XML documents of each level and the miniSEED log records that
// carry them, each behind "SLINFO *" (more follow) or "SLINFO  " (the last).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seedlink/record_source.h"
#include "seedlink/server_info.h"

namespace kalvex::seedlink {

enum class InfoLevel { Id, Capabilities, Stations, Streams, Gaps, Connections, All };

std::optional<InfoLevel> parseInfoLevel(std::string_view word);

// HELLO's first line without its line end; also the software INFO names.
std::string serverIdentity(const ServerInfo& info);

// One stream's first and last sample among the records looked at, and the
// gaps between records that follow each other there.
struct StreamSummary {
    std::string location, channel;
    std::int64_t begin = 0, end = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> gaps;  // last sample before, first after
};

// The streams at both ends of the ring, `window` records from each: a
// stream's times are exact unless it is absent from both ends.
std::vector<StreamSummary> summariseStreams(const RecordSource& source, std::size_t window);

std::string infoDocument(InfoLevel level, const ServerInfo& info, const RecordSource& source);

// The packets of one answer: 520 bytes each, text from byte 56 of each
// record, channel ERR when the level was refused.
std::vector<std::string> infoPackets(std::string_view xml, bool refused, std::int64_t now);

}  // namespace kalvex::seedlink
