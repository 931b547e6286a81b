// The uplink against the field's own ring server, in a network namespace of
// its own (the ctest command runs this program under `unshare --net`):
// records from a real ring pushed over DataLink, the server killed, stopped
// and started again, and what it holds read back by slinktool, byte for byte.
#include <gtest/gtest.h>
#include <libmseed.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datalink/cursor.h"
#include "ring/ring.h"
#include "serve/datalink_uplink.h"
#include "serve/uplink_target.h"
#include "tests/child_process.h"
#include "tests/mseed_writer.h"
#include "tests/net_test_support.h"
#include "tests/scratch_dir.h"

namespace kalvex::record {
namespace {

const std::string kPeers = KALVEX_PEERS_BIN;
constexpr int kDataLinkPort = 16000;
constexpr int kSeedLinkPort = 18000;

bool peersHere()
{
    return std::filesystem::exists(kPeers + "/ringserver") &&
           std::filesystem::exists(kPeers + "/slinktool");
}

using kalvex::testing::inOwnNamespace;
using kalvex::testing::portOpen;

// Runs the event loop until `done` or the deadline (a failure, not a figure).
template <typename F>
bool spinUntil(F done, int millis = 60'000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > millis) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

std::int64_t hostNow()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The server over its ring in `dir`; with `copies`, each record it takes is
// also appended to a miniSEED file a stream there (kept across restarts).
class RingServer {
public:
    explicit RingServer(std::string dir, std::string copies = {})
        : dir_(std::move(dir)), copies_(std::move(copies))
    {
    }
    bool start()
    {
        std::filesystem::create_directories(dir_);
        std::vector<std::string> args{kPeers + "/ringserver",
                                      "-Rd",
                                      dir_,
                                      "-Rs",
                                      "20M",
                                      "-DL",
                                      std::to_string(kDataLinkPort),
                                      "-SL",
                                      std::to_string(kSeedLinkPort),
                                      "-STDERR"};
        if (!copies_.empty()) {
            std::filesystem::create_directories(copies_);
            args.insert(args.end(), {"-MSWRITE", copies_ + "/%n.%s.%l.%c"});
        }
        process_ = std::make_unique<testing::ChildProcess>(args);
        return spinUntil([] { return portOpen(kDataLinkPort) && portOpen(kSeedLinkPort); }, 20'000);
    }
    void signal(int number) { process_->signal(number); }
    // SIGSTOP, and back once it has taken hold (it comes to a process a
    // little later, and a server still running answers meanwhile).
    bool hold()
    {
        process_->signal(SIGSTOP);
        const std::string stat = "/proc/" + std::to_string(process_->pid()) + "/stat";
        return spinUntil(
            [&] {
                std::ifstream in(stat);
                std::string text((std::istreambuf_iterator<char>(in)), {});
                const auto close = text.rfind(')');
                return close != std::string::npos && close + 2 < text.size() &&
                       text[close + 2] == 'T';
            },
            10'000);
    }
    void stop(int number)
    {
        process_->signal(number);
        process_->wait(20'000);
        process_.reset();
    }

private:
    std::string dir_;
    std::string copies_;
    std::unique_ptr<testing::ChildProcess> process_;
};

struct Trace {
    std::vector<std::vector<char>> records;
    std::size_t appended = 0;
};

// Appends one record to the ring under `id`, with the times libmseed reads
// from it.
void appendRecord(ring::Ring& ring, const ring::StreamId& id, const std::vector<char>& bytes)
{
    MSRecord* msr = nullptr;
    ASSERT_EQ(
        msr_parse(const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()), &msr, 512, 0, 0),
        MS_NOERROR);
    const std::int64_t start = msr->starttime;
    const std::int64_t end = msr_endtime(msr);
    msr_free(&msr);
    ASSERT_NE(
        ring.append(id, start, end,
                    std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
        0u);
}

// Appends the next n of the trace's records to the ring.
void appendRecords(ring::Ring& ring, Trace& trace, std::size_t n)
{
    for (std::size_t i = 0; i < n && trace.appended < trace.records.size(); ++i)
        appendRecord(ring, {"XX", "KALVX", "", "HHZ"}, trace.records[trace.appended++]);
}

std::vector<std::int32_t> noise(std::size_t n, std::uint32_t seed)
{
    std::vector<std::int32_t> counts(n);
    for (auto& c : counts)
        c = static_cast<std::int32_t>((seed = seed * 1664525u + 1013904223u) >> 12) - 524288;
    return counts;
}

// One channel of a station: its records, and how many are in the ring.
struct Channel {
    ring::StreamId id;
    std::vector<std::vector<char>> records;
    std::size_t appended = 0;
    std::string copyName() const
    {
        return id.network + "." + id.station + "." + id.location + "." + id.channel;
    }
};

// `records` of each, from the same time on: the streams of a recorder, or
// of two recorders writing into one ring at once.
std::vector<Channel> channels(const std::vector<ring::StreamId>& ids, std::size_t records)
{
    std::vector<Channel> out;
    std::uint32_t seed = 1;
    for (const auto& id : ids) {
        Channel c{id, {}, 0};
        // About 270 samples of this noise go in a record.
        c.records =
            testing::mseedRecords(id.station.c_str(), id.channel.c_str(), "2026-12-15T12:00:00",
                                  100.0, noise(records * 300, seed++), id.location.c_str());
        EXPECT_GE(c.records.size(), records);
        c.records.resize(std::min(c.records.size(), records));
        out.push_back(std::move(c));
    }
    return out;
}

// The next n records of each channel, one of each in turn, as the recorder
// interleaves its streams.
void appendInTurn(ring::Ring& ring, std::vector<Channel>& all, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        for (Channel& c : all)
            if (c.appended < c.records.size()) appendRecord(ring, c.id, c.records[c.appended++]);
}

// What the server took of a stream, record by record, in the order it took them.
std::vector<std::vector<char>> copies(const std::string& folder, const Channel& c)
{
    std::vector<std::vector<char>> out;
    std::ifstream in(folder + "/" + c.copyName(), std::ios::binary);
    std::vector<char> r(512);
    while (in.read(r.data(), 512)) out.push_back(r);
    return out;
}

// Empty when the server took each record of the channel that went into the
// ring once, in order; else what differs.
std::string eachOnce(const std::string& folder, const Channel& c)
{
    const auto got = copies(folder, c);
    const std::vector<std::vector<char>> want(
        c.records.begin(), c.records.begin() + static_cast<std::ptrdiff_t>(c.appended));
    if (got == want) return {};
    std::size_t same = 0;
    while (same < got.size() && same < want.size() && got[same] == want[same]) ++same;
    return c.copyName() + ": the server took " + std::to_string(got.size()) + " records of " +
           std::to_string(want.size()) + ", the first " + std::to_string(same) + " as sent";
}

std::string lines(const std::vector<std::string>& journal)
{
    std::string all;
    for (const auto& l : journal) all += l + "\n";
    return all;
}

std::size_t countOf(const std::vector<std::string>& journal, const std::string& text)
{
    return static_cast<std::size_t>(
        std::count_if(journal.begin(), journal.end(),
                      [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// The server's records of the station fetched by slinktool from a time
// before them all.
std::vector<std::vector<char>> fetched(const std::string& file)
{
    testing::ChildProcess slinktool({kPeers + "/slinktool", "-d", "-nt", "20", "-ts",
                                     "2020,01,01,00,00,00", "-o", file, "-S", "XX_KALVX",
                                     "127.0.0.1:" + std::to_string(kSeedLinkPort)});
    slinktool.wait(60'000);
    std::vector<std::vector<char>> out;
    std::ifstream in(file, std::ios::binary);
    std::vector<char> r(512);
    while (in.read(r.data(), 512)) out.push_back(r);
    return out;
}

TEST(UplinkRingServer, EveryRecordArrivesInOrderThroughLossesStallsAndARestart)
{
    if (!peersHere()) GTEST_SKIP() << "the field's peers are not built in " << kPeers;
    if (!inOwnNamespace()) GTEST_SKIP() << "runs only in a network namespace of its own";
    testing::ScratchDir dir;
    auto opened = ring::Ring::open(dir.path() + "/ring", "XX.KALVX.00.ring", 64 << 20);
    ASSERT_TRUE(opened.ring) << opened.error;
    ring::Ring& ring = *opened.ring;

    std::vector<std::int32_t> counts(400'000);
    std::uint32_t x = 1;
    for (auto& c : counts)
        c = static_cast<std::int32_t>((x = x * 1664525u + 1013904223u) >> 12) - 524288;
    Trace trace{testing::mseedRecords("KALVX", "HHZ", "2026-12-15T12:00:00", 100.0, counts)};
    ASSERT_GT(trace.records.size(), 1500u);

    RingServer server(dir.path() + "/server");
    ASSERT_TRUE(server.start());
    std::vector<std::string> journal;
    const UplinkStation station{"XX", "KALVX", "", ""};
    UplinkTimes quick;
    quick.firstDelayMs = 100;
    quick.longestDelayMs = 400;
    auto uplink = std::make_unique<DatalinkUplink>(
        ring, UplinkTarget{"127.0.0.1", kDataLinkPort}, dir.path(), station,
        [&journal](const std::string& line) { journal.push_back(line); }, hostNow, quick);
    const auto said = [&journal](const std::string& text) {
        for (const auto& line : journal)
            if (line.find(text) != std::string::npos) return true;
        return false;
    };

    appendRecords(ring, trace, 300);
    uplink->start();
    const std::string cursorPath = uplink->cursorPath();
    EXPECT_EQ(cursorPath, dir.path() + "/XX.KALVX..uplink-127.0.0.1-16000.cursor");
    ASSERT_TRUE(spinUntil([&] { return uplink->cursor() == 300; })) << uplink->cursor();

    // Stopped mid-stream (SIGTERM: it keeps its ring; SIGKILL loses what it
    // held), records keep coming, the server comes back over its ring.
    appendRecords(ring, trace, 50);
    uplink->recordsAppended();
    server.stop(SIGTERM);
    appendRecords(ring, trace, 200);
    uplink->recordsAppended();
    ASSERT_TRUE(spinUntil([&] { return said(" lost: "); }));
    EXPECT_FALSE(uplink->figures().up);
    EXPECT_GE(uplink->figures().behindRecords, 200u);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(spinUntil([&] { return uplink->cursor() == 550; })) << uplink->cursor();
    EXPECT_TRUE(said(" back: DataLink v1.1 (RingServer/")) << [&] {
        std::string all;
        for (auto& l : journal) all += l + "\n";
        return all;
    }();

    // A stopped server takes nothing; the ring takes every record meanwhile
    // and what waits for the socket stays within the window.
    server.signal(SIGSTOP);
    for (int i = 0; i < 20; ++i) {
        appendRecords(ring, trace, 20);
        uplink->recordsAppended();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(ring.next(), 951u);
    EXPECT_LE(uplink->figures().behindRecords, 400u);
    server.signal(SIGCONT);
    ASSERT_TRUE(spinUntil([&] { return uplink->cursor() == 950; })) << uplink->cursor();

    // The recorder restarts: its cursor goes on, nothing sent twice.
    uplink->finish();
    uplink.reset();
    appendRecords(ring, trace, 30);
    uplink = std::make_unique<DatalinkUplink>(
        ring, UplinkTarget{"127.0.0.1", kDataLinkPort}, dir.path(), station,
        [&journal](const std::string& line) { journal.push_back(line); }, hostNow, quick);
    uplink->start();
    EXPECT_TRUE(said("30 records in the ring to send, from 951"));
    ASSERT_TRUE(spinUntil([&] { return uplink->cursor() == 980; })) << uplink->cursor();
    uplink->finish();

    // The recorder killed before its cursor was kept: the server holds 30
    // records the cursor file does not know of. They are not sent twice.
    appendRecords(ring, trace, 30);
    uplink = std::make_unique<DatalinkUplink>(
        ring, UplinkTarget{"127.0.0.1", kDataLinkPort}, dir.path(), station,
        [&journal](const std::string& line) { journal.push_back(line); }, hostNow, quick);
    uplink->start();
    ASSERT_TRUE(spinUntil([&] { return uplink->cursor() == 1010; })) << uplink->cursor();
    uplink.reset();
    std::string error;
    ASSERT_TRUE(datalink::storeCursor(cursorPath, 980, error)) << error;
    uplink = std::make_unique<DatalinkUplink>(
        ring, UplinkTarget{"127.0.0.1", kDataLinkPort}, dir.path(), station,
        [&journal](const std::string& line) { journal.push_back(line); }, hostNow, quick);
    uplink->start();
    ASSERT_TRUE(spinUntil([&] { return uplink->cursor() == 1010; })) << uplink->cursor();
    EXPECT_TRUE(said("the server already holds 30 records after the last it acknowledged here"));
    uplink->finish();

    // The server cleanly restarted keeps its ring and holds every record once,
    // in order: packets 1..1010 of the one stream by its own count, and the
    // bytes as slinktool fetches them (its fetch from a time begins after the
    // ring's first packet, so that one is known by the count alone).
    server.stop(SIGTERM);
    ASSERT_TRUE(server.start());
    testing::ChildProcess info(
        {kPeers + "/daliclient", "-i", "STREAMS", "127.0.0.1:" + std::to_string(kDataLinkPort)});
    info.wait(20'000);
    const std::string status = info.outText();
    EXPECT_NE(status.find("TotalStreams=\"1\""), std::string::npos) << status;
    EXPECT_NE(status.find("EarliestPacketID=\"1\""), std::string::npos) << status;
    EXPECT_NE(status.find("LatestPacketID=\"1010\""), std::string::npos) << status;
    const auto held = fetched(dir.path() + "/fetched.mseed");
    ASSERT_EQ(held.size(), 1009u);
    for (std::size_t i = 0; i < held.size(); ++i)
        ASSERT_EQ(held[i], trace.records[i + 1]) << "record " << i + 2;
    server.stop(SIGTERM);
}

// Whether the server lists a connection whose client ID begins with `id`
// (daliclient's INFO CONNECTIONS, as an operator would ask).
bool serverLists(const std::string& id)
{
    testing::ChildProcess info({kPeers + "/daliclient", "-i", "CONNECTIONS",
                                "127.0.0.1:" + std::to_string(kDataLinkPort)});
    info.wait(20'000);
    return info.outText().find("ClientID=\"" + id) != std::string::npos;
}

// Two stations write into one ring at once. The uplink of one sends only
// its own streams (or those its patterns name), names its station to the
// server, and across the server's clean restarts over its ring and its own
// restart no record goes twice and none is missing: the server's copy of
// each stream is the stream's records, byte for byte, once each.
TEST(UplinkRingServer, OnlyItsOwnStreamsGoAndNoneTwiceAcrossRestarts)
{
    if (!peersHere()) GTEST_SKIP() << "the field's peers are not built in " << kPeers;
    if (!inOwnNamespace()) GTEST_SKIP() << "runs only in a network namespace of its own";
    struct Case {
        const char* name;
        std::string streams;
        bool otherSent;
    } cases[] = {
        {"its own codes", "", false},
        {"patterns naming the other station's one channel too", "XX_HILL1_00_*,XX_KALVX_00_HHZ",
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testing::ScratchDir dir;
        auto opened = ring::Ring::open(dir.path() + "/ring", "XX.HILL1.00.ring", 64 << 20);
        ASSERT_TRUE(opened.ring) << opened.error;
        ring::Ring& ring = *opened.ring;
        auto all = channels({{"XX", "KALVX", "00", "HHZ"},
                             {"XX", "HILL1", "00", "HHZ"},
                             {"XX", "HILL1", "00", "HHN"},
                             {"XX", "HILL1", "00", "HHE"}},
                            200);
        const std::string copied = dir.path() + "/copies";
        RingServer server(dir.path() + "/server", copied);
        ASSERT_TRUE(server.start());
        std::vector<std::string> journal;
        UplinkTimes quick;
        quick.firstDelayMs = 100;
        quick.longestDelayMs = 400;
        const auto makeUplink = [&] {
            return std::make_unique<DatalinkUplink>(
                ring, UplinkTarget{"127.0.0.1", kDataLinkPort}, dir.path(),
                UplinkStation{"XX", "HILL1", "00", k.streams},
                [&journal](const std::string& line) { journal.push_back(line); }, hostNow, quick);
        };
        const auto caughtUp = [&](DatalinkUplink& u) {
            return spinUntil([&] {
                return u.cursor() + 1 == ring.next() && u.figures().behindRecords == 0 &&
                       u.connected();
            });
        };

        appendInTurn(ring, all, 80);
        auto uplink = makeUplink();
        uplink->start();
        ASSERT_TRUE(caughtUp(*uplink)) << uplink->cursor() << "\n" << lines(journal);
        EXPECT_TRUE(serverLists("kalvex_record:XX.HILL1.00:" + std::to_string(::getpid()) + ":"));

        // The server stopped cleanly (its ring kept) while records come.
        server.stop(SIGTERM);
        appendInTurn(ring, all, 40);
        uplink->recordsAppended();
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(caughtUp(*uplink)) << uplink->cursor() << "\n" << lines(journal);

        // Both stopped, records meanwhile, both started again.
        uplink->finish();
        uplink.reset();
        server.stop(SIGTERM);
        appendInTurn(ring, all, 40);
        ASSERT_TRUE(server.start());
        uplink = makeUplink();
        uplink->start();
        ASSERT_TRUE(caughtUp(*uplink)) << uplink->cursor() << "\n" << lines(journal);

        // Once more the server, with records in flight as it goes.
        appendInTurn(ring, all, 40);
        uplink->recordsAppended();
        server.stop(SIGTERM);
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(caughtUp(*uplink)) << uplink->cursor() << "\n" << lines(journal);
        uplink->finish();
        server.stop(SIGTERM);

        for (const Channel& c : all) {
            if (c.id.station == "KALVX" && !k.otherSent) {
                EXPECT_TRUE(copies(copied, c).empty()) << c.copyName() << " was sent";
                continue;
            }
            EXPECT_EQ(eachOnce(copied, c), "") << lines(journal);
        }
        EXPECT_EQ(countOf(journal, "no longer holds"), 0u) << lines(journal);
        EXPECT_EQ(countOf(journal, "refused"), 0u) << lines(journal);
    }
}

// Whatever state the cursor file is in when the recorder starts (none,
// damaged, past the ring, behind it, further behind than the server's
// newest packets can be looked for, kept under the server's other spelling
// or under the name cursors had before), the server is asked what it holds
// and gets only what it lacks: each record once, none missing.
TEST(UplinkRingServer, ACursorNotTrustedSendsOnlyWhatTheServerLacks)
{
    if (!peersHere()) GTEST_SKIP() << "the field's peers are not built in " << kPeers;
    if (!inOwnNamespace()) GTEST_SKIP() << "runs only in a network namespace of its own";
    const std::string legacyName = "uplink-127.0.0.1-" + std::to_string(kDataLinkPort) + ".cursor";
    enum class State {
        Missing,
        Damaged,
        Ahead,
        FarBehind,
        BehindOldest,
        Localhost,
        Legacy,
        LegacyNotOurs
    };
    struct Case {
        const char* name;
        State state;
        std::size_t records;  // a stream, before the restart
        std::uint64_t ringBytes;
        const char* said;  // at the restart
    } cases[] = {
        {"missing", State::Missing, 200, 64 << 20, "no cursor yet"},
        {"damaged", State::Damaged, 200, 64 << 20, "not a cursor the uplink wrote"},
        {"past the ring's end", State::Ahead, 200, 64 << 20, "is past the ring's end"},
        {"further behind than can be checked", State::FarBehind, 1500, 64 << 20,
         "more than can be checked one by one"},
        {"behind the ring's oldest record", State::BehindOldest, 800, 1 << 20,
         "is behind the ring's oldest record"},
        {"the server's other spelling", State::Localhost, 200, 64 << 20,
         "records in the ring to send, from"},
        {"under the name it had before", State::Legacy, 200, 64 << 20, "took over the cursor"},
        {"another ring's, under the name it had before", State::LegacyNotOurs, 200, 64 << 20,
         "no cursor yet"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testing::ScratchDir dir;
        auto opened = ring::Ring::open(dir.path() + "/ring", "XX.HILL1.00.ring", k.ringBytes);
        ASSERT_TRUE(opened.ring) << opened.error;
        ring::Ring& ring = *opened.ring;
        auto all = channels({{"XX", "HILL1", "00", "HHZ"},
                             {"XX", "HILL1", "00", "HHN"},
                             {"XX", "HILL1", "00", "HHE"}},
                            k.records + 50);
        const std::string copied = dir.path() + "/copies";
        RingServer server(dir.path() + "/server", copied);
        ASSERT_TRUE(server.start());
        std::vector<std::string> journal;
        const auto makeUplink = [&](const std::string& host) {
            return std::make_unique<DatalinkUplink>(
                ring, UplinkTarget{host, kDataLinkPort}, dir.path(),
                UplinkStation{"XX", "HILL1", "00", ""},
                [&journal](const std::string& line) { journal.push_back(line); }, hostNow);
        };
        const auto caughtUp = [&](DatalinkUplink& u) {
            return spinUntil([&] {
                return u.cursor() + 1 == ring.next() && u.figures().behindRecords == 0 &&
                       u.connected();
            });
        };

        // Everything sent, in pieces the ring holds while they wait.
        auto uplink = makeUplink("127.0.0.1");
        uplink->start();
        while (all[0].appended < k.records) {
            appendInTurn(ring, all, std::min<std::size_t>(100, k.records - all[0].appended));
            uplink->recordsAppended();
            ASSERT_TRUE(caughtUp(*uplink)) << uplink->cursor() << "\n" << lines(journal);
        }
        uplink->finish();
        const std::string path = uplink->cursorPath();
        uplink.reset();
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        if (k.state == State::BehindOldest) {
            ASSERT_GT(ring.oldest(), 100u);
        }
        std::string error;
        switch (k.state) {
            case State::Missing:
                std::filesystem::remove(path);
                break;
            case State::Damaged:
                std::ofstream(path, std::ios::trunc) << "acknowledged 4x7\n";
                break;
            case State::Ahead:
                ASSERT_TRUE(datalink::storeCursor(path, ring.next() + 100'000, error)) << error;
                break;
            case State::FarBehind:
            case State::BehindOldest:
                ASSERT_TRUE(datalink::storeCursor(path, 10, error)) << error;
                break;
            case State::Localhost:
                break;
            case State::Legacy:
                std::filesystem::rename(path, dir.path() + "/" + legacyName);
                break;
            case State::LegacyNotOurs:
                std::filesystem::remove(path);
                ASSERT_TRUE(datalink::storeCursor(dir.path() + "/" + legacyName,
                                                  ring.next() + 100'000, error))
                    << error;
                break;
        }
        appendInTurn(ring, all, 50);
        journal.clear();
        uplink = makeUplink(k.state == State::Localhost ? "localhost" : "127.0.0.1");
        uplink->start();
        ASSERT_TRUE(caughtUp(*uplink)) << uplink->cursor() << "\n" << lines(journal);
        EXPECT_EQ(uplink->cursorPath(), path);
        uplink->finish();
        server.stop(SIGTERM);

        EXPECT_EQ(countOf(journal, k.said), 1u) << lines(journal);
        if (std::getenv("KALVEX_SHOW_JOURNAL")) std::cout << lines(journal);
        for (const Channel& c : all) EXPECT_EQ(eachOnce(copied, c), "") << lines(journal);
        EXPECT_EQ(std::filesystem::exists(dir.path() + "/" + legacyName),
                  k.state == State::LegacyNotOurs);
        std::size_t cursors = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            cursors += entry.path().string().ends_with(".cursor");
        EXPECT_EQ(cursors, k.state == State::LegacyNotOurs ? 2u : 1u);
    }
}

// A recorder killed after its ring's last sync: the ring skips the numbers
// it may have handed out. The uplink passes over the run in one line,
// counts it as what it is (no record refused, none lost) and sends every
// record once.
TEST(UplinkRingServer, NumbersSkippedAfterACrashAreOneLine)
{
    if (!peersHere()) GTEST_SKIP() << "the field's peers are not built in " << kPeers;
    if (!inOwnNamespace()) GTEST_SKIP() << "runs only in a network namespace of its own";
    testing::ScratchDir dir;
    const std::string ringDir = dir.path() + "/ring";
    auto all = channels(
        {{"XX", "HILL1", "00", "HHZ"}, {"XX", "HILL1", "00", "HHN"}, {"XX", "HILL1", "00", "HHE"}},
        150);
    // The crash: a process of its own appends, syncs, appends more and ends
    // without closing the ring.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto crashing = ring::Ring::open(ringDir, "XX.HILL1.00.ring", 8 << 20);
        if (!crashing.ring) ::_exit(2);
        appendInTurn(*crashing.ring, all, 60);
        crashing.ring->sync();
        appendInTurn(*crashing.ring, all, 40);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (Channel& c : all) c.appended = 100;

    auto opened = ring::Ring::open(ringDir, "XX.HILL1.00.ring", 8 << 20);
    ASSERT_TRUE(opened.ring) << opened.error;
    ring::Ring& ring = *opened.ring;
    const std::uint64_t afterRun = ring.next();
    appendInTurn(ring, all, 50);
    const std::string copied = dir.path() + "/copies";
    RingServer server(dir.path() + "/server", copied);
    ASSERT_TRUE(server.start());
    std::vector<std::string> journal;
    DatalinkUplink uplink(
        ring, UplinkTarget{"127.0.0.1", kDataLinkPort}, dir.path(),
        UplinkStation{"XX", "HILL1", "00", ""},
        [&journal](const std::string& line) { journal.push_back(line); }, hostNow);
    uplink.start();
    ASSERT_TRUE(spinUntil([&] {
        return uplink.cursor() + 1 == ring.next() && uplink.figures().behindRecords == 0;
    })) << lines(journal);
    uplink.finish();
    server.stop(SIGTERM);

    for (const Channel& c : all) EXPECT_EQ(eachOnce(copied, c), "") << lines(journal);
    ASSERT_GT(afterRun, 301u) << "the ring skipped no number";
    EXPECT_EQ(countOf(journal, "hold no record in the ring"), 1u) << lines(journal);
    EXPECT_EQ(countOf(journal, "numbers 301 to " + std::to_string(afterRun - 1) +
                                   " hold no record in the ring (skipped after a crash"),
              1u)
        << lines(journal);
    EXPECT_EQ(countOf(journal, std::to_string(afterRun - 301) +
                                   " ring numbers without a record passed over"),
              1u)
        << lines(journal);
    EXPECT_EQ(countOf(journal, "refused"), 0u) << lines(journal);
    EXPECT_EQ(uplink.figures().refused, 0u);
}

// The recorder stops while the server holds records in flight and then goes
// away: the loss is told, and no new try is promised, since none comes.
TEST(UplinkRingServer, AServerLostAtTheStopIsNotTriedAgain)
{
    if (!peersHere()) GTEST_SKIP() << "the field's peers are not built in " << kPeers;
    if (!inOwnNamespace()) GTEST_SKIP() << "runs only in a network namespace of its own";
    testing::ScratchDir dir;
    auto opened = ring::Ring::open(dir.path() + "/ring", "XX.HILL1.00.ring", 8 << 20);
    ASSERT_TRUE(opened.ring) << opened.error;
    auto all = channels({{"XX", "HILL1", "00", "HHZ"}}, 100);
    RingServer server(dir.path() + "/server");
    ASSERT_TRUE(server.start());
    std::vector<std::string> journal;
    DatalinkUplink uplink(
        *opened.ring, UplinkTarget{"127.0.0.1", kDataLinkPort}, dir.path(),
        UplinkStation{"XX", "HILL1", "00", ""},
        [&journal](const std::string& line) { journal.push_back(line); }, hostNow);
    uplink.start();
    appendInTurn(*opened.ring, all, 20);
    ASSERT_TRUE(spinUntil([&] { return uplink.cursor() == 20; })) << lines(journal);
    ASSERT_TRUE(server.hold());
    appendInTurn(*opened.ring, all, 20);
    uplink.recordsAppended();
    spinUntil([] { return false; }, 200);
    std::thread killer([&server] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        server.signal(SIGKILL);
    });
    journal.clear();
    uplink.finish(5000);
    killer.join();
    server.stop(SIGKILL);
    EXPECT_EQ(countOf(journal, " lost: "), 1u) << lines(journal);
    EXPECT_EQ(countOf(journal, "trying again"), 0u) << lines(journal);
    EXPECT_EQ(countOf(journal, "20 not yet sent"), 1u) << lines(journal);
}

// A DataLink server of its own that takes every WRITE but will not answer
// the question of what it holds: it refuses it, or drops the connection.
class MuteServer {
public:
    enum class AtInfo { Refuse, Close };
    explicit MuteServer(AtInfo mode) : mode_(mode)
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                ++connections;
                QObject::connect(s, &QTcpSocket::readyRead, [this, s] { serve(s); });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    int port() const { return server_.serverPort(); }
    int connections = 0, questions = 0, writes = 0;

private:
    void reply(QTcpSocket* s, const std::string& header, const std::string& data = {})
    {
        s->write(("DL" + std::string(1, static_cast<char>(header.size())) + header + data).c_str(),
                 static_cast<qint64>(3 + header.size() + data.size()));
    }
    void serve(QTcpSocket* s)
    {
        std::string& in = buffers_[s];
        in += s->readAll().toStdString();
        while (in.size() >= 3 && in.size() >= 3u + static_cast<unsigned char>(in[2])) {
            const std::string header = in.substr(3, static_cast<unsigned char>(in[2]));
            std::size_t data = 0;
            if (header.starts_with("WRITE ") || header.starts_with("INFO "))
                data = std::stoul(header.substr(header.rfind(' ') + 1));
            if (in.size() < 3 + header.size() + data) return;
            in.erase(0, 3 + header.size() + data);
            if (header.starts_with("ID ")) {
                reply(s, "ID DataLink v1.1 (Mute) :: DLPROTO:1.1 PACKETSIZE:512 WRITE");
            } else if (header.starts_with("INFO ")) {
                ++questions;
                if (mode_ == AtInfo::Refuse) reply(s, "ERROR 0 9", "no thanks");
                s->disconnectFromHost();
                return;
            } else if (header.starts_with("WRITE ")) {
                reply(s, "OK " + std::to_string(++writes) + " 0");
            }
        }
    }
    AtInfo mode_;
    QTcpServer server_;
    std::map<QTcpSocket*, std::string> buffers_;
};

// A server that refuses the question is not asked again, one that drops the
// connection at it is not asked on the next one; either way every record
// goes on, from the cursor (with none, the whole ring).
TEST(UplinkMuteServer, AServerThatWillNotSayWhatItHoldsStillGetsEveryRecord)
{
    for (const auto mode : {MuteServer::AtInfo::Refuse, MuteServer::AtInfo::Close}) {
        SCOPED_TRACE(mode == MuteServer::AtInfo::Refuse ? "refused" : "dropped");
        testing::ScratchDir dir;
        auto opened = ring::Ring::open(dir.path() + "/ring", "XX.KALVX.00.ring", 8 << 20);
        ASSERT_TRUE(opened.ring) << opened.error;
        std::vector<std::int32_t> counts(40'000, 7);
        Trace trace{testing::mseedRecords("KALVX", "HHZ", "2026-12-15T12:00:00", 100.0, counts)};
        MuteServer server(mode);
        std::vector<std::string> journal;
        UplinkTimes quick;
        quick.firstDelayMs = 50;
        quick.longestDelayMs = 100;
        const auto makeUplink = [&] {
            return std::make_unique<DatalinkUplink>(
                *opened.ring, UplinkTarget{"127.0.0.1", server.port()}, dir.path(),
                UplinkStation{"XX", "KALVX", "", ""},
                [&journal](const std::string& line) { journal.push_back(line); }, hostNow, quick);
        };
        // No cursor yet: asked once, then on without the question.
        appendRecords(*opened.ring, trace, 20);
        auto uplink = makeUplink();
        uplink->start();
        ASSERT_TRUE(spinUntil([&] { return uplink->cursor() == 20; })) << uplink->cursor();
        EXPECT_EQ(server.questions, 1);
        EXPECT_EQ(server.connections, 2);
        uplink->finish();
        // Started again on its cursor: the same.
        appendRecords(*opened.ring, trace, 20);
        uplink = makeUplink();
        uplink->start();
        ASSERT_TRUE(spinUntil([&] { return uplink->cursor() == 40; })) << uplink->cursor();
        EXPECT_EQ(server.questions, 2);
        EXPECT_EQ(server.connections, 4);
        EXPECT_EQ(server.writes, 40);
        bool told = false;
        for (const auto& line : journal)
            told |=
                line.find("the server does not say what it holds (no thanks)") != std::string::npos;
        EXPECT_EQ(told, mode == MuteServer::AtInfo::Refuse);
        uplink->finish();
    }
}

}  // namespace
}  // namespace kalvex::record

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
