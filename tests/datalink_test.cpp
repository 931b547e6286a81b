// The DataLink uplink without a socket: the bytes the field's ring server
// expects, its replies fed whole and byte by byte, what goes next after an
// outage, and the cursor file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "datalink/client.h"
#include "datalink/cursor.h"
#include "datalink/holdings.h"
#include "datalink/sender.h"
#include "datalink/streams.h"
#include "tests/scratch_dir.h"

namespace kalvex::datalink {
namespace {

// A server ID granting WRITE with 512-byte packets, the least a 512-byte record needs, so
// readyClient's clients can write; serverId() keeps the part before " :: ".
const char* const kServerId =
    "ID DataLink v1.1 (RingServer/4.5.3) :: DLPROTO:1.1 PACKETSIZE:512 WRITE";

// A DataLink frame: "DL", one byte holding the header's length, the header, then the payload;
// frame("OK 1 0") is "DL", char 6, "OK 1 0". The single length byte keeps headers under 256 bytes.
std::string frame(const std::string& header, const std::string& data = {})
{
    return std::string("DL") + static_cast<char>(header.size()) + header + data;
}

// The id is not what an acknowledgement is matched by: the client credits the oldest record in
// flight, so OKs with ids 501 and 502 acknowledge 10 and 11.
std::string ok(int pktid)
{
    return frame("OK " + std::to_string(pktid) + " 0");
}
// error("no soup") is the header "ERROR 1 7" followed by the 7 bytes of text as payload.
std::string error(const std::string& text)
{
    return frame("ERROR 1 " + std::to_string(text.size()), text);
}

// Byte i of record seq is (seq * 7 + i) mod 256, so records whose numbers differ mod 256 differ in
// every byte, letting a server's newest packet be matched byte for byte to its number.
std::vector<std::uint8_t> recordBytes(std::uint64_t seq)
{
    std::vector<std::uint8_t> b(512, 0);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seq * 7 + i);
    return b;
}

// A ring in memory: numbers first to end - 1 are held and end is the next to be written; add
// appends n, dropOldest forgets n from the front.
class MemorySource : public Source {
public:
    std::uint64_t first = 1, end = 1;
    std::map<std::uint64_t, bool> unreadable;
    int streams = 1;                           // records of HHZ, HHN, HHE in turn
    std::function<bool(std::uint64_t)> other;  // records of XX.OTHER.00 where true
    void add(std::uint64_t n) { end += n; }
    void dropOldest(std::uint64_t n) { first += n; }

