// The whole chain in a network namespace of its own (the ctest command runs
// this program under `unshare --net`): the simulator on a pty, kalvex_record
// --datalink on it, the field's ring server taking the records, and what the
// server stored (its own miniSEED copy of everything it accepted, and its
// ring read back by slinktool) compared record by record with the
// recorder's archive, while the server or the recorder is stopped mid-run.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>

#include "record_roundtrip.h"
#include "tests/net_test_support.h"

namespace kalvex::testing {
namespace {

const std::string kPeers = std::string(KALVEX_PEERS_DIR) + "/bin/";
const char* const kChannels[] = {"HHZ", "HHN", "HHE"};
constexpr int kDataLinkPort = 16000;
constexpr int kSeedLinkPort = 18000;
constexpr int kFrames = 18;
constexpr int kRate = 1275;  // rate code 255: several records a second a channel

// The server with its ring in `ring`, and a miniSEED copy of every record it
// accepts appended to `copies`, kept across its restarts (or begun anew in
// another folder).
class RingServer {
public:
    RingServer(std::string copies) : copies_(std::move(copies)) {}
    bool start(const std::string& ring, const std::string& copies = {})
    {
        if (!copies.empty()) copies_ = copies;
        fs::create_directories(ring);
        fs::create_directories(copies_);
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            kPeers + "ringserver", "-Rd", ring, "-Rs", "20M", "-DL", std::to_string(kDataLinkPort),
            "-SL", std::to_string(kSeedLinkPort), "-MSWRITE", copies_ + "/%n.%s.%l.%c", "-STDERR"});
        return waitUntil([] { return portOpen(kDataLinkPort) && portOpen(kSeedLinkPort); }, 20000);
    }
    void signal(int number) { process_->signal(number); }
    int stop()
    {
        process_->signal(SIGCONT);
        process_->signal(SIGTERM);
        const int status = process_->wait(20000);
        process_.reset();
        return status;
    }
    std::string copy(const std::string& chan) const { return copies_ + "/XX.KALVX.00." + chan; }

private:
    std::string copies_;
    std::unique_ptr<ChildProcess> process_;
};

struct Piece {
    std::int64_t start;
    std::vector<std::int32_t> samples;
    bool operator==(const Piece&) const = default;
};

std::vector<Piece> piecesOf(const std::string& path)
{
    std::vector<Piece> out;
    if (!fs::exists(path)) return out;
    for (auto& r : readMseed(path).records) out.push_back({r.start, std::move(r.samples)});
    return out;
}

std::vector<std::int32_t> samplesOf(const std::vector<Piece>& pieces)
{
    std::vector<std::int32_t> out;
    for (const auto& p : pieces) out.insert(out.end(), p.samples.begin(), p.samples.end());
    return out;
}

// `got` is `ours` in order; a record may come again right after itself or
// after the few that followed it in flight (a restart's resend), never
// skipped. Returns how many came again, or -1 with `why` set.
int againstArchive(const std::vector<Piece>& got, const std::vector<Piece>& ours, std::string& why)
{
    std::size_t next = 0;
    int again = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (next < ours.size() && got[i] == ours[next]) {
            ++next;
            continue;
        }
        bool seen = false;
        for (std::size_t back = 1; back <= 32 && back <= next && !seen; ++back)
            seen = got[i] == ours[next - back];
        if (!seen) {
            why = "record " + std::to_string(i) + " of the server's is not the archive's " +
                  std::to_string(next) + " nor one just before it";
            return -1;
        }
        ++again;
    }
    if (next != ours.size()) {
        why = "the server has the archive's first " + std::to_string(next) + " records of " +
              std::to_string(ours.size());
        return -1;
    }
    return again;
}

// Records the ring server's SeedLink side gives from a time before them all.
std::vector<Piece> fetched(const std::string& file, const std::string& chan)
{
    ChildProcess slinktool({kPeers + "slinktool", "-d", "-nt", "20", "-ts", "2020,01,01,00,00,00",
                            "-o", file, "-S", "XX_KALVX:" + chan,
                            "127.0.0.1:" + std::to_string(kSeedLinkPort)});
    slinktool.wait(60000);
    return piecesOf(file);
}

