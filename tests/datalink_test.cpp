// The DataLink uplink without a socket: the bytes the field's ring server
// expects, its replies fed whole and byte by byte, what goes next after an
// outage, and the cursor file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "datalink/client.h"
#include "datalink/cursor.h"
#include "datalink/sender.h"
#include "tests/scratch_dir.h"

namespace kalvex::datalink {
namespace {

const char* const kServerId =
    "ID DataLink v1.1 (RingServer/4.5.3) :: DLPROTO:1.1 PACKETSIZE:512 WRITE";

std::string frame(const std::string& header, const std::string& data = {})
{
    return std::string("DL") + static_cast<char>(header.size()) + header + data;
}

std::string ok(int pktid)
{
    return frame("OK " + std::to_string(pktid) + " 0");
}
std::string error(const std::string& text)
{
    return frame("ERROR 1 " + std::to_string(text.size()), text);
}

std::vector<std::uint8_t> recordBytes(std::uint64_t seq)
{
    std::vector<std::uint8_t> b(512, 0);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seq * 7 + i);
    return b;
}

class MemorySource : public Source {
public:
    std::uint64_t first = 1, end = 1;
    std::map<std::uint64_t, bool> unreadable;
    void add(std::uint64_t n) { end += n; }
    void dropOldest(std::uint64_t n) { first += n; }

    std::uint64_t oldest() const override { return first; }
    std::uint64_t next() const override { return end; }
    std::optional<HeldRecord> read(std::uint64_t seq) const override
    {
        if (seq < first || seq >= end || unreadable.count(seq)) return std::nullopt;
        HeldRecord h;
        h.bytes = recordBytes(seq);
        h.record = {0, startOf(seq), startOf(seq) + 990'000, "XX", "KALVX", "00", "HHZ", {}};
        return h;
    }
    static std::int64_t startOf(std::uint64_t seq)
    {
        return 1'700'000'000'000'000 + static_cast<std::int64_t>(seq) * 1'000'000;
    }
};

struct Events {
    std::vector<std::uint64_t> acked, refused;
    std::vector<std::string> failures;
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
            }
    }
};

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
    EXPECT_EQ(c.takeOutput(), frame("ID kalvex_record:kalvex:42:x86_64"));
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
    c.write({3, 1'700'000'000'123'456, 1'700'000'001'113'456, "XX", "KALVX", "", "HHZ", bytes});
    EXPECT_EQ(c.takeOutput(),
              frame("WRITE XX_KALVX__HHZ/MSEED 1700000000123456 1700000001113456 A 512",
                    std::string(bytes.begin(), bytes.end())));
    EXPECT_EQ(c.inFlight(), 1u);
    EXPECT_EQ(c.oldestInFlight(), 3u);
}

TEST(DatalinkClient, WindowBoundsWhatIsInFlightAndAcksComeInOrder)
{
    Client c = readyClient(3);
    const auto bytes = recordBytes(1);
    for (std::uint64_t s = 10; c.canWrite(); ++s)
        c.write({s, 0, 0, "XX", "KALVX", "00", "HHZ", bytes});
    EXPECT_EQ(c.inFlight(), 3u);
    c.write({99, 0, 0, "XX", "KALVX", "00", "HHZ", bytes});  // refused by the window
    EXPECT_EQ(c.inFlight(), 3u);
    // Two acknowledgements, fed a byte at a time with a message on one.
    const std::string replies = frame("OK 501 5", "hello") + ok(502);
    Events e;
    for (const char ch : replies) e.add(c.receive(std::string(1, ch)));
    EXPECT_EQ(e.acked, (std::vector<std::uint64_t>{10, 11}));
    EXPECT_TRUE(e.failures.empty());
    EXPECT_TRUE(c.canWrite());
    EXPECT_EQ(c.oldestInFlight(), 12u);
}

