// The drum's SeedLink client without a socket: server byte streams in, the
// commands it answers with, the packets it passes on; the records' way into
// the envelope.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/sds.h"
#include "drum/drum_data.h"
#include "drum/options.h"
#include "drum/seedlink_client.h"
#include "tests/mseed_writer.h"
#include "tests/scratch_dir.h"

namespace kalvex::drum {
namespace {

// The stream every Session asks for by default; its location "00" makes the selector 00EHZ.D.
const StreamId kStream{"XX", "HILL1", "00", "EHZ"};
// A two-line server greeting whose first line names SeedLink; the not_seedlink case shows an
// answer without it is refused.
const std::string kHello = "SeedLink v3.1 (Other 2.0) :: SLPROTO:3.1\r\nA station\r\n";
// All the commands a client for kStream sends when each is accepted. DATA with no number asks for
// new records only, and END starts the stream.
const std::string kCommands = "HELLO\r\nSTATION HILL1 XX\r\nSELECT 00EHZ.D\r\nDATA\r\nEND\r\n";

// One record's worth of a single repeated byte; the callback looks only at its size and first
// byte.
std::string record(char fill)
{
    return std::string(kSeedLinkRecord, fill);
}

// A data packet: "SL", the sequence as six upper-case hex digits, then the record. packet(0x1A)
// starts "SL00001A". The 16-byte buffer holds those eight characters and the terminator.
std::string packet(std::uint32_t seq, char fill = 'r')
{
    char header[16];
    std::snprintf(header, sizeof header, "SL%06X", seq);
    return header + record(fill);
}

// An info packet. "SLINFO *" means more info follows, and "SLINFO  " with two spaces marks the
// last.
std::string infoPacket(bool more)
{
    return (more ? "SLINFO *" : "SLINFO  ") + record('i');
}

// Plays the server's side against one SeedLinkClient. It keeps what the client hands on (sequences
// and first bytes) and every byte the client writes (sent).
struct Session {
    SeedLinkClient client;
    std::vector<std::uint32_t> seqs;
    std::string fills;  // each packet's first record byte, to see it whole
    std::string sent;