// A share of the loopback's packets to and from the DataLink port dropped
// while it lives, by a table of its own in this namespace's nftables.
class PacketDrop {
public:
    static std::string program()
    {
        for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
            if (fs::exists(std::string(dir) + "nft")) return std::string(dir) + "nft";
        return {};
    }
    // Empty when the rule is in, else why not.
    std::string start(const std::string& folder, int tenths)
    {
        const std::string rules = folder + "/drop.nft";
        // every packet when all ten tenths
        const std::string share =
            tenths < 10 ? "numgen random mod 10 < " + std::to_string(tenths) + " " : "";
        std::ofstream(rules) << "table inet kalvex_drop {\n"
                             << "  chain out {\n"
                             << "    type filter hook output priority 0; policy accept;\n"
                             << "    oif \"lo\" tcp dport " << kDataLinkPort << " " << share
                             << "counter drop\n"
                             << "    oif \"lo\" tcp sport " << kDataLinkPort << " " << share
                             << "counter drop\n"
                             << "  }\n"
                             << "}\n";
        if (program().empty()) return "no nft here";
        ChildProcess nft({program(), "-f", rules});
        if (nft.wait(20000) != 0) return "nft: " + nft.errText();
        in_ = true;
        return {};
    }
    // The packets dropped, the rule gone.
    long stop()
    {
        if (!in_) return 0;
        ChildProcess list({program(), "list", "table", "inet", "kalvex_drop"});
        list.wait(20000);
        long dropped = 0;
        const std::string& text = list.outText();
        for (auto at = text.find("packets "); at != std::string::npos;
             at = text.find("packets ", at + 1))
            dropped += std::atol(text.c_str() + at + 8);
        ChildProcess remove({program(), "delete", "table", "inet", "kalvex_drop"});
        remove.wait(20000);
        in_ = false;
        return dropped;
    }
    ~PacketDrop() { stop(); }

private:
    bool in_ = false;
};

enum class Outage {
    None,
    PacketsDropped,
    NetworkStalled,
    ServerRestartedWithRing,
    ServerRestartedRingLost,
    ServerStopped,
    RecorderRestarted
};

struct Case {
    const char* name;
    Outage outage;
};