TEST(DatalinkClient, ErrorRefusesTheOldestInFlightAndEndsTheConnection)
{
    Client c = readyClient();
    const auto bytes = recordBytes(1);
    for (std::uint64_t s = 1; s <= 3; ++s) c.write({s, 0, 0, "XX", "KALVX", "00", "HHZ", bytes});
    Events e;
    e.add(c.receive(ok(1) + error("Error adding packet to ring\0") + ok(2)));
    EXPECT_EQ(e.acked, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(e.refused, (std::vector<std::uint64_t>{2}));
    EXPECT_TRUE(c.failed());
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

// Runs the sender against a server that acknowledges everything it sends.
std::vector<std::uint64_t> sendAll(Sender& sender, Client& c)
{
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
        for (std::uint64_t s = k.firstSent; k.firstSent && s < 11; ++s) expected.push_back(s);
        EXPECT_EQ(sent, expected);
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
    EXPECT_EQ(sender.fill(c, 3), 3u);
    EXPECT_EQ(c.inFlight(), 3u);
    EXPECT_EQ(sender.fill(c, 0), 0u);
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
    sender.acknowledged(e.acked.at(0));
    // The connection drops with 2, 3, 4 unacknowledged.
    c.start();
    c.receive(frame(kServerId));
    sender.restart();
    EXPECT_EQ(sendAll(sender, c), (std::vector<std::uint64_t>{2, 3, 4, 5, 6}));
}

TEST(DatalinkSender, AnOutageLongerThanTheRingIsCountedAndSkipped)
{
    MemorySource src;
    src.add(100);
    src.dropOldest(40);  // 1..40 gone while the server was away
    Sender sender(src, 25);
    Client c = readyClient(8);
    EXPECT_EQ(sender.behindRecords(), 60u);
    const auto sent = sendAll(sender, c);
    EXPECT_EQ(sent.front(), 41u);
    EXPECT_EQ(sent.size(), 60u);
    EXPECT_EQ(sender.figures().notSent, 15u);
    const auto notes = sender.takeNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0],
              "15 records left the ring before they could be sent (the archive has them); going "
              "on from the oldest held, 41");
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
    const auto sent = sendAll(sender, c);
    EXPECT_EQ(sent.front(), 11u);
    EXPECT_EQ(sent.back(), 40u);
    EXPECT_EQ(sender.figures().notSent, 10u);
    EXPECT_EQ(sender.cursor(), 40u);
}

TEST(DatalinkSender, UnreadableRecordsAreSkippedAndTheCursorPassesThem)
{
    MemorySource src;
    src.add(6);
    src.unreadable = {{1, true}, {4, true}, {6, true}};
    Sender sender(src, 0);
    Client c = readyClient(1);
    EXPECT_EQ(sendAll(sender, c), (std::vector<std::uint64_t>{2, 3, 5}));
    EXPECT_EQ(sender.figures().unreadable, 3u);
    EXPECT_EQ(sender.cursor(), 6u);
    EXPECT_EQ(sender.takeNotes().size(), 3u);
}

TEST(DatalinkSender, ARefusedRecordIsPassedAndTheRestGoAfterIt)
{
    MemorySource src;
    src.add(5);
    Sender sender(src, 0);
    Client c = readyClient(5);
    sender.fill(c);
    Events e;
    e.add(c.receive(ok(1) + error("bad record")));
    sender.acknowledged(e.acked.at(0));
    sender.refused(e.refused.at(0));
    EXPECT_EQ(sender.cursor(), 2u);
    c.start();
    c.receive(frame(kServerId));
    sender.restart();
    EXPECT_EQ(sendAll(sender, c), (std::vector<std::uint64_t>{3, 4, 5}));
    EXPECT_EQ(sender.figures().refused, 1u);
}

TEST(DatalinkSender, ACursorPastTheRingMeansANewRing)
{
    MemorySource src;
    src.add(3);
    Sender sender(src, 500);
    const auto notes = sender.takeNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0],
              "the ring ends at 3, before the last record sent (500): a new ring; sending it from "
              "its oldest record");
    Client c = readyClient();
    EXPECT_EQ(sendAll(sender, c), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(DatalinkSender, BehindInRecordsAndSeconds)
{
    MemorySource src;
    src.add(10);  // record s spans startOf(s) .. startOf(s) + 0.99 s
    Sender sender(src, 7);
    EXPECT_EQ(sender.behindRecords(), 3u);
    EXPECT_EQ(sender.behindMicros(), 2'990'000);  // 8's start to 10's end
    src.unreadable = {{8, true}, {10, true}};
    EXPECT_EQ(sender.behindMicros(), 990'000);  // only 9 to read
    Sender caughtUp(src, 10);
    EXPECT_EQ(caughtUp.behindRecords(), 0u);
    EXPECT_EQ(caughtUp.behindMicros(), 0);
}

TEST(DatalinkCursor, StoredAndReadBackAtomically)
{
    testing::ScratchDir dir;
    const std::string path = dir.path() + "/uplink.cursor";
    EXPECT_FALSE(loadCursor(path).seq);
    EXPECT_TRUE(loadCursor(path).error.empty());
    std::string err;
    for (const std::uint64_t seq : {0ull, 17ull, 18446744073709551615ull}) {
        ASSERT_TRUE(storeCursor(path, seq, err)) << err;
        EXPECT_EQ(loadCursor(path).seq, seq);
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    EXPECT_FALSE(storeCursor(dir.path() + "/missing/uplink.cursor", 1, err));
    EXPECT_NE(err.find("/missing/uplink.cursor.new: cannot be made"), std::string::npos) << err;
}

TEST(DatalinkCursor, AFileItDidNotWriteIsNotTrusted)
{
    testing::ScratchDir dir;
    const std::string path = dir.path() + "/uplink.cursor";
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
    EXPECT_FALSE(loadCursor(path).seq);
    EXPECT_NE(loadCursor(path).error.find("cannot be opened"), std::string::npos);
}

}  // namespace
}  // namespace kalvex::datalink
