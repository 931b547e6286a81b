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

// The streams at both ends of the ring, `window` records from each: a
// stream's times are exact unless it is absent from both ends.
std::vector<StreamSummary> summariseStreams(const RecordSource& source, std::size_t window,
                                            std::vector<StreamName>* names = nullptr);

// info.streams, read again when the source has grown and the last reading
// is a second old (or the clock was set back), or is of another source.
const StreamsSeen& streamsNow(const ServerInfo& info, const RecordSource& source, std::int64_t now);

// `now` dates the summaries the levels that read the ring share.
std::string infoDocument(InfoLevel level, const ServerInfo& info, const RecordSource& source,
                         std::int64_t now);

// The packets of one answer: 520 bytes each, text from byte 56 of each
// record, channel ERR when the level was refused.
std::vector<std::string> infoPackets(std::string_view xml, bool refused, std::int64_t now);

}  // namespace kalvex::seedlink
