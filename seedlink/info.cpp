/*
 * Builds the XML answers to INFO requests and wraps them in 512-byte miniSEED log records, each
 * behind an 8-byte SLINFO prefix. infoDocument assembles a document for the level asked for,
 * reading stream summaries through streamsNow. streamsNow caches them in the shared ServerInfo, so
 * clients asking within a second cost one pass over the ring. Summaries come from Summaries::add,
 * which reads records in sequence order and groups them by location and channel. infoPackets then
 * splits the finished text across as many records as it needs.
 */
#include "seedlink/info.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "seedlink/parse.h"

namespace kalvex::seedlink {
namespace {

constexpr std::size_t kRecordLength = 512;
constexpr std::size_t kTextOffset = 56;
// Each log record carries at most 456 bytes of text: the 512-byte record less the 56 bytes of
// fixed header and blockette 1000 before the text.
constexpr std::size_t kTextPerRecord = kRecordLength - kTextOffset;
// Records read from each end of the ring when summarising streams.
constexpr std::size_t kSummaryWindow = 2048;

// Makes text fit an XML attribute value: the five markup characters become entities, and control
// bytes and DEL become spaces, so a description with a tab or newline stays on one line.
std::string escaped(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
        }
    }
    return out;
}

// Six upper-case hex digits of the sequence after masking with kSequenceModulus - 1; 255 gives
// 0000FF.
std::string hexSequence(std::uint64_t seq)
{
    char text[8];
    std::snprintf(text, sizeof text, "%06X", static_cast<unsigned>(seq & (kSequenceModulus - 1)));
    return text;
}

std::string attribute(const char* name, std::string_view value)
{
    return std::string(" ") + name + "=\"" + escaped(value) + "\"";
}

// Seconds between samples from the fixed header's rate factor and
// multiplier; 0 when the record gives none.
double sampleInterval(const std::array<std::uint8_t, 512>& r)
{
    // Reads a big-endian signed 16-bit field at byte `at` of the record.
    const auto i16 = [&](std::size_t at) {
        return static_cast<std::int16_t>((r[at] << 8) | r[at + 1]);
    };
    const double fact = i16(32), mult = i16(34);
    double rate = 0;
    // A positive factor is samples a second and a negative one seconds a sample, with the
    // multiplier multiplying or dividing likewise. Factor 100 with multiplier 1 gives rate 100 and
    // an interval of 0.01 s. Factor -10 with multiplier 1 gives rate 0.1 and an interval of 10 s.
    // A zero in either leaves rate 0.
    if (fact > 0 && mult > 0)
        rate = fact * mult;
    else if (fact > 0 && mult < 0)
        rate = -fact / mult;
    else if (fact < 0 && mult > 0)
        rate = -mult / fact;
    else if (fact < 0 && mult < 0)
        rate = 1 / (fact * mult);
    return rate > 0 ? 1 / rate : 0;
}

struct Summaries {
    // Keyed by location and channel only, so the same pair under two stations or networks shares
    // one summary.
    std::map<std::pair<std::string, std::string>, StreamSummary> byStream;
    // When set, each distinct full stream name seen is appended here once, found by a linear
    // search.
    std::vector<StreamName>* names = nullptr;

    // What a gap is judged by: the ring read once a second for a server is
    // the cost, so no record is kept whole.
    struct Span {
        std::int64_t start = 0, end = 0;
        double interval = 0;
    };

    // One run of records that follow each other in the ring.
    void add(const RecordSource& source, std::uint64_t from, std::uint64_t to)
    {
        std::map<std::pair<std::string, std::string>, std::vector<Span>> run;
        for (std::uint64_t seq = from; seq < to; ++seq) {
            auto p = source.read(seq);
            if (!p) continue;
            auto key = std::make_pair(std::string(p->location), std::string(p->channel));
            auto [it, fresh] = byStream.try_emplace(key);
            StreamSummary& s = it->second;
            // A new stream starts from its first record's times; later records only widen them.
            if (fresh) {
                s.location = key.first;
                s.channel = key.second;
                s.begin = p->start;
                s.end = p->end;
            }
            s.begin = std::min(s.begin, p->start);
            s.end = std::max(s.end, p->end);
            if (names) {
                StreamName name{p->network, p->station, p->location, p->channel};
                if (std::find(names->begin(), names->end(), name) == names->end())
                    names->push_back(std::move(name));
            }
            run[std::move(key)].push_back({p->start, p->end, sampleInterval(p->bytes)});
        }
        // Gaps are judged within this run only, so the jump between the two ends of a large ring
        // is never reported as a gap.
        for (auto& [key, spans] : run) {
            std::sort(spans.begin(), spans.end(),
                      [](const Span& a, const Span& b) { return a.start < b.start; });
            // Appends to gaps found by earlier runs of the same stream.
            auto& gaps = byStream[key].gaps;
            for (std::size_t i = 1; i < spans.size(); ++i) {
                const double interval = spans[i].interval;
                // The allowed space is one and a half sample intervals of the later record: at
                // 0.01 s that is 15000 microseconds. A record starting more than that after the
                // previous one ends marks a gap, and records with no rate never mark one.
                const auto slack = static_cast<std::int64_t>(1.5 * interval * kMicrosPerSecond);
                if (interval > 0 && spans[i].start - spans[i - 1].end > slack)
                    gaps.emplace_back(spans[i - 1].end, spans[i].start);
            }
        }
    }
};

