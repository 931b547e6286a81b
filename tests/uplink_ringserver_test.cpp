// The uplink against the field's own ring server, in a network namespace of
// its own (the ctest command runs this program under `unshare --net`):
// records from a real ring pushed over DataLink, the server killed, stopped
// and started again, and what it holds read back by slinktool, byte for byte.
#include <gtest/gtest.h>
#include <libmseed.h>
#include <signal.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datalink/cursor.h"
#include "record/datalink_uplink.h"
#include "ring/ring.h"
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

class RingServer {
public:
    explicit RingServer(std::string dir) : dir_(std::move(dir)) {}
    bool start()
    {
        std::filesystem::create_directories(dir_);
        process_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
            kPeers + "/ringserver", "-Rd", dir_, "-Rs", "20M", "-DL", std::to_string(kDataLinkPort),
            "-SL", std::to_string(kSeedLinkPort), "-STDERR"});
        return spinUntil([] { return portOpen(kDataLinkPort) && portOpen(kSeedLinkPort); }, 20'000);
    }
    void signal(int number) { process_->signal(number); }
    void stop(int number)
    {
        process_->signal(number);
        process_->wait(20'000);
        process_.reset();
    }

private:
    std::string dir_;
    std::unique_ptr<testing::ChildProcess> process_;
};

struct Trace {
    std::vector<std::vector<char>> records;
    std::size_t appended = 0;
};

// Appends the next n of the trace's records to the ring, with the times
// libmseed reads from each.
void appendRecords(ring::Ring& ring, Trace& trace, std::size_t n)
{
    for (std::size_t i = 0; i < n && trace.appended < trace.records.size(); ++i) {
        auto& bytes = trace.records[trace.appended++];
        MSRecord* msr = nullptr;
        ASSERT_EQ(msr_parse(bytes.data(), static_cast<int>(bytes.size()), &msr, 512, 0, 0),
                  MS_NOERROR);
        const std::int64_t start = msr->starttime;
        const std::int64_t end = msr_endtime(msr);
        msr_free(&msr);
        ASSERT_NE(ring.append(
                      {"XX", "KALVX", "", "HHZ"}, start, end,
                      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
                  0u);
    }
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
    const std::string cursorPath = dir.path() + "/uplink.cursor";
    UplinkTimes quick;
    quick.firstDelayMs = 100;
    quick.longestDelayMs = 400;
    auto uplink = std::make_unique<DatalinkUplink>(
        ring, UplinkTarget{"127.0.0.1", kDataLinkPort}, cursorPath,
        [&journal](const std::string& line) { journal.push_back(line); }, hostNow, quick);
    const auto said = [&journal](const std::string& text) {
        for (const auto& line : journal)
            if (line.find(text) != std::string::npos) return true;
        return false;
    };

    appendRecords(ring, trace, 300);
    uplink->start();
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
        ring, UplinkTarget{"127.0.0.1", kDataLinkPort}, cursorPath,
        [&journal](const std::string& line) { journal.push_back(line); }, hostNow, quick);
    uplink->start();
    EXPECT_TRUE(said("30 records in the ring to send, from 951"));
    ASSERT_TRUE(spinUntil([&] { return uplink->cursor() == 980; })) << uplink->cursor();
    uplink->finish();

    // The recorder killed before its cursor was kept: the server holds 30
    // records the cursor file does not know of. They are not sent twice.
    appendRecords(ring, trace, 30);
    uplink = std::make_unique<DatalinkUplink>(
        ring, UplinkTarget{"127.0.0.1", kDataLinkPort}, cursorPath,
        [&journal](const std::string& line) { journal.push_back(line); }, hostNow, quick);
    uplink->start();
    ASSERT_TRUE(spinUntil([&] { return uplink->cursor() == 1010; })) << uplink->cursor();
    uplink.reset();
    std::string error;
    ASSERT_TRUE(datalink::storeCursor(cursorPath, 980, error)) << error;
    uplink = std::make_unique<DatalinkUplink>(
        ring, UplinkTarget{"127.0.0.1", kDataLinkPort}, cursorPath,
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

// The question is asked only of what the server acknowledged before; a
// server that refuses it is not asked again, one that drops the connection
// at it is not asked on the next one; either way every record goes on.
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
                *opened.ring, UplinkTarget{"127.0.0.1", server.port()},
                dir.path() + "/uplink.cursor",
                [&journal](const std::string& line) { journal.push_back(line); }, hostNow, quick);
        };
        // Nothing acknowledged yet: nothing to ask.
        appendRecords(*opened.ring, trace, 20);
        auto uplink = makeUplink();
        uplink->start();
        ASSERT_TRUE(spinUntil([&] { return uplink->cursor() == 20; })) << uplink->cursor();
        EXPECT_EQ(server.questions, 0);
        uplink->finish();
        // Started again on its cursor: asked once, then on without the question.
        appendRecords(*opened.ring, trace, 20);
        uplink = makeUplink();
        uplink->start();
        ASSERT_TRUE(spinUntil([&] { return uplink->cursor() == 40; })) << uplink->cursor();
        EXPECT_EQ(server.questions, 1);
        EXPECT_EQ(server.connections, 3);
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
