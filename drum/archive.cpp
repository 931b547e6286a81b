/*
 * Reads one stream's miniSEED records from an SDS tree. listStreams finds streams from day-file
 * names, and dayFiles names the files a time span needs. readDayFile scans one file through a 1
 * MiB buffer and hands each integer record that reaches the span to the sink. readArchive chains
 * these, and decodeRecord applies the same checks to one record that arrives from elsewhere.
 * ReadCounts add up across files.
 */
#include "drum/archive.h"

#include <fcntl.h>
#include <libmseed.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "archive/sds.h"

namespace kalvex::drum {
namespace {

namespace fs = std::filesystem;

// Keeps empty parts and always returns at least one: "XX.HILL1..EHZ" gives XX, HILL1, an empty
// location and EHZ.
std::vector<std::string> split(const std::string& text, char by)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(by, from);
        parts.push_back(text.substr(from, at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

// Before any record has been recognised, unreadable data is skipped 512 bytes at a time.
constexpr std::size_t kBuffer = 1 << 20;
constexpr int kFallbackLength = 512;

}  // namespace

std::optional<StreamId> StreamId::parse(const std::string& text)
{
    // Requires exactly four parts, with only the location allowed to be empty; each part may hold
    // letters, digits, '-' and '_'.
    const auto parts = split(text, '.');
    if (parts.size() != 4 || parts[0].empty() || parts[1].empty() || parts[3].empty())
        return std::nullopt;
    for (const auto& p : parts)
        for (char c : p)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
                return std::nullopt;
    return StreamId{parts[0], parts[1], parts[2], parts[3]};
}

std::string StreamId::text() const
{
    return network + "." + station + "." + location + "." + channel;
}

void ReadCounts::operator+=(const ReadCounts& o)
{
    records += o.records;
    corrupt += o.corrupt;
    other += o.other;
    files += o.files;
    // Counts add up, but only the first error met is kept.
    if (error.empty()) error = o.error;
}

std::vector<StreamId> listStreams(const std::string& root)
{
    std::set<StreamId> found;
    std::error_code ec;
    // ROOT/YEAR/NET/STA/CHAN.D/NET.STA.LOC.CHAN.D.YEAR.DOY
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Depth 0 is YEAR and depth 4 the day file, so nothing deeper is entered. The set drops
        // duplicates across years and sorts the result.
        if (it.depth() > 4) {
            it.disable_recursion_pending();
            continue;
        }
        if (it.depth() != 4 || !it->is_regular_file(ec)) continue;
        const auto parts = split(it->path().filename().string(), '.');
        if (parts.size() != 7 || parts[4] != "D") continue;
        if (auto id = StreamId::parse(parts[0] + "." + parts[1] + "." + parts[2] + "." + parts[3]))
            found.insert(*id);
    }
    return {found.begin(), found.end()};
}

std::optional<StreamId> firstVertical(const std::vector<StreamId>& streams)
{
    for (const auto& s : streams)
        if (!s.channel.empty() && s.channel.back() == 'Z') return s;
    if (!streams.empty()) return streams.front();
    return std::nullopt;
}

void quietMseed()
{
    ms_loginit([](char*) {}, nullptr, [](char*) {}, nullptr);
}

FileRead readDayFile(const std::string& path, std::uint64_t offset, std::int64_t from,
                     std::int64_t to, const RunSink& sink)
{
    FileRead out;
    out.offset = offset;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing day file is not an error and leaves files at 0.
    if (fd < 0) {
        if (errno != ENOENT) out.counts.error = path + ": " + std::strerror(errno);
        return out;
    }
    out.counts.files = 1;
    std::vector<char> buffer(kBuffer);
    std::size_t have = 0, at = 0;
    std::uint64_t fileAt = offset;  // the file offset of buffer[0]
    bool eof = false;
    int length = kFallbackLength;
    MSRecord* msr = nullptr;
    for (;;) {
        // Refills once fewer than max(length, 4096) unread bytes remain. The unread tail moves to
        // the front, and the rest is filled from the file at the matching offset. A zero or failed
        // pread marks eof.
        if (have - at < static_cast<std::size_t>(std::max(length, 4096)) && !eof) {
            std::memmove(buffer.data(), buffer.data() + at, have - at);
            fileAt += at;
            have -= at;
            at = 0;
            const ssize_t n = ::pread(fd, buffer.data() + have, buffer.size() - have,
                                      static_cast<off_t>(fileAt + have));
            if (n <= 0)
                eof = true;
            else
                have += static_cast<std::size_t>(n);
        }
        const std::size_t left = have - at;
        if (left == 0) break;
        char* record = buffer.data() + at;
        const int detected = left >= 48 ? ms_detect(record, left) : 0;
        // A record longer than what is buffered ends the read. offset stays at the end of the last
        // whole record, so a later call from there picks the record up.
        if (detected > 0 && static_cast<std::size_t>(detected) > left)
            break;  // still being written
        // Bytes that are no record are skipped one record length at a time and counted as corrupt.
        // A shorter leftover at end of file instead ends the read and is not counted.
        if (detected <= 0) {
            if (left < static_cast<std::size_t>(length) && eof) break;  // a torn tail
            ++out.counts.corrupt;
            at += std::min<std::size_t>(left, length);
            out.offset = fileAt + at;
            continue;
        }
        length = detected;
        at += detected;
        out.offset = fileAt + at;
        // The first parse leaves the samples packed, so the time test below is cheap. msr is
        // reused by every parse and freed once at the end.
        if (msr_parse(record, detected, &msr, detected, 0, 0) != MS_NOERROR) {
            ++out.counts.corrupt;
            continue;
        }
        const std::int64_t start = msr->starttime;
        const double rate = msr->samprate;
        const std::int64_t last = msr_endtime(msr);
        // A minute before `from` settles the filter.
        if (last < from - 60 * HPTMODULUS || start >= to) continue;
        if (msr_parse(record, detected, &msr, detected, 1, 0) != MS_NOERROR ||
            msr->numsamples != msr->samplecnt) {
            ++out.counts.corrupt;
            continue;
        }
        if (msr->sampletype != 'i' || rate <= 0) {
            ++out.counts.other;
            continue;
        }
        ++out.counts.records;
        // A record with no samples still counts but sends nothing to the sink.
        if (msr->numsamples > 0)
            sink(start, rate,
                 {static_cast<const std::int32_t*>(msr->datasamples),
                  static_cast<std::size_t>(msr->numsamples)});
    }
    msr_free(&msr);
    ::close(fd);
    return out;
}

RecordInfo decodeRecord(std::span<const char> record, const StreamId& stream, const RunSink& sink)
{
    RecordInfo out;
    if (record.size() < 48 || record.size() > (1u << 20)) return out;
    std::vector<char> copy(record.begin(), record.end());  // libmseed swaps in place
    const int length = static_cast<int>(copy.size());
    // The span must hold exactly one record.
    if (ms_detect(copy.data(), copy.size()) != length) return out;
    MSRecord* msr = nullptr;
    if (msr_parse(copy.data(), length, &msr, length, 1, 0) != MS_NOERROR) {
        msr_free(&msr);
        return out;
    }
    const StreamId id{msr->network, msr->station, msr->location, msr->channel};
    out.start = msr->starttime;
    out.last = msr_endtime(msr);
    // Corruption is judged before the stream, so a bad record of another stream counts as Corrupt.
    if (msr->numsamples != msr->samplecnt) {
        out.kind = RecordKind::Corrupt;
    } else if (stream != id) {
        out.kind = RecordKind::Elsewhere;
    } else if (msr->sampletype != 'i' || msr->samprate <= 0) {
        out.kind = RecordKind::Other;
    } else {
        out.kind = RecordKind::Samples;
        if (msr->numsamples > 0)
            sink(msr->starttime, msr->samprate,
                 {static_cast<const std::int32_t*>(msr->datasamples),
                  static_cast<std::size_t>(msr->numsamples)});
    }
    msr_free(&msr);
    return out;
}

std::vector<std::string> dayFiles(const std::string& root, const StreamId& stream,
                                  std::int64_t from, std::int64_t to)
{
    std::vector<std::string> paths;
    // Gives one path per day, from the day holding `from` while the day starts before `to`. From
    // noon of one day to midnight two days on, this gives two files.
    for (std::int64_t day = record::dayStart(from); day < to; day += record::kMicrosPerDay)
        paths.push_back(record::sdsPath(root, stream.network, stream.station, stream.location,
                                        stream.channel, day));
    return paths;
}

ReadCounts readArchive(const std::string& root, const StreamId& stream, std::int64_t from,
                       std::int64_t to, const RunSink& sink)
{
    ReadCounts counts;
    // Starting a minute early lets the settling minute come from the previous day's file when
    // `from` falls just after midnight. Each file is read whole from offset 0.
    for (const auto& path : dayFiles(root, stream, from - 60 * HPTMODULUS, to))
        counts += readDayFile(path, 0, from, to, sink).counts;
    return counts;
}

}  // namespace kalvex::drum