std::string softwareName(const ServerInfo& info)
{
    return "SeedLink v3.1 (" + info.software + ")";
}

std::string rootOpen(const ServerInfo& info)
{
    return "<seedlink" + attribute("software", softwareName(info)) +
           attribute("organization", info.organisation) +
           attribute("started", formatTime(info.started)) + ">\n";
}

std::string capabilities()
{
    std::string out;
    // Ten capabilities, one self-closing element each.
    for (const char* name :
         {"dialup", "multistation", "window-extraction", "info:id", "info:capabilities",
          "info:stations", "info:streams", "info:gaps", "info:connections", "info:all"})
        out += "<capability" + attribute("name", name) + "/>\n";
    return out;
}

std::string connection(const ClientView& c)
{
    // begin_seq_valid is yes only once a packet was sent; realtime is yes only for a stream that
    // is not windowed.
    std::string out = "<connection" + attribute("host", c.host) +
                      attribute("port", std::to_string(c.port)) +
                      attribute("ctime", formatTime(c.connectedAt)) +
                      attribute("begin_seq", hexSequence(c.beginSeq)) +
                      attribute("current_seq", hexSequence(c.currentSeq)) +
                      attribute("sequence_gaps", std::to_string(c.skipped)) +
                      attribute("txcount", std::to_string(c.packets)) +
                      attribute("totBytes", std::to_string(c.bytes)) +
                      attribute("begin_seq_valid", c.packets > 0 ? "yes" : "no") +
                      attribute("realtime", c.streaming && !c.windowed ? "yes" : "no") +
                      attribute("end_of_data", c.endOfData ? "yes" : "no") + ">\n";
    for (const std::string& s : c.selectors) out += "<selector" + attribute("pattern", s) + "/>\n";
    if (c.windowed) out += "<window/>\n";
    return out + "</connection>\n";
}

}  // namespace

// Matches the level word ignoring case; any other word gives nullopt.
std::optional<InfoLevel> parseInfoLevel(std::string_view word)
{
    static constexpr std::pair<const char*, InfoLevel> kLevels[] = {
        {"ID", InfoLevel::Id},
        {"CAPABILITIES", InfoLevel::Capabilities},
        {"STATIONS", InfoLevel::Stations},
        {"STREAMS", InfoLevel::Streams},
        {"GAPS", InfoLevel::Gaps},
        {"CONNECTIONS", InfoLevel::Connections},
        {"ALL", InfoLevel::All},
    };
    for (const auto& [name, level] : kLevels)
        if (equalsNoCase(word, name)) return level;
    return std::nullopt;
}

std::string serverIdentity(const ServerInfo& info)
{
    return softwareName(info) + " :: SLPROTO:3.1 CAP";
}

std::vector<StreamSummary> summariseStreams(const RecordSource& source, std::size_t window,
                                            std::vector<StreamName>* names)
{
    Summaries s;
    s.names = names;
    const std::uint64_t oldest = source.oldest(), next = source.next();
    // A ring of at most twice the window is read whole in one run, a larger one in two runs of
    // `window` records at its oldest and newest ends. With window 2048, oldest 0 and next 10000,
    // the runs are [0, 2048) and [7952, 10000).
    if (next - oldest <= 2 * window) {
        s.add(source, oldest, next);
    } else {
        s.add(source, oldest, oldest + window);
        s.add(source, next - window, next);
    }
    std::vector<StreamSummary> out;
    // Summaries come out ordered by location, then channel, in the map's order.
    for (auto& [key, summary] : s.byStream) out.push_back(std::move(summary));
    return out;
}

const StreamsSeen& streamsNow(const ServerInfo& info, const RecordSource& source, std::int64_t now)
{
    // Connections know the time from their last read or tick, so a little
    // behind another's is no clock set back.
    constexpr std::int64_t kSetBack = 10 * kMicrosPerSecond;
    StreamsSeen& seen = info.streams;
    const std::int64_t age = now - seen.at;
    // A reading is reused whenever nothing was added since, or while it is fresh: under a second
    // old and not more than ten seconds ahead of `now`. With the last reading at 5.0 s, a call at
    // 5.4 s reuses it even if the ring grew. A call at 6.2 s reads again only if the ring grew.
    const bool fresh = age < kMicrosPerSecond && age > -kSetBack;
    if (seen.source == &source && (seen.next == source.next() || fresh)) return seen;
    seen.source = &source;
    seen.next = source.next();
    seen.at = now;
    // The names are rebuilt with the summaries, since summariseStreams only appends to them.
    seen.names.clear();
    seen.summaries = summariseStreams(source, kSummaryWindow, &seen.names);
    return seen;
}