    std::uint64_t oldest() const override { return first; }
    std::uint64_t next() const override { return end; }
    std::optional<HeldRecord> read(std::uint64_t seq) const override
    {
        // Nothing outside [first, end) or at a number marked unreadable, as for a slot with no
        // record.
        if (seq < first || seq >= end || unreadable.count(seq)) return std::nullopt;
        HeldRecord h;
        h.bytes = recordBytes(seq);
        // With streams 3, seq % 3 picks the letter: 3 is HHZ, 1 HHN, 2 HHE; with 1, every record
        // is HHZ.
        const std::string chan =
            std::string("HH") + "ZNE"[seq % static_cast<std::uint64_t>(streams)];
        // Station OTHER where other says so, KALVX otherwise; network XX and location 00 for every
        // record.
        h.record = {0,    startOf(seq), endOf(seq), "XX", other && other(seq) ? "OTHER" : "KALVX",
                    "00", chan,         {}};
        return h;
    }
    // Record seq starts seq seconds after 1'700'000'000 s and ends 0.99 s later, so startOf(1) is
    // 1'700'000'001'000'000 and each record ends 10 ms before the next one starts.
    static std::int64_t startOf(std::uint64_t seq)
    {
        return 1'700'000'000'000'000 + static_cast<std::int64_t>(seq) * 1'000'000;
    }
    static std::int64_t endOf(std::uint64_t seq) { return startOf(seq) + 990'000; }
    // Walks from first to the first held number ending at or after time, or end when none does;
    // unreadable numbers are not passed over.
    std::uint64_t firstEndingAtOrAfter(std::int64_t time) const override
    {
        std::uint64_t s = first;
        while (s < end && endOf(s) < time) ++s;
        return s;
    }
};

// Collects what receive returns by kind, so a case can feed bytes in any split and check
// everything at the end.
struct Events {
    std::vector<std::uint64_t> acked, refused;
    std::vector<std::string> failures, holdingsRefused;
    std::optional<std::vector<Holding>> holdings;
    bool ready = false;
    void add(const std::vector<Event>& events)
    {
        for (const auto& e : events) switch (e.kind) {
                case Event::Kind::Ready:
                    ready = true;
                    break;
                case Event::Kind::Acknowledged:
                    acked.push_back(e.seq);
                    break;
                case Event::Kind::Refused:
                    refused.push_back(e.seq);
                    break;
                case Event::Kind::Failed:
                    failures.push_back(e.text);
                    break;
                case Event::Kind::Holdings:
                    // Holdings are replaced, not added to: the last list reported is kept.
                    holdings = e.holdings;
                    break;
                case Event::Kind::HoldingsRefused:
                    holdingsRefused.push_back(e.text);
                    break;
            }
    }
};

// A client that has sent its ID and read kServerId; takeOutput drops the ID frame so later
// takeOutput calls show only what follows, and window bounds the records in flight.
Client readyClient(std::size_t window = 4)
{
    Client c("kalvex_record:kalvex:42:x86_64", window);
    c.start();
    c.takeOutput();
    c.receive(frame(kServerId));
    return c;
}

TEST(DatalinkClient, IdLineAsTheServerReadsIt)
{
    Client c("kalvex_record:kalvex:42:x86_64", 4);
    c.start();
    // The ID request is "ID " and the client's identity, with no payload.
    EXPECT_EQ(c.takeOutput(), frame("ID kalvex_record:kalvex:42:x86_64"));
    // Nothing can be written until the server's ID is read.
    EXPECT_FALSE(c.canWrite());
    Events e;
    e.add(c.receive(frame(kServerId)));
    EXPECT_TRUE(e.ready);
    EXPECT_TRUE(c.canWrite());
    EXPECT_EQ(c.packetSize(), 512u);
    EXPECT_EQ(c.serverId(), "DataLink v1.1 (RingServer/4.5.3)");
}

TEST(DatalinkClient, IdRepliesThatStopTheUplink)
{
    struct Case {
        std::string reply, failure;
    } cases[] = {
        {frame("ID DataLink v1.1 (RingServer/4.5.3) :: DLPROTO:1.1 PACKETSIZE:512"),
         "the server gives this host no write permission"},
        {frame("ID DataLink v1.1 (X) :: DLPROTO:1.1 PACKETSIZE:256 WRITE"),
         "the server's packets are 256 bytes, less than a record's 512"},
        {frame("ID DataLink v1.1 (X) :: DLPROTO:1.1 WRITE"),
         "the server's packets are 0 bytes, less than a record's 512"},
        {frame("ID SeedLink v3.1"), "not a DataLink server: ID SeedLink v3.1"},
        {error("no soup"), "the server refused the ID: no soup"},
        {"HTTP/1.1 400 Bad Request\r\n", "not a DataLink server"},
        {"SLINK", "not a DataLink server"},
        {frame("ERROR 1 99999"), "a reply that cannot be read: ERROR 1 99999"},
        {frame("ERROR 1 x"), "a reply that cannot be read: ERROR 1 x"},
        // The WRITE word before the capabilities is the server's name, not a grant.
        {frame("ID DataLink WRITE :: PACKETSIZE:512"),
         "the server gives this host no write permission"},
    };
    // Each reply fails the client with exactly one message and leaves it unable to write: no WRITE
    // after " :: ", a packet size under 512 (a missing PACKETSIZE reads as 0), bytes that are not
    // a DataLink frame, an ERROR, or an ERROR whose length is too large or not a number.
    for (const auto& k : cases) {
        Client c("k:u:1:a", 4);
        c.start();
        Events e;
        e.add(c.receive(k.reply));
        ASSERT_EQ(e.failures.size(), 1u) << k.reply;
        EXPECT_EQ(e.failures[0], k.failure);
        EXPECT_FALSE(e.ready);
        EXPECT_TRUE(c.failed());
        EXPECT_FALSE(c.canWrite());
    }
}

TEST(DatalinkClient, WriteCarriesTheTimesInMicrosecondsAndTheRecord)
{
    Client c = readyClient();
    const auto bytes = recordBytes(3);
    // Fields in order: number, start, end, network, station, location, channel, bytes; the empty
    // location leaves two underscores in XX_KALVX__HHZ, and the times go out in microseconds as
    // given.
    c.write({3, 1'700'000'000'123'456, 1'700'000'001'113'456, "XX", "KALVX", "", "HHZ", bytes});
    EXPECT_EQ(c.takeOutput(),
              frame("WRITE XX_KALVX__HHZ/MSEED 1700000000123456 1700000001113456 A 512",
                    std::string(bytes.begin(), bytes.end())));
    // The record stays in flight until an OK or ERROR answers it.
    EXPECT_EQ(c.inFlight(), 1u);
    EXPECT_EQ(c.oldestInFlight(), 3u);
}

TEST(DatalinkClient, WindowBoundsWhatIsInFlightAndAcksComeInOrder)
{
    Client c = readyClient(3);
    const auto bytes = recordBytes(1);
    // With a window of 3 this writes 10, 11 and 12, then canWrite turns false.
    for (std::uint64_t s = 10; c.canWrite(); ++s)
        c.write({s, 0, 0, "XX", "KALVX", "00", "HHZ", bytes});
    EXPECT_EQ(c.inFlight(), 3u);
    c.write({99, 0, 0, "XX", "KALVX", "00", "HHZ", bytes});  // refused by the window
    EXPECT_EQ(c.inFlight(), 3u);
    // Two acknowledgements, fed a byte at a time with a message on one.
    const std::string replies = frame("OK 501 5", "hello") + ok(502);
    Events e;
    // Fed one byte at a time, the client must keep partial frames between calls; the OK's "hello"
    // payload is read and passed over.
    for (const char ch : replies) e.add(c.receive(std::string(1, ch)));
    EXPECT_EQ(e.acked, (std::vector<std::uint64_t>{10, 11}));
    EXPECT_TRUE(e.failures.empty());
    EXPECT_TRUE(c.canWrite());
    // 10 and 11 acknowledged leaves 12 the oldest in flight.
    EXPECT_EQ(c.oldestInFlight(), 12u);
}

TEST(DatalinkClient, ErrorRefusesTheOldestInFlightAndEndsTheConnection)
{
    Client c = readyClient();
    const auto bytes = recordBytes(1);
    for (std::uint64_t s = 1; s <= 3; ++s) c.write({s, 0, 0, "XX", "KALVX", "00", "HHZ", bytes});
    Events e;
    // One receive with three frames: ok(1) acknowledges 1, the ERROR refuses 2, then the oldest,
    // and the trailing ok(2) is not taken once the client has failed. The \0 in the literal ends
    // the string there.
    e.add(c.receive(ok(1) + error("Error adding packet to ring\0") + ok(2)));
    EXPECT_EQ(e.acked, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(e.refused, (std::vector<std::uint64_t>{2}));
    EXPECT_TRUE(c.failed());
    // Failing drops everything in flight: 3 is neither acknowledged nor refused, and inFlight is
    // 0.
    EXPECT_EQ(c.inFlight(), 0u);
    // A new connection starts over with the ID.
    c.start();
    EXPECT_EQ(c.takeOutput(), frame("ID kalvex_record:kalvex:42:x86_64"));
}

TEST(DatalinkClient, RepliesOutOfPlaceFailTheConnection)
{
    struct Case {
        std::string reply, failure;
        bool withRecordInFlight;
    } cases[] = {
        {ok(1), "an acknowledgement of nothing sent", false},
        {error("Write permission not granted"), "the server's error: Write permission not granted",
         false},
        {frame("PACKET XX_KALVX_00_HHZ/MSEED 1 0 0 0 0"),
         "an unexpected reply: PACKET XX_KALVX_00_HHZ/MSEED 1 0 0 0 0", true},
        {"XX", "not a DataLink server", true},
    };
    // Each reply fails a ready client: an OK or ERROR with nothing in flight, a PACKET while a
    // record waits for its acknowledgement, and bytes that are not a frame.
    for (const auto& k : cases) {
        Client c = readyClient();
        const auto bytes = recordBytes(1);
        if (k.withRecordInFlight) c.write({5, 0, 0, "XX", "KALVX", "00", "HHZ", bytes});
        Events e;
        e.add(c.receive(k.reply));
        ASSERT_EQ(e.failures.size(), 1u) << k.reply;
        EXPECT_EQ(e.failures[0], k.failure);
        EXPECT_TRUE(e.acked.empty());
        EXPECT_TRUE(c.failed());
        // Nothing more is taken once failed.
        EXPECT_TRUE(c.receive(ok(1)).empty());
    }
}

// The ring server's answer to INFO STREAMS, as it writes it.
const char* const kStreamList =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<DataLink Version="1.1" ServerID="Ring &amp; Co"><Status StartTime="2026-12-17 18:00:00"/>)"
    R"(<StreamList TotalStreams="9" SelectedStreams="3">)"
    R"(<Stream Name="FDSN:XX_KALVX_00_H_H_Z/MSEED" EarliestPacketID="1")"
    R"( LatestPacketDataStartTime="2026-12-17T19:00:01.230000Z")"
    R"( LatestPacketDataEndTime="2026-12-17T19:00:01.230000Z" DataLatency="0.4"/>)"
    R"(<Stream Name="XX_KALVX_00_HHN/MSEED")"
    "\n LatestPacketDataEndTime='1970-01-01T00:00:00.5Z'/>"
    R"(<Stream Name="FDSN:XX_KALVX_00_H_H_E/MSEED" LatestPacketDataEndTime="yesterday"/>)"
    R"(</StreamList></DataLink>)";

TEST(DatalinkHoldings, TheServersStreamListAndItsTimes)
{
    // Of the three Stream elements, HHE's time "yesterday" cannot be read and is dropped; HHN's
    // single-quoted attribute after a newline is read, its 0.5 s after 1970 giving 500'000.
    const auto held = parseStreamList(kStreamList);
    ASSERT_EQ(held.size(), 2u) << "a stream with a time that cannot be read is left out";
    // The stream name is kept as the server lists it, FDSN form included.
    EXPECT_EQ(held[0].stream, "FDSN:XX_KALVX_00_H_H_Z/MSEED");
    EXPECT_EQ(held[0].latestEnd, 1'797'534'001'230'000);
    EXPECT_EQ(held[1].stream, "XX_KALVX_00_HHN/MSEED");
    EXPECT_EQ(held[1].latestEnd, 500'000);
    // An empty text and one ending inside an attribute both give no streams.
    EXPECT_TRUE(parseStreamList("").empty());
    EXPECT_TRUE(parseStreamList("<Stream Name=\"x\" LatestPacketDataEndTime=\"2026").empty());

    struct Time {
        const char* text;
        std::optional<std::int64_t> micros;
    } times[] = {
        {"2026-12-17T19:00:01.230000Z", 1'797'534'001'230'000},
        {"2026-12-17T19:00:01Z", 1'797'534'001'000'000},
        {"2026-12-17T19:00:01.1234567", 1'797'534'001'123'456},
        {"2024-02-29T00:00:00Z", 1'709'164'800'000'000},
        {"1969-12-31T23:59:59Z", -1'000'000},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-12-17 19:00:01Z", std::nullopt},
        {"2026-12-17T19:00:01.Z", std::nullopt},
        {"2026-12-17T19:00:01Zjunk", std::nullopt},
        {"", std::nullopt},
    };
    // Digits past the sixth of the fraction are dropped (1234567 gives 123456), Z may be left out,
    // and 1969 comes out negative; month 13, a space for T, a dot with no digits and text after Z
    // are refused.
    for (const auto& t : times) EXPECT_EQ(parseIsoMicros(t.text), t.micros) << t.text;
    EXPECT_EQ(formatIsoSeconds(1'797'534'001'230'000), "2026-12-17T19:00:01Z");
    EXPECT_EQ(formatIsoSeconds(1'709'164'800'000'000), "2024-02-29T00:00:00Z");
    // -1 µs formats as the second before 1970, so seconds are rounded down, not toward zero.
    EXPECT_EQ(formatIsoSeconds(-1), "1969-12-31T23:59:59Z");

    struct Name {
        const char* stored;
        const char* legacy;
    } names[] = {
        {"FDSN:XX_KALVX_00_H_H_Z/MSEED", "XX_KALVX_00_HHZ/MSEED"},
        {"FDSN:XX_KALVX__H_H_Z/MSEED", "XX_KALVX__HHZ/MSEED"},
        {"XX_KALVX_00_HHZ/MSEED", "XX_KALVX_00_HHZ/MSEED"},
        {"FDSN:XX_KALVX_00_LH_H_Z/MSEED", "FDSN:XX_KALVX_00_LH_H_Z/MSEED"},
        {"FDSN:H_H_Z/MSEED", "FDSN:H_H_Z/MSEED"},
        {"FDSN:", "FDSN:"},
    };
    // FDSN-form names whose channel part is three single letters are joined back (H_H_Z gives HHZ,
    // an empty location stays empty); any other name, including LH_H_Z or one with too few parts,
    // is returned as given.
    for (const auto& n : names) EXPECT_EQ(legacyStreamName(n.stored), n.legacy) << n.stored;
}

TEST(DatalinkClient, HoldingsAreAskedBeforeAnyWrite)
{
    Client c = readyClient();
    c.askHoldings("^(FDSN:)?XX_KALVX_00_");
    // INFO STREAMS carries the pattern as payload, with its length, 21, in the header.
    EXPECT_EQ(c.takeOutput(), frame("INFO STREAMS 21", "^(FDSN:)?XX_KALVX_00_"));
    // While the question is open nothing is written.
    EXPECT_FALSE(c.canWrite());
    EXPECT_TRUE(c.askingHoldings());
    const std::string xml = kStreamList;
    const std::string answer = frame("INFO STREAMS " + std::to_string(xml.size()), xml);
    Events e;
    for (const char ch : answer) e.add(c.receive(std::string(1, ch)));
    // The 2 streams are those parseStreamList keeps of kStreamList; once they are reported, the
    // client can write.
    ASSERT_TRUE(e.holdings);
    EXPECT_EQ(e.holdings->size(), 2u);
    EXPECT_TRUE(c.canWrite());
    EXPECT_TRUE(e.failures.empty());

    // A server that will not say: told apart from a failure, the connection over.
    Client refusing = readyClient();
    refusing.askHoldings("^XX_");
    Events r;
    // An ERROR to INFO comes back as HoldingsRefused with its text, not as Failed, yet the client
    // still counts as failed.
    r.add(refusing.receive(error("Unrecognized INFO request type: STREAMS")));
    EXPECT_EQ(r.holdingsRefused,
              (std::vector<std::string>{"Unrecognized INFO request type: STREAMS"}));
    EXPECT_TRUE(refusing.failed());

    // An answer not asked for, or one that is not an answer.
    Client unasked = readyClient();
    Events u;
    // An INFO answer with no question open fails the client, the message naming the header.
    u.add(unasked.receive(frame("INFO STREAMS 2", "<>")));
    EXPECT_EQ(u.failures, (std::vector<std::string>{"an unexpected reply: INFO STREAMS 2"}));
    Client wrong = readyClient();
    wrong.askHoldings("^XX_");
    Events w;
    // With a question open, an OK is unexpected too.
    w.add(wrong.receive(ok(1)));
    EXPECT_EQ(w.failures, (std::vector<std::string>{"an unexpected reply: OK 1 0"}));
    Client huge = readyClient();
    huge.askHoldings("^XX_");
    Events h;
    // A declared payload of 99999999 bytes is refused at once rather than waited for.
    h.add(huge.receive(frame("INFO STREAMS 99999999")));
    EXPECT_EQ(h.failures,
              (std::vector<std::string>{"a reply that cannot be read: INFO STREAMS 99999999"}));
}

// A holding: stream name, latest data end in microseconds, latest packet id and that packet's
// bytes, empty when not read.
Holding holding(const std::string& name, std::int64_t end, std::uint64_t id = 0,
                std::vector<std::uint8_t> packet = {})
{
    return {name, end, id, std::move(packet)};
}

// After the list, each held stream's newest packet is read, in turn, before
// anything is written; one gone from the ring is answered with an error the
// server goes on after.
TEST(DatalinkClient, TheNewestPacketOfEachHeldStreamIsRead)
{
    Client c = readyClient();
    c.askHoldings("^XX_");
    c.takeOutput();
    const std::string xml =
        R"(<StreamList><Stream Name="FDSN:XX_KALVX_00_H_H_Z/MSEED" LatestPacketID="41")"
        R"( LatestPacketDataEndTime="2026-12-17T19:00:01Z"/>)"
        R"(<Stream Name="FDSN:XX_KALVX_00_H_H_N/MSEED" LatestPacketID="40")"
        R"( LatestPacketDataEndTime="2026-12-17T19:00:00Z"/></StreamList>)";
    Events e;
    e.add(c.receive(frame("INFO STREAMS " + std::to_string(xml.size()), xml)));
    // The list is not reported yet: a READ goes out for each stream's LatestPacketID, 41 first,
    // and canWrite stays false until the reads are answered.
    EXPECT_FALSE(e.holdings);
    EXPECT_EQ(c.takeOutput(), frame("READ 41"));
    EXPECT_FALSE(c.canWrite());
    const auto bytes = recordBytes(41);
    const std::string packet(bytes.begin(), bytes.end());
    // The PACKET reply's 512-byte payload becomes HHZ's latestPacket, and the READ for HHN's 40
    // follows.
    e.add(c.receive(
        frame("PACKET FDSN:XX_KALVX_00_H_H_Z/MSEED 41 1798570801000000 1 2 512", packet)));
    EXPECT_EQ(c.takeOutput(), frame("READ 40"));
    const std::string gone = "Packet 40 not found in ring";
    // An ERROR to a READ (here code 0, fed byte by byte) leaves that stream's packet empty and
    // does not fail the client, unlike an ERROR to ID or WRITE; with both reads answered the list
    // is reported and writing may begin.
    for (const char ch : frame("ERROR 0 " + std::to_string(gone.size()), gone))
        e.add(c.receive(std::string(1, ch)));
    ASSERT_TRUE(e.holdings);
    ASSERT_EQ(e.holdings->size(), 2u);
    EXPECT_EQ((*e.holdings)[0].latestId, 41u);
    EXPECT_EQ((*e.holdings)[0].latestPacket, bytes);
    EXPECT_TRUE((*e.holdings)[1].latestPacket.empty());
    EXPECT_TRUE(c.canWrite());
    EXPECT_TRUE(e.failures.empty());

    Client odd = readyClient();
    odd.askHoldings("^XX_");
    Events o;
    o.add(odd.receive(frame("INFO STREAMS " + std::to_string(xml.size()), xml)));
    // While a READ is pending, an OK is an unexpected reply.
    o.add(odd.receive(ok(1)));
    EXPECT_EQ(o.failures, (std::vector<std::string>{"an unexpected reply: OK 1 0"}));
}

// Runs the sender against a server that acknowledges everything it sends.
std::vector<std::uint64_t> sendAll(Sender& sender, Client& c)
{
    // Fills, answers every record in flight with ok(1), tells the sender each acknowledgement, and
    // stops at the first fill that writes nothing; the result is the acknowledged numbers in
    // order.
    std::vector<std::uint64_t> sent;
    for (;;) {
        sender.fill(c);
        if (c.inFlight() == 0) return sent;
        Events e;
        while (c.inFlight()) e.add(c.receive(ok(1)));
        for (const auto s : e.acked) {
            sent.push_back(s);
            sender.acknowledged(s);
        }
    }
}

TEST(DatalinkSender, StartsAfterTheCursorAndSendsInOrder)
{
    MemorySource src;
    src.add(10);
    struct Case {
        std::optional<std::uint64_t> cursor;
        std::uint64_t firstSent;
    } cases[] = {{std::nullopt, 1}, {0, 1}, {4, 5}, {9, 10}, {10, 0}};
    for (const auto& k : cases) {
        Sender sender(src, k.cursor);
        Client c = readyClient(3);
        const auto sent = sendAll(sender, c);
        std::vector<std::uint64_t> expected;
        // The firstSent guard makes the expected list empty for the case with 0.
        for (std::uint64_t s = k.firstSent; k.firstSent && s < 11; ++s) expected.push_back(s);
        EXPECT_EQ(sent, expected);
        // Every case ends with the cursor on the ring's newest record, 10.
        EXPECT_EQ(sender.cursor(), 10u);
        EXPECT_EQ(sender.behindRecords(), 0u);
        EXPECT_TRUE(sender.takeNotes().empty());
    }
}

// The uplink paces a catch-up by a budget of records: a fill writes no
// more than it is allowed, whatever room the window has, and the rest go
// on in order with the next budget.
TEST(DatalinkSender, AFillTakesNoMoreThanItsBudget)
{
    MemorySource src;
    src.add(10);
    Sender sender(src, 0);
    Client c = readyClient(32);
    // A budget of 3 writes 3 though the window holds 32.
    EXPECT_EQ(sender.fill(c, 3), 3u);
    EXPECT_EQ(c.inFlight(), 3u);
    EXPECT_EQ(sender.fill(c, 0), 0u);
    // 100 asked, 7 written: the ring's 10 less the 3 already in flight.
    EXPECT_EQ(sender.fill(c, 100), 7u) << "only what the ring holds";
    EXPECT_EQ(c.inFlight(), 10u);
    Events e;
    while (c.inFlight()) e.add(c.receive(ok(1)));
    EXPECT_EQ(e.acked, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(DatalinkSender, WhatWasInFlightAtALossGoesAgain)
{
    MemorySource src;
    src.add(6);
    Sender sender(src, 0);
    Client c = readyClient(4);
    sender.fill(c);
    c.takeOutput();
    Events e;
    e.add(c.receive(ok(1)));
    // Acknowledging 1 moves the cursor to 1; 2, 3 and 4 stay unacknowledged.
    sender.acknowledged(e.acked.at(0));
    // The connection drops with 2, 3, 4 unacknowledged.
    c.start();
    c.receive(frame(kServerId));
    // restart goes back to just after the cursor, so 2, 3 and 4 are written again, then 5 and 6.
    sender.restart();
    EXPECT_EQ(sendAll(sender, c), (std::vector<std::uint64_t>{2, 3, 4, 5, 6}));
}

TEST(DatalinkSender, AnOutageLongerThanTheRingIsCountedAndSkipped)
{
    MemorySource src;
    src.add(100);
    // The ring now holds 41 to 100, and the cursor 25 lies behind its oldest.
    src.dropOldest(40);  // 1..40 gone while the server was away
    Sender sender(src, 25);
    Client c = readyClient(8);
    // Behind counts the held records after the cursor that can still be sent: 41 to 100, 60.
    EXPECT_EQ(sender.behindRecords(), 60u);
    const auto sent = sendAll(sender, c);
    EXPECT_EQ(sent.front(), 41u);
    EXPECT_EQ(sent.size(), 60u);
    // notSent is the 15 numbers 26 to 40, neither acknowledged here nor sendable now.
    EXPECT_EQ(sender.figures().notSent, 15u);
    EXPECT_EQ(sender.takeNotes(),
              (std::vector<std::string>{
                  "the cursor (25) is behind the ring's oldest record (41)",
                  "15 records left the ring before they could be sent (the archive has them); "
                  "going on from the oldest held, 41"}));
}

TEST(DatalinkSender, TheRingOverrunningTheSenderMidWayIsCountedOnce)
{
    MemorySource src;
    src.add(20);
    Sender sender(src, 0);
    Client c = readyClient(4);
    sender.fill(c);  // 1..4 in flight
    src.add(20);
    src.dropOldest(10);  // 1..10 gone; 1..4 were sent but never acknowledged
    c.start();
    c.receive(frame(kServerId));
    sender.restart();
    // After restart the cursor 0 is behind the oldest, 11: the numbers 1 to 10 count once in
    // notSent, and 1 to 4 are not counted again for having been in flight.
    const auto sent = sendAll(sender, c);
    EXPECT_EQ(sent.front(), 11u);
    EXPECT_EQ(sent.back(), 40u);
    EXPECT_EQ(sender.figures().notSent, 10u);
    EXPECT_EQ(sender.cursor(), 40u);
}

// Numbers without a record (a crash's skipped run, a damaged slot) are
// passed, each run told in one line and counted as what it is, once even
// when a reconnection comes back over it.
TEST(DatalinkSender, NumbersWithoutARecordArePassedARunInOneLine)
{
    MemorySource src;
    src.add(12);
    for (const std::uint64_t s : {1, 4, 5, 6, 7, 12}) src.unreadable[s] = true;
    Sender sender(src, 0);
    Client c = readyClient(2);
    sender.fill(c);  // writes 2 and 3, passes 4..7 behind them
    c.start();       // lost with 2 and 3 in flight: they, and the run, come round again
    c.receive(frame(kServerId));
    sender.restart();
    EXPECT_EQ(sendAll(sender, c), (std::vector<std::uint64_t>{2, 3, 8, 9, 10, 11}));
    EXPECT_EQ(sender.cursor(), 12u);
    // skipped counts the 6 numbers 1, 4, 5, 6, 7 and 12 once, though 4 to 7 were passed again
    // after the restart; each run is one note, and passing 12, the newest, brings the cursor to
    // 12.
    EXPECT_EQ(sender.figures().skipped, 6u);
    EXPECT_EQ(sender.figures().refused, 0u);
    EXPECT_EQ(sender.takeNotes(),
              (std::vector<std::string>{
                  "number 1 holds no record in the ring (skipped after a crash, or unreadable); "
                  "passed over",
                  "numbers 4 to 7 hold no record in the ring (skipped after a crash, or "
                  "unreadable); passed over",
                  "number 12 holds no record in the ring (skipped after a crash, or unreadable); "
                  "passed over"}));
}

TEST(DatalinkSender, ARefusedRecordIsPassedAndTheRestGoAfterIt)
{
    MemorySource src;
    src.add(5);
    Sender sender(src, 0);
    Client c = readyClient(5);
    sender.fill(c);
    Events e;
    // The ERROR refuses 2, the oldest in flight after 1, and ends the connection.
    e.add(c.receive(ok(1) + error("bad record")));
    sender.acknowledged(e.acked.at(0));
    // A refused record is passed for good: the cursor moves over it to 2, and it is counted in
    // refused, not sent again.
    sender.refused(e.refused.at(0));
    EXPECT_EQ(sender.cursor(), 2u);
    c.start();
    c.receive(frame(kServerId));
    sender.restart();
    EXPECT_EQ(sendAll(sender, c), (std::vector<std::uint64_t>{3, 4, 5}));
    EXPECT_EQ(sender.figures().refused, 1u);
}

// Without the server's word a cursor past the ring's end (a new ring) sends
// the ring from its oldest record.
TEST(DatalinkSender, ACursorPastTheRingMeansANewRing)
{
    MemorySource src;
    src.add(3);
    Sender sender(src, 500);
    // 500 is past the ring's newest, 3, so the cursor is not trusted and the whole ring goes from
    // 1.
    EXPECT_FALSE(sender.trusted());
    EXPECT_EQ(
        sender.takeNotes(),
        (std::vector<std::string>{"the cursor (500) is past the ring's end (3): a new ring"}));
    Client c = readyClient();
    EXPECT_EQ(sendAll(sender, c), (std::vector<std::uint64_t>{1, 2, 3}));
    // Once the ring is sent and acknowledged, the cursor is trusted.
    EXPECT_TRUE(sender.trusted());
}

// A server restarted over a new ring (or an old copy of one) no longer holds
// what it acknowledged: what it lacks goes again, in order, and what it
// still holds does not; a server that holds it all gets what follows the
// cursor only.
TEST(DatalinkSender, WhatANewRingLacksGoesAgainInOrder)
{
    using M = MemorySource;
    const auto held = [](const char* name, std::int64_t end) { return holding(name, end); };
    const auto range = [](std::uint64_t from, std::uint64_t to) {
        std::vector<std::uint64_t> v;
        for (std::uint64_t s = from; s <= to; ++s) v.push_back(s);
        return v;
    };
    // streams splits the ring into HHZ, HHN and HHE by number mod 3 when it is 3; oldest is the
    // ring's first held number; resent counts what the server lost of 1 to 20 and the ring still
    // holds.
    struct Case {
        const char* name;
        int streams;
        std::uint64_t oldest;
        std::vector<Holding> holdings;
        std::vector<std::uint64_t> sent;
        std::uint64_t resent;
    } cases[] = {
        {"it holds all it acknowledged",
         1,
         1,
         {held("FDSN:XX_KALVX_00_H_H_Z/MSEED", M::endOf(20))},
         range(21, 30),
         0},
        {"it holds more than that",
         1,
         1,
         {held("XX_KALVX_00_HHZ/MSEED", M::endOf(25))},
         range(21, 30),
         0},
        {"a new ring: none of ours", 1, 1, {}, range(1, 30), 20},
        {"a new ring, our ring shorter than what was sent", 1, 8, {}, range(8, 30), 13},
        {"an older ring: up to 12",
         1,
         1,
         {held("FDSN:XX_KALVX_00_H_H_Z/MSEED", M::endOf(12))},
         range(13, 30),
         8},
        {"another station's streams are not ours",
         1,
         1,
         {held("FDSN:XX_OTHER_00_H_H_Z/MSEED", M::endOf(40))},
         range(1, 30),
         20},
        {"three streams held to different points",
         3,
         1,
         // 3, 6, 9.. are HHZ; 1, 4, 7.. HHN; 2, 5, 8.. HHE
         {held("FDSN:XX_KALVX_00_H_H_Z/MSEED", M::endOf(18)),
          held("FDSN:XX_KALVX_00_H_H_N/MSEED", M::endOf(13)),
          held("FDSN:XX_KALVX_00_H_H_E/MSEED", M::endOf(20))},
         {16, 19, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
         2},
    };
    // Each case has a ring of 30 with a cursor of 20; resume compares what the server holds with
    // what was acknowledged, and any resending gives exactly one note.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        MemorySource src;
        src.streams = k.streams;
        src.add(30);
        src.dropOldest(k.oldest - 1);
        Sender sender(src, 20);
        sender.takeNotes();
        Client c = readyClient(4);
        sender.restart();
        // An older ring held to 12 resends 13 to 20, 8 records; a ring from 8 with nothing held
        // resends 8 to 20, 13; with three streams only HHN's 16 and 19 are lost (HHN is 1, 4, 7
        // and so on, held to 13), 2 records.
        sender.resume(k.holdings);
        const auto notes = sender.takeNotes();
        EXPECT_EQ(notes.size(), k.resent ? 1u : 0u);
        EXPECT_EQ(sendAll(sender, c), k.sent);
        EXPECT_EQ(sender.figures().resent, k.resent);
        EXPECT_EQ(sender.cursor(), 30u);
        EXPECT_EQ(sender.behindRecords(), 0u);
    }
}

// The note names the stream in legacy form, the time the server holds it to in ISO seconds, and
// the acknowledged range it lacks; with no holdings at all it says none of it and 1 to 20.
TEST(DatalinkSender, TheNoteSaysWhatTheServerLacks)
{
    MemorySource src;
    src.add(30);
    Sender sender(src, 20);
    sender.resume({holding("FDSN:XX_KALVX_00_H_H_Z/MSEED", MemorySource::endOf(12))});
    EXPECT_EQ(sender.takeNotes(),
              (std::vector<std::string>{
                  "the server no longer holds all it acknowledged (XX_KALVX_00_HHZ/MSEED only to " +
                  formatIsoSeconds(MemorySource::endOf(12)) +
                  "): a new ring; sending again what it lacks of records 13 to 20"}));
    Sender fresh(src, 20);
    fresh.resume({});
    EXPECT_EQ(fresh.takeNotes(),
              (std::vector<std::string>{
                  "the server no longer holds all it acknowledged (none of XX_KALVX_00_HHZ/MSEED): "
                  "a new ring; sending again what it lacks of records 1 to 20"}));
}

// Sent before a stop and stored without our knowing: the server's newest
// packet of a stream, byte for byte one after the cursor, means it holds
// that stream to there, and those records are not sent twice.
TEST(DatalinkSender, WhatTheServerHasAfterTheCursorIsNotSentTwice)
{
    const auto packet = [](std::uint64_t seq) { return recordBytes(seq); };
    struct Case {
        const char* name;
        std::vector<Holding> holdings;
        std::vector<std::uint64_t> sent;
        std::uint64_t passed;
    } cases[] = {
        {"the newest packet is record 14",
         {holding("XX_KALVX_00_HHZ/MSEED", 0, 9, packet(14))},
         {15, 16, 17, 18, 19, 20},
         4},
        {"the newest packet is the cursor's own",
         {holding("XX_KALVX_00_HHZ/MSEED", 0, 9, packet(10))},
         {11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
         0},
        {"a packet that is none of ours",
         {holding("XX_KALVX_00_HHZ/MSEED", 0, 9, packet(99))},
         {11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
         0},
        {"no packet given",
         {holding("XX_KALVX_00_HHZ/MSEED", 0, 9)},
         {11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
         0},
    };
    // Ring 1 to 20, cursor 10: a newest packet equal to record 14 means 11 to 14 are already held,
    // 4 passed with one note; the cursor's own record, a packet outside the ring (99) or no packet
    // passes nothing.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        MemorySource src;
        src.add(20);
        Sender sender(src, 10);
        // Times are not looked at for what follows the cursor.
        auto holdings = k.holdings;
        // Every end time is set to record 10's, the cursor's, so only the bytes can place the
        // server further on.
        for (auto& h : holdings) h.latestEnd = MemorySource::endOf(10);
        sender.restart();
        sender.resume(holdings);
        EXPECT_EQ(sender.takeNotes().size(), k.passed ? 1u : 0u);
        Client c = readyClient(4);
        EXPECT_EQ(sendAll(sender, c), k.sent);
        EXPECT_EQ(sender.figures().alreadyHeld, k.passed);
        EXPECT_EQ(sender.cursor(), 20u);
    }

    // Three streams, each held to its own point.
    MemorySource src;
    src.streams = 3;  // HHZ 3, 6, 9..; HHN 1, 4, 7..; HHE 2, 5, 8..
    src.add(20);
    Sender sender(src, 10);
    // HHZ's packet is 12 and HHN's 16, both after the cursor; HHE's is 8, before it, and places
    // nothing. Passed: 12 of HHZ, 13 and 16 of HHN: 3.
    sender.resume({holding("FDSN:XX_KALVX_00_H_H_Z/MSEED", MemorySource::endOf(12), 5, packet(12)),
                   holding("FDSN:XX_KALVX_00_H_H_N/MSEED", MemorySource::endOf(13), 6, packet(16)),
                   holding("FDSN:XX_KALVX_00_H_H_E/MSEED", MemorySource::endOf(8), 7, packet(8))});
    EXPECT_EQ(sender.takeNotes(),
              (std::vector<std::string>{"the server already holds 3 records after the last it "
                                        "acknowledged here (sent before a stop or a loss); "
                                        "passed over"}));
    Client c = readyClient(4);
    // Left to send: 11, 14, 17 and 20 of HHE, 15 and 18 of HHZ, 19 of HHN.
    EXPECT_EQ(sendAll(sender, c), (std::vector<std::uint64_t>{11, 14, 15, 17, 18, 19, 20}));
}

// Records passed over while others are in flight move the cursor only once
// those are acknowledged, so a restart then never skips one.
TEST(DatalinkSender, PassedRecordsMoveTheCursorOnlyBehindWhatIsInFlight)
{
    MemorySource src;
    src.streams = 3;
    src.add(12);
    Sender sender(src, 12);
    // HHN (1, 4, 7, 10) lost; HHZ and HHE held throughout.
    sender.resume({holding("XX_KALVX_00_HHZ/MSEED", MemorySource::endOf(12)),
                   holding("XX_KALVX_00_HHE/MSEED", MemorySource::endOf(11))});
    Client c = readyClient(2);
    // Writes 1, passes 2 and 3 behind it, writes 4; the window full, passes
    // 5 and 6 behind 4.
    sender.fill(c);
    EXPECT_EQ(c.inFlight(), 2u);
    EXPECT_EQ(c.oldestInFlight(), 1u);
    // After resume the cursor stands at 0, before HHN's first lost record; passing 2, 3, 5 and 6
    // has not moved it because 1 and 4 are in flight.
    EXPECT_EQ(sender.cursor(), 0u);
    c.receive(ok(1));
    sender.acknowledged(1);
    EXPECT_EQ(sender.cursor(), 3u) << "2 and 3 were waiting on 1 only";
    c.receive(ok(2));
    sender.acknowledged(4);
    // 4 acknowledged carries it over 5 and 6, which waited only on 4.
    EXPECT_EQ(sender.cursor(), 6u);
    sender.fill(c);  // writes 7, passes 8 and 9, writes 10
    // 7 and 10 are in flight, so passing 8 and 9 leaves the cursor at 6.
    EXPECT_EQ(sender.cursor(), 6u);
    c.receive(ok(3));
    sender.acknowledged(7);
    EXPECT_EQ(sender.cursor(), 9u);
    // A loss now: the new connection goes on after 9, and 10 goes again.
    c.start();
    c.receive(frame(kServerId));
    sender.restart();
    // With no resume after this restart, 11 and 12 go too, though the earlier holdings covered
    // them.
    EXPECT_EQ(sendAll(sender, c), (std::vector<std::uint64_t>{10, 11, 12}));
    EXPECT_EQ(sender.cursor(), 12u);
}

// The patterns the operator gives, what they match, and the question put to
// the server about them.
TEST(DatalinkStreams, PatternsMatchEachPartOnItsOwn)
{
    // Each text must be four underscore-separated parts with a non-empty station and channel, of
    // capitals, digits, ? and * only; a trailing comma makes an empty pattern. Only the start of
    // each error is checked.
    struct Refused {
        const char* text;
        const char* error;
    } refused[] = {
        {"", "an empty pattern: a pattern is NET_STA_LOC_CHAN, e.g. XX_HILL1_00_EH?"},
        {"XX_HILL1_EH?", "XX_HILL1_EH?: a pattern is NET_STA_LOC_CHAN, e.g. XX_HILL1_00_EH?"},
        {"XX_HILL1_00_EH?_X", "XX_HILL1_00_EH?_X: a pattern is NET_STA_LOC_CHAN"},
        {"XX__00_EHZ", "XX__00_EHZ: a pattern is NET_STA_LOC_CHAN"},
        {"XX_HILL1_00_", "XX_HILL1_00_: a pattern is NET_STA_LOC_CHAN"},
        {"XX_HILL1_00_EHZ,", "an empty pattern: a pattern is NET_STA_LOC_CHAN"},
        {"xx_HILL1_00_EHZ", "xx_HILL1_00_EHZ: capitals, digits, ? and * only"},
        {"XX_HI.L1_00_EHZ", "XX_HI.L1_00_EHZ: capitals, digits, ? and * only"},
        {"XX_HILL1_00_EH[ZN]", "XX_HILL1_00_EH[ZN]: capitals, digits, ? and * only"},
    };
    for (const auto& r : refused) {
        std::string error;
        EXPECT_FALSE(StreamSelection::parse(r.text, error)) << r.text;
        EXPECT_TRUE(error.starts_with(r.error)) << error;
    }

    // ? takes exactly one character and * any run, both within their own part; an empty location
    // takes only an empty one, and patterns joined by commas match when any of them does.
    struct Match {
        const char* patterns;
        const char* stream;  // NET_STA_LOC_CHAN
        bool matches;
    } matches[] = {
        {"XX_HILL1_00_EH?", "XX_HILL1_00_EHZ", true},
        {"XX_HILL1_00_EH?", "XX_HILL1_00_HHZ", false},
        {"XX_HILL1_00_EH?", "XX_HILL1_00_EHZZ", false},
        {"XX_HILL1_00_*", "XX_HILL1_00_HHE", true},
        {"XX_HILL1_00_*", "XX_HILL1_01_HHE", false},
        {"XX_HILL1__*", "XX_HILL1__EHZ", true},
        {"XX_HILL1__*", "XX_HILL1_00_EHZ", false},
        {"XX_*_*_*", "XX_A_00_BHZ", true},
        {"XX_*_*_*", "XX_A__BHZ", true},
        {"XX_*_*_*", "YY_A_00_BHZ", false},
        // A star stays in its part: HILL* does not reach into the location.
        {"XX_HILL*_00_EHZ", "XX_HILL12_00_EHZ", true},
        {"XX_H*1_*_E*Z", "XX_HILL1_00_EHZ", true},
        {"XX_H*1_*_E*Z", "XX_HILL2_00_EHZ", false},
        {"XX_H?LL1_00_EHZ", "XX_HLL1_00_EHZ", false},
        {"XX_HILL2_00_*,XX_HILL1_00_EHZ", "XX_HILL1_00_EHZ", true},
        {"XX_HILL2_00_*,XX_HILL1_00_EHZ", "XX_HILL1_00_EHN", false},
    };
    for (const auto& m : matches) {
        SCOPED_TRACE(std::string(m.patterns) + " ~ " + m.stream);
        std::string error;
        const auto selection = StreamSelection::parse(m.patterns, error);
        ASSERT_TRUE(selection) << error;
        EXPECT_EQ(selection->text(), m.patterns);
        const std::string stream = m.stream;
        std::vector<std::string> parts;
        // Splits at every underscore, keeping empty parts: XX_A__BHZ gives XX, A, an empty
        // location and BHZ; the ", true" keeps the condition true and the break ends the loop.
        for (std::size_t at = 0, u; (u = stream.find('_', at)), true; at = u + 1) {
            parts.push_back(stream.substr(at, u == std::string::npos ? u : u - at));
            if (u == std::string::npos) break;
        }
        ASSERT_EQ(parts.size(), 4u);
        EXPECT_EQ(selection->matches(parts[0], parts[1], parts[2], parts[3]), m.matches);
        EXPECT_EQ(selection->matchesStored(stream + "/MSEED"), m.matches);
        // Stored names must end in /MSEED; other kinds of record never match.
        EXPECT_FALSE(selection->matchesStored(stream + "/JSON"));
    }
    // station() selects every channel of one network, station and location; a stored name without
    // /MSEED does not match.
    const auto own = StreamSelection::station("XX", "HILL1", "00");
    EXPECT_EQ(own.text(), "XX_HILL1_00_*");
    EXPECT_TRUE(own.matchesStored("FDSN:XX_HILL1_00_E_H_Z/MSEED"));
    EXPECT_FALSE(own.matchesStored("FDSN:XX_HILL2_00_E_H_Z/MSEED"));
    EXPECT_FALSE(own.matchesStored("XX_HILL1_00_EHZ"));
}

// The question names every stream sent, in either form the server may
// store it; checked here with a regular expression engine of the standard
// library against the names it must and must not take in.
TEST(DatalinkStreams, TheQuestionTakesInEveryStreamSent)
{
    // The question is ^(FDSN:)? and the patterns' network, station and location parts joined as
    // alternatives, each ending in _; * becomes [A-Z0-9]* and ? [A-Z0-9]. The channel is left out,
    // so the question may take in more than the selection does.
    struct Case {
        std::string patterns;  // empty: the station's own
        const char* question;
        std::vector<const char*> in, out;
    } cases[] = {
        {"",
         "^(FDSN:)?(XX_HILL1_00_)",
         {"XX_HILL1_00_EHZ/MSEED", "FDSN:XX_HILL1_00_H_H_E/MSEED"},
         {"XX_KALVX_00_EHZ/MSEED", "FDSN:XX_HILL12_00_E_H_Z/MSEED", "YYXX_HILL1_00_EHZ/MSEED"}},
        {"XX_HILL1_00_EH?,XX_KALVX__HHZ",
         "^(FDSN:)?(XX_HILL1_00_|XX_KALVX__)",
         {"XX_HILL1_00_EHN/MSEED", "FDSN:XX_KALVX__H_H_Z/MSEED"},
         {"XX_KALVX_00_HHZ/MSEED"}},
        {"XX_*_0?_*",
         "^(FDSN:)?(XX_[A-Z0-9]*_0[A-Z0-9]_)",
         {"XX_A_01_BHZ/MSEED", "FDSN:XX_HILL1_00_E_H_Z/MSEED"},
         {"XX_A__BHZ/MSEED", "YY_A_01_BHZ/MSEED"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.patterns);
        std::string error;
        const auto selection = k.patterns.empty() ? StreamSelection::station("XX", "HILL1", "00")
                                                  : *StreamSelection::parse(k.patterns, error);
        EXPECT_EQ(selection.question(), k.question);
        const std::regex question(selection.question(), std::regex::extended);
        for (const char* name : k.in) {
            EXPECT_TRUE(std::regex_search(name, question)) << name;
            EXPECT_TRUE(selection.matchesStored(name)) << name;
        }
        // The trailing underscore keeps HILL12 out, and ^ keeps YYXX_ out.
        for (const char* name : k.out) EXPECT_FALSE(std::regex_search(name, question)) << name;
    }
}

// Records of streams the uplink does not send are passed over as if they
// were not there: not sent, not counted, not told; the cursor goes past them.
TEST(DatalinkSender, OtherStreamsArePassedWithoutAWord)
{
    MemorySource src;
    src.add(40);
    // Records 1 to 20 and every multiple of 3 are OTHER's, so ours are 22, 23, 25, 26 and so on to
    // 40, 21 being a multiple of 3; behindMicros thus runs from 22's start to 40's end.
    src.other = [](std::uint64_t s) { return s <= 20 || s % 3 == 0; };
    Sender sender(src, std::nullopt, StreamSelection::station("XX", "KALVX", "00"));
    // Their times do not count either: from the first of ours to the last.
    EXPECT_EQ(sender.behindMicros(), MemorySource::endOf(40) - MemorySource::startOf(22));
    Client c = readyClient(4);
    std::vector<std::uint64_t> ours;
    for (std::uint64_t s = 21; s <= 40; ++s)
        if (s % 3) ours.push_back(s);
    EXPECT_EQ(sendAll(sender, c), ours);
    EXPECT_EQ(sender.cursor(), 40u);
    EXPECT_EQ(sender.behindRecords(), 0u);
    // none holds the count acknowledged and zeros for the other figures; only acknowledged is
    // compared, the rest summed to 0.
    const SenderFigures none{static_cast<std::uint64_t>(ours.size()), 0, 0, 0, 0, 0};
    EXPECT_EQ(sender.figures().acknowledged, none.acknowledged);
    EXPECT_EQ(sender.figures().skipped + sender.figures().refused + sender.figures().notSent +
                  sender.figures().alreadyHeld + sender.figures().resent,
              0u);
    EXPECT_TRUE(sender.takeNotes().empty());

    // Nor do they make a server that holds all of ours look as if it lost some.
    Sender again(src, 40, StreamSelection::station("XX", "KALVX", "00"));
    // OTHER held only to 3 would read as a loss if it were counted; no note comes.
    again.resume({holding("XX_KALVX_00_HHZ/MSEED", MemorySource::endOf(40)),
                  holding("XX_OTHER_00_HHZ/MSEED", MemorySource::endOf(3))});
    EXPECT_TRUE(again.takeNotes().empty());
    // Of 41 to 43, 42 is a multiple of 3 and so OTHER's; 41 and 43 go.
    src.add(3);
    EXPECT_EQ(sendAll(again, c), (std::vector<std::uint64_t>{41, 43}));
}

// A cursor that cannot be trusted (none, past the ring, behind its oldest
// record, further behind than the newest packets can be looked for): what
// the server holds of each stream decides, and only what it lacks goes.
TEST(DatalinkSender, ACursorNotTrustedSendsOnlyWhatTheServerLacks)
{
    using M = MemorySource;
    // z, n and e mix FDSN and legacy names, both of which a holding may carry.
    const char* const z = "FDSN:XX_KALVX_00_H_H_Z/MSEED";  // 3, 6, 9, ...
    const char* const n = "FDSN:XX_KALVX_00_H_H_N/MSEED";  // 1, 4, 7, ...
    const char* const e = "XX_KALVX_00_HHE/MSEED";         // 2, 5, 8, ...
    const auto to = [](const char* name, std::uint64_t seq) {
        return holding(name, M::endOf(seq));
    };
    const auto range = [](std::uint64_t from, std::uint64_t last) {
        std::vector<std::uint64_t> v;
        for (std::uint64_t s = from; s <= last; ++s) v.push_back(s);
        return v;
    };
    // Each case gives an untrusted cursor (none, past the end, behind the oldest, or far behind),
    // the ring's size and oldest number, what the server holds, and what must go.
    struct Case {
        const char* name;
        std::optional<std::uint64_t> cursor;
        std::uint64_t records, oldest;
        std::vector<Holding> holdings;
        std::vector<std::uint64_t> sent;
        std::uint64_t notSent;
    } cases[] = {
        {"none: the server holds each stream to 20",
         std::nullopt,
         30,
         1,
         {to(z, 18), to(n, 19), to(e, 20)},
         range(21, 30),
         0},
        {"none: the server holds nothing", std::nullopt, 30, 1, {}, range(1, 30), 0},
        {"past the ring's end", 500, 30, 1, {to(z, 18), to(n, 19), to(e, 20)}, range(21, 30), 0},
        {"behind the ring's oldest",
         5,
         30,
         11,
         {to(z, 18), to(n, 19), to(e, 20)},
         range(21, 30),
         0},
        {"behind the ring's oldest, and the server has nothing of the ring",
         5,
         30,
         11,
         {to(z, 9), to(n, 7), to(e, 8)},
         range(11, 30),
         5},
        {"further behind than can be checked",
         10,
         5000,
         1,
         {to(z, 4989), to(n, 4990), to(e, 4988)},
         range(4991, 5000),
         0},
        {"the streams held to different points",
         std::nullopt,
         30,
         1,
         {to(z, 12), to(n, 22), to(e, 17)},
         {15, 18, 20, 21, 23, 24, 25, 26, 27, 28, 29, 30},
         0},
        // Its newest packet found, byte for byte, counts where the server's
        // time for it falls short of ours.
        {"newest packets found by their bytes",
         std::nullopt,
         30,
         1,
         {holding(z, M::endOf(18) - 1, 7, recordBytes(18)),
          holding(n, M::endOf(19) - 1, 8, recordBytes(19)),
          holding(e, M::endOf(20) - 1, 9, recordBytes(20))},
         range(21, 30),
         0},
        // A stream the server does not list it never had before the
        // others' records, or let go of: it goes from where the others'
        // newest times begin.
        {"a stream the server does not list",
         std::nullopt,
         30,
         1,
         {to(z, 18), to(n, 19)},
         {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
         0},
    };
    // Held to 12 (HHZ), 22 (HHN) and 17 (HHE) sends HHZ from 15, HHN from 25 and HHE from 20; with
    // HHE unlisted it goes from 20, its first record after 18, the earliest end listed; behind the
    // oldest, 11, with every holding older, 11 to 30 go and 6 to 10 count in notSent.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        MemorySource src;
        src.streams = 3;
        src.add(k.records);
        src.dropOldest(k.oldest - 1);
        Sender sender(src, k.cursor, StreamSelection::station("XX", "KALVX", "00"));
        // Not trusted until resume has heard the server.
        EXPECT_FALSE(sender.trusted());
        sender.restart();
        sender.resume(k.holdings);
        EXPECT_TRUE(sender.trusted());
        const auto notes = sender.takeNotes();
        ASSERT_FALSE(notes.empty());
        // The last note depends on whether the server listed any stream.
        EXPECT_NE(notes.back().find(k.holdings.empty()
                                        ? "holds none of the streams sent"
                                        : "of the streams sent (XX_KALVX_00_*), the earliest to"),
                  std::string::npos)
            << notes.back();
        Client c = readyClient(4);
        EXPECT_EQ(sendAll(sender, c), k.sent);
        EXPECT_EQ(sender.cursor(), k.records);
        EXPECT_EQ(sender.behindRecords(), 0u);
        EXPECT_EQ(sender.figures().notSent, k.notSent);
        EXPECT_EQ(sender.figures().resent, 0u);
    }
}

TEST(DatalinkSender, BehindInRecordsAndSeconds)
{
    MemorySource src;
    src.add(10);  // record s spans startOf(s) .. startOf(s) + 0.99 s
    Sender sender(src, 7);
    // Cursor 7 of 10 leaves 8, 9 and 10; 2'990'000 is the 2 s between their starts plus 10's 0.99
    // s.
    EXPECT_EQ(sender.behindRecords(), 3u);
    EXPECT_EQ(sender.behindMicros(), 2'990'000);  // 8's start to 10's end
    src.unreadable = {{8, true}, {10, true}};
    EXPECT_EQ(sender.behindMicros(), 990'000);  // only 9 to read
    Sender caughtUp(src, 10);
    EXPECT_EQ(caughtUp.behindRecords(), 0u);
    // A cursor on the newest record is behind by nothing in either measure.
    EXPECT_EQ(caughtUp.behindMicros(), 0);
}

TEST(DatalinkCursor, StoredAndReadBackAtomically)
{
    testing::ScratchDir dir;
    const std::string path = dir.path() + "/uplink.cursor";
    // A missing file gives no cursor and no error.
    EXPECT_FALSE(loadCursor(path).seq);
    EXPECT_TRUE(loadCursor(path).error.empty());
    std::string err;
    // 0, 17 and the largest 64-bit value each survive a store and a load.
    for (const std::uint64_t seq : {0ull, 17ull, 18446744073709551615ull}) {
        ASSERT_TRUE(storeCursor(path, seq, err)) << err;
        EXPECT_EQ(loadCursor(path).seq, seq);
    }
    // The temporary PATH.new does not outlive a store.
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    EXPECT_FALSE(storeCursor(dir.path() + "/missing/uplink.cursor", 1, err));
    // A missing folder fails at the temporary, which the error names.
    EXPECT_NE(err.find("/missing/uplink.cursor.new: cannot be made"), std::string::npos) << err;
}

TEST(DatalinkCursor, AFileItDidNotWriteIsNotTrusted)
{
    testing::ScratchDir dir;
    const std::string path = dir.path() + "/uplink.cursor";
    // Only a line of "acknowledged", a number and a newline is taken: no newline, no number, a
    // trailing letter, a sign, a bare number or one over 64 bits is refused with the same message.
    for (const std::string text :
         {"", "acknowledged \n", "acknowledged 12", "acknowledged 12x\n", "acknowledged -3\n",
          "12\n", "acknowledged 99999999999999999999999\n"}) {
        std::ofstream(path, std::ios::trunc) << text;
        const auto r = loadCursor(path);
        EXPECT_FALSE(r.seq) << text;
        EXPECT_EQ(r.error, path + ": not a cursor the uplink wrote") << text;
    }
    std::filesystem::remove(path);
    std::filesystem::create_symlink("/etc/passwd", path);
    // A link at the path gives no cursor and an error saying it cannot be opened.
    EXPECT_FALSE(loadCursor(path).seq);
    EXPECT_NE(loadCursor(path).error.find("cannot be opened"), std::string::npos);
}

}  // namespace
}  // namespace kalvex::datalink