// Every frame the simulator sent is in the recorder's archive, and every
// record of the archive reached the server once, in order, whatever stopped
// meanwhile: the server killed and started again over its ring or over a new
// one, the server held with SIGSTOP while the recorder records, the recorder
// itself stopped and started again on its cursor, three packets in ten of the
// uplink's or all of them dropped for a while (nftables on this namespace's
// loopback).
TEST(UplinkEndToEnd, EveryRecordReachesTheServerInOrderThroughOutages)
{
    if (!fs::exists(kPeers + "ringserver") || !fs::exists(kPeers + "slinktool"))
        GTEST_SKIP() << "the field's peers are not built in " << kPeers;
    if (!inOwnNamespace()) GTEST_SKIP() << "runs only in a network namespace of its own";
    const Case cases[] = {
        {"no outage", Outage::None},
        {"three packets in ten dropped", Outage::PacketsDropped},
        {"every packet dropped", Outage::NetworkStalled},
        {"server killed and started again over its ring", Outage::ServerRestartedWithRing},
        {"server killed and started again with a new ring", Outage::ServerRestartedRingLost},
        {"server held with SIGSTOP", Outage::ServerStopped},
        {"recorder stopped and started again", Outage::RecorderRestarted},
    };
    sim::FrameConfig config;
    config.channels = 3;
    config.rateCode = 255;
    const auto sent = sentCounts(config, kFrames);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        PacketDrop drop;
        const int dropTenths = c.outage == Outage::PacketsDropped   ? 3
                               : c.outage == Outage::NetworkStalled ? 10
                                                                    : 0;
        if (dropTenths) {
            // nft may be absent, or the kernel without nf_tables: not the uplink's fault.
            if (const std::string why = drop.start(dir.path(), dropTenths); !why.empty()) {
                std::cout << c.name << ": skipped, " << why << "\n";
                continue;
            }
            drop.stop();
        }
        fs::create_directories(dir.path() + "/copies");
        RingServer server(dir.path() + "/copies");
        ASSERT_TRUE(server.start(dir.path() + "/ring-a"));
        const std::vector<std::string> recordOptions = {
            "--datalink",      "127.0.0.1:" + std::to_string(kDataLinkPort),
            "--flush-seconds", "1",
            "--channel-codes", "HHZ,HHN,HHE",
            "--ring-size",     "64M"};
        RecordSession s({"--rate-code", "255", "--frames", std::to_string(kFrames)}, recordOptions);
        ASSERT_TRUE(s.recorder);
        const auto framesIn = [&](int channel) {
            return s.samplesIn(s.file(kChannels[channel], "2026.349")) / kRate;
        };
        // The recorder's messages drained while waiting, so it never blocks on them.
        const auto waitFor = [&](const std::function<bool()>& done, int millis) {
            return waitUntil(
                [&] {
                    s.recorder->waitForOutput("\x01", 50);
                    return done();
                },
                millis);
        };
        ASSERT_TRUE(waitFor([&] { return framesIn(0) >= 5; }, 30000)) << s.recorder->errText();

        switch (c.outage) {
            case Outage::None:
                break;
            case Outage::PacketsDropped:
            case Outage::NetworkStalled: {
                ASSERT_EQ(drop.start(dir.path(), dropTenths), "");
                ASSERT_TRUE(waitFor([&] { return framesIn(0) >= 12; }, 30000));
                EXPECT_GT(drop.stop(), 0) << "the rule dropped nothing";
                // Once the network is whole again everything goes out.
                EXPECT_TRUE(waitFor(
                    [&] {
                        std::string why;
                        return againstArchive(piecesOf(server.copy("HHZ")),
                                              piecesOf(s.file("HHZ", "2026.349")), why) >= 0;
                    },
                    60000));
                break;
            }
            case Outage::ServerRestartedWithRing:
            case Outage::ServerRestartedRingLost:
                EXPECT_EQ(server.stop(), 0);
                ASSERT_TRUE(waitFor([&] { return framesIn(0) >= 8; }, 30000));
                if (c.outage == Outage::ServerRestartedWithRing)
                    ASSERT_TRUE(server.start(dir.path() + "/ring-a"));
                else
                    ASSERT_TRUE(server.start(dir.path() + "/ring-b", dir.path() + "/copies-b"));
                break;
            case Outage::ServerStopped:
                server.signal(SIGSTOP);
                ASSERT_TRUE(waitFor([&] { return framesIn(0) >= 10; }, 30000));
                server.signal(SIGCONT);
                break;
            case Outage::RecorderRestarted: {
                s.recorder->signal(SIGTERM);
                EXPECT_EQ(s.recorder->wait(20000), 0) << s.recorder->errText();
                std::vector<std::string> args = {KALVEX_RECORD_PATH, "--archive", s.archive};
                args.insert(args.end(), recordOptions.begin(), recordOptions.end());
                args.push_back(s.dir.path() + "/tty");
                s.recorder = std::make_unique<ChildProcess>(args);
                break;
            }
        }
        // Every frame, the first after the port opens too; the frame in
        // mid-line when the recorder stopped is lost.
        const std::size_t expected = kFrames - (c.outage == Outage::RecorderRestarted ? 1 : 0);
        ASSERT_TRUE(waitFor(
            [&] {
                return framesIn(0) >= expected && framesIn(1) >= expected &&
                       framesIn(2) >= expected;
            },
            60000))
            << framesIn(0) << " frames in the archive\n"
            << s.recorder->errText();
        // Time for the last partial records to go out before the recorder stops.
        waitFor([] { return false; }, 3000);
        s.recorder->signal(SIGTERM);
        EXPECT_EQ(s.recorder->wait(20000), 0) << s.recorder->errText();
        const std::string journal = s.recorder->errText();
        EXPECT_NE(journal.find(" not yet sent"), std::string::npos) << journal;
        EXPECT_NE(journal.find(", 0 not yet sent"), std::string::npos) << journal;
        if (c.outage == Outage::ServerRestartedWithRing ||
            c.outage == Outage::ServerRestartedRingLost) {
            EXPECT_NE(journal.find(" lost: "), std::string::npos) << journal;
            EXPECT_NE(journal.find(" back: DataLink"), std::string::npos) << journal;
        }
        if (c.outage == Outage::ServerRestartedRingLost) {
            EXPECT_NE(journal.find("no longer holds all it acknowledged"), std::string::npos)
                << journal;
            EXPECT_NE(journal.find(" sent again to a new ring"), std::string::npos) << journal;
        } else {
            EXPECT_EQ(journal.find("no longer holds"), std::string::npos) << journal;
        }

        for (int ch = 0; ch < 3; ++ch) {
            SCOPED_TRACE(kChannels[ch]);
            const auto ours = piecesOf(s.file(kChannels[ch], "2026.349"));
            // The recording never slowed nor lost a frame for the server's sake.
            if (c.outage != Outage::RecorderRestarted) {
                EXPECT_EQ(samplesOf(ours), framesOf(sent, ch, 0, kFrames));
            }
            std::string why;
            const int again = againstArchive(piecesOf(server.copy(kChannels[ch])), ours, why);
            EXPECT_GE(again, 0) << why;
            EXPECT_EQ(again, 0) << "none sent twice, across a restart too";
        }

        // What the server's ring holds, read back over SeedLink: every
        // record, over a kept ring and over a new one (which got again what
        // the lost one had acknowledged).
        if (c.outage == Outage::ServerRestartedWithRing || c.outage == Outage::None ||
            c.outage == Outage::ServerRestartedRingLost || dropTenths) {
            const auto ours = piecesOf(s.file("HHZ", "2026.349"));
            const auto held = fetched(dir.path() + "/fetched.mseed", "HHZ");
            // slinktool's fetch from a time starts after the ring's first
            // packet, so the first record may be missing there.
            ASSERT_FALSE(held.empty());
            const std::vector<Piece> want(ours.begin() + (held.front() == ours.front() ? 0 : 1),
                                          ours.end());
            EXPECT_TRUE(held == want) << held.size() << " records fetched of " << ours.size();
        }
        EXPECT_EQ(server.stop(), 0);
    }
}

}  // namespace
}  // namespace kalvex::testing