std::string infoDocument(InfoLevel level, const ServerInfo& info, const RecordSource& source,
                         std::int64_t now)
{
    std::string xml = "<?xml version=\"1.0\"?>\n" + rootOpen(info);
    // Capabilities appear only for CAPABILITIES and ALL, and the station element for every level
    // but ID and CAPABILITIES.
    if (level == InfoLevel::Capabilities || level == InfoLevel::All) xml += capabilities();
    if (level != InfoLevel::Id && level != InfoLevel::Capabilities) {
        xml += "<station" + attribute("name", info.station) + attribute("network", info.network) +
               attribute("description", info.description) +
               attribute("begin_seq", hexSequence(source.oldest())) +
               attribute("end_seq", hexSequence(source.next())) +
               attribute("stream_check", "enabled") + ">\n";
        // STREAMS, GAPS and ALL list streams; only GAPS and ALL nest gap elements inside them.
        const bool streams =
            level == InfoLevel::Streams || level == InfoLevel::Gaps || level == InfoLevel::All;
        const bool gaps = level == InfoLevel::Gaps || level == InfoLevel::All;
        if (streams) {
            for (const StreamSummary& s : streamsNow(info, source, now).summaries) {
                xml += "<stream" + attribute("location", s.location) +
                       attribute("seedname", s.channel) + attribute("type", "D") +
                       attribute("begin_time", formatTime(s.begin)) +
                       attribute("end_time", formatTime(s.end)) + ">\n";
                if (gaps)
                    for (const auto& [before, after] : s.gaps)
                        xml += "<gap" + attribute("begin_time", formatTime(before)) +
                               attribute("end_time", formatTime(after)) + "/>\n";
                xml += "</stream>\n";
            }
        }
        // Connections are listed only when the server supplied a way to list them.
        if ((level == InfoLevel::Connections || level == InfoLevel::All) && info.connections)
            for (const ClientView& c : info.connections()) xml += connection(c);
        xml += "</station>\n";
    }
    // The root closes without a trailing newline.
    return xml + "</seedlink>";
}

std::vector<std::string> infoPackets(std::string_view xml, bool refused, std::int64_t now)
{
    using namespace std::chrono;
    // `now` is microseconds since the Unix epoch, split into UTC year, 1-based day of year, hours,
    // minutes, seconds and ten-thousandths; 0.123456 s past a second gives 1234.
    const sys_time<microseconds> t{microseconds{now}};
    const auto day = floor<days>(t);
    const year_month_day date{day};
    const auto yearStart = sys_days{date.year() / January / 1};
    const hh_mm_ss clock{t - day};
    const unsigned year = static_cast<unsigned>(static_cast<int>(date.year()));
    const unsigned dayOfYear = static_cast<unsigned>((day - yearStart).count() + 1);
    const auto tenThousandths = static_cast<unsigned>(clock.subseconds().count() / 100);

    std::vector<std::string> packets;
    std::size_t offset = 0;
    unsigned recordNumber = 1;
    // A do-while, so even empty text yields one record. 1000 bytes of text give records of 456,
    // 456 and 88 bytes, and only the last is prefixed "SLINFO  ".
    do {
        const std::size_t n = std::min(kTextPerRecord, xml.size() - offset);
        std::string packet(8 + kRecordLength, '\0');
        const bool last = offset + n == xml.size();
        packet.replace(0, 8, last ? "SLINFO  " : "SLINFO *");
        auto* r = reinterpret_cast<unsigned char*>(packet.data() + 8);
        const auto put16 = [&](std::size_t at, unsigned v) {
            r[at] = static_cast<unsigned char>(v >> 8);
            r[at + 1] = static_cast<unsigned char>(v);
        };
        // Twenty header bytes: a six-digit record number kept under a million, quality D, a space,
        // station INFO, a blank location, channel INF or ERR, network XX.
        char header[21];
        std::snprintf(header, sizeof header, "%06uD INFO   %sXX", recordNumber % 1000000,
                      refused ? "ERR" : "INF");
        std::copy(header, header + 20, r);
        put16(20, year);
        put16(22, dayOfYear);
        r[24] = static_cast<unsigned char>(clock.hours().count());
        r[25] = static_cast<unsigned char>(clock.minutes().count());
        r[26] = static_cast<unsigned char>(clock.seconds().count());
        put16(28, tenThousandths);
        put16(30, static_cast<unsigned>(n));  // the text's bytes, as "samples"
        r[39] = 1;                            // blockettes
        // Data begins at byte 56, and blockette 1000 sits at 48 with no next blockette, so the
        // text follows right after its eight bytes; rate factor and multiplier stay zero.
        put16(44, kTextOffset);
        put16(46, 48);
        put16(48, 1000);
        r[52] = 0;  // ASCII text
        r[53] = 1;  // big-endian
        r[54] = 9;  // 2^9 bytes
        // Bytes after the text stay zero up to the record's end.
        std::copy(xml.begin() + static_cast<std::ptrdiff_t>(offset),
                  xml.begin() + static_cast<std::ptrdiff_t>(offset + n), r + kTextOffset);
        packets.push_back(std::move(packet));
        offset += n;
        ++recordNumber;
    } while (offset < xml.size());
    return packets;
}

}  // namespace kalvex::seedlink