    // The client's record callback checks the size on every call, so a packet that is cut short or
    // run together with the next fails here.
    Session(StreamId stream = kStream)
        : client(std::move(stream), [this](std::uint32_t seq, std::span<const char> r) {
              seqs.push_back(seq);
              fills += r.front();
              EXPECT_EQ(r.size(), kSeedLinkRecord);
          })
    {
    }
    // The server's bytes in pieces of `chunk` (0: all at once).
    void connectAndFeed(const std::string& bytes, std::size_t chunk = 0)
    {
        // connected() queues HELLO before any server byte arrives, so sent always begins with it.
        client.connected();
        sent += client.takeOutput();
        // A zero chunk means all at once; the max keeps the step above zero even when the feed is
        // empty.
        const std::size_t step = chunk ? chunk : std::max<std::size_t>(bytes.size(), 1);
        // Output is taken after each piece, so a command appears in sent only once the answer
        // calling for it has come in.
        for (std::size_t at = 0; at < bytes.size(); at += step) {
            client.receive(std::string_view(bytes).substr(at, step));
            sent += client.takeOutput();
        }
    }
};

struct StreamCase {
    const char* name;
    std::string server;
    std::size_t chunk;
    std::string sent;
    std::vector<std::uint32_t> seqs;
    SeedLinkClient::State state;
    const char* failure;  // a part of it; "" when none
    std::uint64_t info = 0;
};

class ServerStreams : public ::testing::TestWithParam<StreamCase> {};

// Each case feeds one server byte stream in the given pieces. It then checks the commands sent,
// the sequences handed on, the final state, the failure text, and the info and data packet counts.
TEST_P(ServerStreams, CommandsPacketsAndFailures)
{
    const StreamCase& c = GetParam();
    Session s;
    s.connectAndFeed(c.server, c.chunk);
    EXPECT_EQ(s.sent, c.sent);
    EXPECT_EQ(s.seqs, c.seqs);
    EXPECT_EQ(s.client.state(), c.state);
    // find of an empty string returns 0, so a case with "" passes here and is held to an empty
    // failure just below.
    EXPECT_NE(s.client.failure().find(c.failure), std::string::npos) << s.client.failure();
    if (!*c.failure) {
        EXPECT_EQ(s.client.failure(), "");
    }
    EXPECT_EQ(s.client.infoPackets(), c.info);
    // packets() counts only data records handed on; info packets are counted apart.
    EXPECT_EQ(s.client.packets(), c.seqs.size());
    if (!c.seqs.empty()) {
        EXPECT_EQ(s.client.lastSequence(), c.seqs.back());
    }
}

// The greeting plus three OKs, answering STATION, SELECT and DATA in turn.
const std::string kAccepted = kHello + "OK\r\nOK\r\nOK\r\n";
using St = SeedLinkClient::State;

// Pieces of 1, 3, 5, 77 and 100 bytes split lines and headers at odd places. Half a packet waits
// without failing, bare line feeds end lines, and lower-case hex is read. A refusal stops the
// commands at the one refused and quotes any reason given after ERROR. A bad header fails even
// after good packets, and seven bytes of garbage fail without waiting for a full header. A line of
// 5000 bytes with no end fails rather than growing.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerStreams,
    ::testing::Values(StreamCase{"whole",
                                 kAccepted + packet(0x1A) + packet(0x1B),
                                 0,
                                 kCommands,
                                 {0x1A, 0x1B},
                                 St::Streaming,
                                 ""},
                      StreamCase{"byte_by_byte",
                                 kAccepted + packet(0x1A) + packet(0x1B),
                                 1,
                                 kCommands,
                                 {0x1A, 0x1B},
                                 St::Streaming,
                                 ""},
                      StreamCase{"odd_pieces",
                                 kAccepted + packet(0xFFFFFF) + packet(0),
                                 77,
                                 kCommands,
                                 {0xFFFFFF, 0},
                                 St::Streaming,
                                 ""},
                      StreamCase{"lower_case_hex",
                                 kAccepted + "SL00002a" + record('r'),
                                 0,
                                 kCommands,
                                 {0x2A},
                                 St::Streaming,
                                 ""},
                      StreamCase{"line_feeds_only",
                                 "SeedLink v3.1\nhere\nOK\nOK\nOK\n" + packet(5),
                                 3,
                                 kCommands,
                                 {5},
                                 St::Streaming,
                                 ""},
                      StreamCase{
                          "info_between_data_skipped",
                          kAccepted + packet(1) + infoPacket(true) + infoPacket(false) + packet(2),
                          100,
                          kCommands,
                          {1, 2},
                          St::Streaming,
                          "",
                          2},
                      StreamCase{"half_a_packet_waits",
                                 kAccepted + packet(1) + packet(2).substr(0, 300),
                                 0,
                                 kCommands,
                                 {1},
                                 St::Streaming,
                                 ""},
                      StreamCase{"not_seedlink",
                                 "HTTP/1.1 400 Bad Request\r\n\r\n",
                                 0,
                                 "HELLO\r\n",
                                 {},
                                 St::Failed,
                                 "not a SeedLink server: HTTP/1.1"},
                      StreamCase{"station_refused",
                                 kHello + "ERROR\r\n",
                                 0,
                                 "HELLO\r\nSTATION HILL1 XX\r\n",
                                 {},
                                 St::Failed,
                                 "station XX.HILL1 refused"},
                      StreamCase{"stream_refused_with_its_reason",
                                 kHello + "OK\r\nERROR ARGUMENTS bad selector\r\n",
                                 5,
                                 "HELLO\r\nSTATION HILL1 XX\r\nSELECT 00EHZ.D\r\n",
                                 {},
                                 St::Failed,
                                 "stream XX.HILL1.00.EHZ refused: ARGUMENTS bad selector"},
                      StreamCase{"start_refused",
                                 kHello + "OK\r\nOK\r\nERROR\r\n",
                                 0,
                                 "HELLO\r\nSTATION HILL1 XX\r\nSELECT 00EHZ.D\r\nDATA\r\n",
                                 {},
                                 St::Failed,
                                 "start XX.HILL1.00.EHZ refused"},
                      StreamCase{"an_answer_that_is_neither",
                                 kHello + "WHAT\r\n",
                                 0,
                                 "HELLO\r\nSTATION HILL1 XX\r\n",
                                 {},
                                 St::Failed,
                                 "unexpected answer: WHAT"},
                      StreamCase{"garbled_header_after_good_packets",
                                 kAccepted + packet(1) + "XL000002" + record('r'),
                                 0,
                                 kCommands,
                                 {1},
                                 St::Failed,
                                 "not a SeedLink packet header"},
                      StreamCase{"sequence_not_hex",
                                 kAccepted + "SL00G001" + record('r'),
                                 0,
                                 kCommands,
                                 {},
                                 St::Failed,
                                 "not a SeedLink packet header"},
                      StreamCase{"short_garbage_fails_at_once",
                                 kAccepted + packet(1) + "ERROR\r\n",
                                 0,
                                 kCommands,
                                 {1},
                                 St::Failed,
                                 "not a SeedLink packet header"},
                      StreamCase{"endless_line",
                                 std::string(5000, 'S'),
                                 0,
                                 "HELLO\r\n",
                                 {},
                                 St::Failed,
                                 "a line of 5000 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// Eight packets, each numbered by and filled with its own letter from 'a' to 'h', must arrive
// whole and in order however the stream is cut.
TEST(SeedLinkClient, PacketsComeWholeAndInOrderWhateverThePieces)
{
    std::string server = kAccepted;
    std::string fills;
    for (char f : std::string("abcdefgh")) {
        server += packet(static_cast<std::uint32_t>(f), f);
        fills += f;
    }
    // Pieces range from a single byte to several packets at once.
    for (std::size_t chunk : {1u, 7u, 520u, 521u, 4096u}) {
        SCOPED_TRACE(chunk);
        Session s;
        s.connectAndFeed(server, chunk);
        EXPECT_EQ(s.fills, fills);
    }
}

struct ResumeCase {
    const char* name;
    // The time passed to setTimeBegin before the first connection, or nullopt for none.
    std::optional<std::int64_t> timeBegin;
    std::vector<std::uint32_t> before;        // packets on the first connection
    std::optional<std::int64_t> restartFrom;  // called between the two
    const char* first;                        // the first connection's start
    const char* second;                       // the next one's
};

// After a drop the client asks for the record after its last; TIME only
// while it has none.
TEST(SeedLinkClient, EachConnectionStartsWhereTheLastLeftOff)
{
    std::int64_t t = 0;
    ASSERT_TRUE(parseUtc("2026-12-15T11:00:00", t));
    // TIME carries whole seconds, so t + 700000 µs still asks from 11:00:00. Once a packet has
    // come, the next start is DATA with the following number: 0x2A leads to 00002B, and 0xFFFFFF
    // wraps to 000000. restartFrom drops the number and asks by time again, t - 1 µs showing as
    // 10:59:59.
    const ResumeCase cases[] = {
        {"new records only", std::nullopt, {}, std::nullopt, "DATA", "DATA"},
        {"the next after the last",
         std::nullopt,
         {0x29, 0x2A},
         std::nullopt,
         "DATA",
         "DATA 00002B"},
        {"the numbers wrap", std::nullopt, {0xFFFFFF}, std::nullopt, "DATA", "DATA 000000"},
        {"a time until the first packet",
         t + 700000,
         {},
         std::nullopt,
         "TIME 2026,12,15,11,00,00",
         "TIME 2026,12,15,11,00,00"},
        {"then the sequence", t, {7}, std::nullopt, "TIME 2026,12,15,11,00,00", "DATA 000008"},
        {"a new time forgets it", std::nullopt, {7}, t - 1, "DATA", "TIME 2026,12,15,10,59,59"},
    };
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.client.setTimeBegin(c.timeBegin);
        std::string server = kAccepted;
        for (auto seq : c.before) server += packet(seq);
        s.connectAndFeed(server);
        EXPECT_EQ(s.client.startCommand(), c.first);
        // A drop puts the client back to Idle, ready for the next connected().
        s.client.disconnected();
        EXPECT_EQ(s.client.state(), St::Idle);
        if (c.restartFrom) s.client.restartFrom(*c.restartFrom);
        // Only the second connection's commands are checked below.
        s.sent.clear();
        s.connectAndFeed(kAccepted);
        EXPECT_EQ(s.client.startCommand(), c.second);
        // The start command must be followed directly by END.
        EXPECT_NE(s.sent.find(std::string(c.second) + "\r\nEND\r\n"), std::string::npos) << s.sent;
    }
}

// Packet 0x10 came before the garbage, so the client keeps it as its last. After the failure the
// next connection asks for 0x11, and 0x10 is not passed on twice.
TEST(SeedLinkClient, AFailedConnectionIsTriedAgainFromTheSameNumber)
{
    Session s;
    s.connectAndFeed(kAccepted + packet(0x10) + "garbage!" + record('r'));
    ASSERT_EQ(s.client.state(), St::Failed);
    s.client.disconnected();
    s.sent.clear();
    s.connectAndFeed(kAccepted + packet(0x11));
    EXPECT_EQ(s.client.startCommand(), "DATA 000011");
    EXPECT_EQ(s.client.state(), St::Streaming);
    EXPECT_EQ(s.seqs, (std::vector<std::uint32_t>{0x10, 0x11}));
}

// An empty location is written as "--" ahead of the channel in SELECT.
TEST(SeedLinkClient, AnEmptyLocationIsSelectedAsDashes)
{
    Session s(StreamId{"XX", "HILL1", "", "BHZ"});
    s.connectAndFeed(kHello + "OK\r\n");
    EXPECT_NE(s.sent.find("SELECT --BHZ.D\r\n"), std::string::npos) << s.sent;
}

// Waits are in milliseconds: they double from 1000 and hold at 60000 from the seventh on. reset
// brings the next wait back to 1000.
TEST(Backoff, DoublesFromOneSecondToAMinuteAndStartsAgainAfterData)
{
    Backoff b;
    std::vector<int> waits;
    for (int i = 0; i < 9; ++i) waits.push_back(b.next());
    EXPECT_EQ(waits, (std::vector<int>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
    b.reset();
    EXPECT_EQ(b.next(), 1000);
}

TEST(SeedLinkOption, HostAndPortOrNone)
{
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    // An IPv6 host needs brackets, so "::1:18000" is refused. The port must be all digits from 1
    // to 65535, and "none" gives an empty host and port 0. A failed parse leaves host untouched.
    const Case cases[] = {
        {"127.0.0.1:18000", true, "127.0.0.1", 18000},
        {"station.example:1", true, "station.example", 1},
        {"[::1]:65535", true, "::1", 65535},
        {"none", true, "", 0},
        {"::1:18000", false, "", 0},
        {"[::1:18000", false, "", 0},
        {"localhost", false, "", 0},
        {":18000", false, "", 0},
        {"h:0", false, "", 0},
        {"h:65536", false, "", 0},
        {"h:18k", false, "", 0},
        {"h:", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host = "before";
        int port = -1;
        EXPECT_EQ(parseServer(c.text, host, port), c.ok);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(host, "before") << "left as it was";
        }
    }
    // A port out of range on the command line ends with exit code 2, and the output names the
    // option.
    const char* argv[] = {"kalvex_drum", "--seedlink", "h:99999"};
    const auto parsed = parseOptions(3, argv, "0");
    EXPECT_EQ(parsed.exit, 2);
    EXPECT_NE(parsed.output.find("--seedlink"), std::string::npos);
    const char* plain[] = {"kalvex_drum"};
    const auto defaults = parseOptions(1, plain, "0").options;
    EXPECT_EQ(defaults.seedlinkHost + ":" + std::to_string(defaults.seedlinkPort),
              "127.0.0.1:18000");
}

// --- records into the drum ---

struct RecordCase {
    const char* name;
    const char* station;
    const char* channel;
    // Alters the first record before it is added; nullptr leaves the record as made.
    void (*spoil)(std::vector<char>&);
    RecordKind kind;
};

// addRecord sorts each record into one kind and raises exactly one of records, corrupt and
// elsewhere. Only a record of the drum's own stream puts samples in the envelope.
TEST(LiveRecords, EachRecordIsDrawnSkippedOrCounted)
{
    quietMseed();
    std::int64_t start = 0;
    ASSERT_TRUE(parseUtc("2026-12-15T11:00:00", start));
    const RecordCase cases[] = {
        {"its own stream", "HILL1", "EHZ", nullptr, RecordKind::Samples},
        {"another channel", "HILL1", "EHN", nullptr, RecordKind::Elsewhere},
        {"another station", "HILL2", "EHZ", nullptr, RecordKind::Elsewhere},
        {"not miniSEED", "HILL1", "EHZ",
         [](std::vector<char>& r) { std::fill_n(r.data(), 64, 'x'); }, RecordKind::Corrupt},
        {"an encoding no one knows", "HILL1", "EHZ", [](std::vector<char>& r) { r[52] = 99; },
         RecordKind::Corrupt},
        {"more samples than it holds", "HILL1", "EHZ",
         [](std::vector<char>& r) { r[30] = r[31] = '\x7f'; }, RecordKind::Corrupt},
    };
    // The empty location matches the records as mseedRecords makes them, so no bytes are patched
    // here, unlike the tests below.
    const StreamId stream{"XX", "HILL1", "", "EHZ"};
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchDir dir;
        DrumData data(dir.path(), stream, FilterSpec{}, Rows::make(start + 3600 * kMicros, 15, 2));
        data.load();
        // 400 samples of value 9 at 100 sps from 11:00:00, four seconds in all.
        auto records = testing::mseedRecords(c.station, c.channel, "2026-12-15T11:00:00", 100,
                                             std::vector<std::int32_t>(400, 9));
        ASSERT_FALSE(records.empty());
        if (c.spoil) c.spoil(records[0]);
        const RecordInfo got = data.addRecord(records[0]);
        EXPECT_EQ(got.kind, c.kind);
        const LiveCounts& n = data.liveCounts();
        EXPECT_EQ(n.records, c.kind == RecordKind::Samples ? 1u : 0u);
        EXPECT_EQ(n.corrupt, c.kind == RecordKind::Corrupt ? 1u : 0u);
        EXPECT_EQ(n.elsewhere, c.kind == RecordKind::Elsewhere ? 1u : 0u);
        // The first second holds data only when the record was drawn.
        EXPECT_EQ(data.envelope().span(start, start + kMicros).data, c.kind == RecordKind::Samples);
        if (c.kind == RecordKind::Samples) {
            // A drawn record moves the envelope's latest time to its last sample.
            EXPECT_EQ(data.envelope().latest(), got.last);
            EXPECT_GT(got.last, got.start);
        }
    }
}

TEST(LiveRecords, ARecordTheDayFilesBroughtAlreadyDrawsNothingTwice)
{
    quietMseed();
    std::int64_t start = 0;
    ASSERT_TRUE(parseUtc("2026-12-15T11:00:00", start));
    testing::ScratchDir dir;
    DrumData data(dir.path(), kStream, FilterSpec{}, Rows::make(start + 3600 * kMicros, 15, 2));
    data.load();
    // 3000 samples at 100 sps make thirty seconds, spread over at least three records.
    auto records = testing::mseedRecords("HILL1", "EHZ", "2026-12-15T11:00:00", 100,
                                         std::vector<std::int32_t>(3000, 9));
    ASSERT_GE(records.size(), 3u);
    for (auto& r : records) r[13] = '0';  // location "00"
    for (auto& r : records) r[14] = '0';
    data.addRecord(records[0]);
    data.addRecord(records[1]);
    const std::uint64_t drawn = data.feedCounts().samples;
    data.addRecord(records[0]);
    data.addRecord(records[1]);
    EXPECT_EQ(data.feedCounts().samples, drawn);
    // Every sample of the two repeated records is counted as repeated, so the repeated count
    // equals what was drawn.
    EXPECT_EQ(data.feedCounts().repeated, drawn);
    data.addRecord(records[2]);
    EXPECT_GT(data.feedCounts().samples, drawn);
    // records[2] follows on from records[1], so the drawn samples still form a single run.
    EXPECT_EQ(data.feedCounts().runs, 1u) << "the line went on";
    // Five adds give five records: repeats count here too.
    EXPECT_EQ(data.liveCounts().records, 5u);
}

TEST(LiveRecords, ARecordMovesTheEndAtOnceAndSaysHowFarBackItReached)
{
    quietMseed();
    std::int64_t start = 0, rowEnd = 0;
    ASSERT_TRUE(parseUtc("2026-12-15T11:44:57", start));
    ASSERT_TRUE(parseUtc("2026-12-15T11:45:00", rowEnd));
    testing::ScratchDir dir;
    // Four seconds at 100 sps across the newest row's end, a second before it.
    auto records = testing::mseedRecords("HILL1", "EHZ", "2026-12-15T11:44:57", 100,
                                         std::vector<std::int32_t>(400, 9));
    ASSERT_EQ(records.size(), 1u);
    records[0][13] = records[0][14] = '0';  // location "00"
    // Sample 399 at 100 sps lies 3.99 s after the start.
    const std::int64_t last = start + 399 * kMicros / 100;
    // Builds a fresh drum on the same directory for each part of the test.
    const auto drum = [&] {
        auto d = std::make_unique<DrumData>(dir.path(), kStream, FilterSpec{},
                                            Rows::make(rowEnd - kMicros, 15, 1));
        d->load();
        return d;
    };

    auto data = drum();
    // When nothing has changed, the largest time is returned.
    EXPECT_EQ(data->takeChangedFrom(), std::numeric_limits<std::int64_t>::max());
    data->addRecord(records[0]);
    EXPECT_GT(data->rows().end, last) << "its last sample drawn now, not at the next follow";
    // The end lies after the last sample by at most one 10 ms interval plus a microsecond.
    EXPECT_LE(data->rows().end, last + kMicros / 100 + 1);
    EXPECT_EQ(data->rows().lastStart(), rowEnd) << "a new row";
    EXPECT_TRUE(data->envelope().span(rowEnd, last).data) << "the new row's samples kept";
    EXPECT_TRUE(data->envelope().span(start, rowEnd).data);
    EXPECT_EQ(data->takeChangedFrom(), start) << "back into the row before";
    // Taking the change time clears it, so a second take reads the largest time again.
    EXPECT_EQ(data->takeChangedFrom(), std::numeric_limits<std::int64_t>::max());

    // A clock ahead of ours moves the end no further than we say.
    data = drum();
    // The second argument caps the end, here half a second before rowEnd.
    data->addRecord(records[0], rowEnd - kMicros / 2);
    EXPECT_EQ(data->rows().end, rowEnd - kMicros / 2);

    // The day files followed say it too.
    data = drum();
    const std::string path = record::sdsPath(dir.path(), "XX", "HILL1", "00", "EHZ", start);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The same record goes into its day file; follow then reports the change from the record's
    // start, as the live path did.
    ASSERT_TRUE(testing::writeRecords(path, records));
    data->follow(rowEnd + 5 * kMicros);
    EXPECT_EQ(data->takeChangedFrom(), start);
}

TEST(LiveRecords, ARowsLevelFollowsTheFilterAndTheRecordsThatCome)
{
    quietMseed();
    std::int64_t start = 0;
    ASSERT_TRUE(parseUtc("2026-12-15T11:45:00", start));
    testing::ScratchDir dir;
    const std::string path = record::sdsPath(dir.path(), "XX", "HILL1", "00", "EHZ", start);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // 3000 samples of 1000 at 10 sps cover five minutes from 11:45:00. The later 6000 samples of
    // 3000 cover ten minutes from 11:50:00 and are added live.
    auto first = testing::mseedRecords("HILL1", "EHZ", "2026-12-15T11:45:00", 10,
                                       std::vector<std::int32_t>(3000, 1000));
    auto then = testing::mseedRecords("HILL1", "EHZ", "2026-12-15T11:50:00", 10,
                                      std::vector<std::int32_t>(6000, 3000));
    for (auto* records : {&first, &then})
        for (auto& r : *records) r[13] = r[14] = '0';  // location "00"
    ASSERT_TRUE(testing::writeRecords(path, first));
    DrumData data(dir.path(), kStream, FilterSpec{}, Rows::make(start + 15 * kMinuteMicros, 15, 1));
    // The level is read over the fifteen minutes from 11:45:00.
    const auto level = [&] { return data.envelope().level(start, start + 15 * kMinuteMicros); };
    data.load();
    // Constant counts of 1000 read unfiltered give a level of 1000.
    EXPECT_NEAR(level(), 1000, 1e-3);
    // A highpass settled on the first sample draws a flat trace at zero.
    data.setFilter(*parseFilter("highpass:1").spec);
    // The test reloads after each filter change before reading the level.
    data.load();
    EXPECT_NEAR(level(), 0, 1e-3);
    // An empty FilterSpec draws raw counts again.
    data.setFilter({});
    data.load();
    EXPECT_NEAR(level(), 1000, 1e-3);
    // The records added live lift the level to 3000 without a reload.
    for (const auto& r : then) data.addRecord(r);
    EXPECT_NEAR(level(), 3000, 1e-3);
}

}  // namespace
}  // namespace kalvex::drum
