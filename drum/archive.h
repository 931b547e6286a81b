#pragma once

// A channel's hours from the recorder's SDS archive, read record by record
// with libmseed: a record that does not parse is skipped and counted, a day
// file still being written is read up to its last whole record and can be
// read on from there.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kalvex::drum {

struct StreamId {
    std::string network, station, location, channel;
    // "NET.STA.LOC.CHAN" (LOC may be empty: "XX.HILL1..EHZ").
    static std::optional<StreamId> parse(const std::string& text);
    std::string text() const;
    bool operator==(const StreamId&) const = default;
    auto operator<=>(const StreamId&) const = default;
};

// Every stream with a day file under ROOT, sorted; the first whose channel
// ends in Z, for a drum started without one.
std::vector<StreamId> listStreams(const std::string& root);
std::optional<StreamId> firstVertical(const std::vector<StreamId>& streams);

using RunSink = std::function<void(std::int64_t start, double rate, std::span<const std::int32_t>)>;

struct ReadCounts {
    std::uint64_t records = 0;
    std::uint64_t corrupt = 0;  // skipped: not miniSEED, or data that does not decode
    std::uint64_t other = 0;    // whole records with no integer samples (logs, floats)
    int files = 0;              // day files found
    std::string error;          // a day file there that could not be opened (why)
    void operator+=(const ReadCounts& o);
};

struct FileRead {
    ReadCounts counts;
    std::uint64_t offset = 0;  // the end of the last whole record read
};

// Records of `path` from byte `offset` on whose samples reach [from, to).
FileRead readDayFile(const std::string& path, std::uint64_t offset, std::int64_t from,
                     std::int64_t to, const RunSink& sink);

// The day files of [from, to), in time order.
std::vector<std::string> dayFiles(const std::string& root, const StreamId& stream,
                                  std::int64_t from, std::int64_t to);
ReadCounts readArchive(const std::string& root, const StreamId& stream, std::int64_t from,
                       std::int64_t to, const RunSink& sink);

// One record from elsewhere (a SeedLink server): its samples to `sink` when
// it is a data record of `stream`.
enum class RecordKind { Samples, Corrupt, Other, Elsewhere };
struct RecordInfo {
    RecordKind kind = RecordKind::Corrupt;
    std::int64_t start = 0, last = 0;  // its first and last sample
};
RecordInfo decodeRecord(std::span<const char> record, const StreamId& stream, const RunSink& sink);

// Silences libmseed's own messages: the counts say what was skipped.
void quietMseed();

}  // namespace kalvex::drum
