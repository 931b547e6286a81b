/*
 * Runs the recorder with its SeedLink server on a loopback port and points the field's SeedLink
 * clients at it, each started as a child process. Each test starts a RecordSession, reads the
 * chosen port from the recorder's stderr with portFrom, then runs slarchive or slinktool against
 * that address. Each test then checks the client's output text, its stored miniSEED files or the
 * recorder's journal lines against the recorder's own archive and the simulator's frames. A test
 * is skipped, not failed, when the client binary it needs has not been built.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include "record_roundtrip.h"
#include "seedlink_client.h"

// kalvex_record --seedlink read by the field's own clients, slinktool and
// slarchive, built from their sources (tools/setup.sh, .ci/run): what they
// store is compared sample by sample with the recorder's own archive and
// with what the simulator sent.
namespace kalvex::testing {
namespace {

// Index i names channel i, both in Archiving::channels and in the framesOf calls, so this order
// must match the simulator's channel order.
const char* const kChannels[] = {"EHZ", "EHN", "EHE"};

// For example peer("slinktool") gives KALVEX_PEERS_DIR followed by "/bin/slinktool".
std::string peer(const char* name)
{
    return std::string(KALVEX_PEERS_DIR) + "/bin/" + name;
}

// GTEST_SKIP returns from the test body, so nothing after NEED_PEER runs when the binary is
// absent; the macro is a bare if and is meant to be used as a statement of its own.
#define NEED_PEER(name)                                                 \
    if (!fs::exists(peer(name)))                                        \
    GTEST_SKIP() << name << " is not built at " << peer(name)           \
                 << " (tools/setup.sh builds it from ../shared/peers; " \
                    "-DKALVEX_PEERS_DIR=... points elsewhere)"

int portFrom(ChildProcess& recorder)
{
    const std::string mark = "serving SeedLink on 127.0.0.1:";
    if (!recorder.waitForOutput(mark, 15000)) return 0;
    const std::string& text = recorder.errText();
    return std::atoi(text.c_str() + text.find(mark) + mark.size());
}

// Port 0 lets the system pick a free port, which portFrom then reads back; the restart test passes
// the port it already has so the server reopens that same address.
std::vector<std::string> serving(int port = 0)
{
    return {"--seedlink", "127.0.0.1:" + std::to_string(port), "--flush-seconds", "1"};
}

// An absent file gives an empty vector, so the wait loops can poll a path before the recorder or
// slarchive has written it.
std::vector<std::int32_t> samplesOf(const std::string& path)
{
    std::vector<std::int32_t> out;
    if (!fs::exists(path)) return out;
    for (const auto& t : readMseed(path).traces)
        out.insert(out.end(), t.samples.begin(), t.samples.end());
    return out;
}

// For chan "EHZ" this is root/2026/XX/KALVX/EHZ.D/XX.KALVX.00.EHZ.D.2026.349, the single day file
// that the -tw windows below fall in.
std::string sdsFile(const std::string& root, const std::string& chan)
{
    return root + "/2026/XX/KALVX/" + chan + ".D/XX.KALVX.00." + chan + ".D.2026.349";
}

struct Archiving {
    const char* name;
    std::vector<std::string> args;  // slarchive's, before -SDS
    std::vector<int> channels;      // those it stores
    // The test takes 100 samples per frame per channel, so the window 10 to 20 needs at least 1000
    // samples in each stored channel.
    int fromFrame, toFrame;         // the frames whose samples it holds, at least
    bool endsByItself;              // a window with an end
};

// slarchive's SDS archive against the recorder's and the simulator's: uni
// and multi-station mode, a selector, TIME windows open and closed.
TEST(SeedLinkPeers, SlarchiveStoresEverySampleTheRecorderDoes)
{
    NEED_PEER("slarchive");
    constexpr int kFrames = 30;
    const Archiving cases[] = {
        {"every station, from the ring's start",
         {"-tw", "2026,12,15,12,00,00:"},
         {0, 1, 2},
         0,
         kFrames,
         false},
        {"one station, one channel",
         {"-S", "XX_KALVX:EHZ", "-tw", "2026,12,15,12,00,00:"},
         {0},
         0,
         kFrames,
         false},
        {"a window with an end",
         {"-tw", "2026,12,15,12,00,10:2026,12,15,12,00,20"},
         {0, 1, 2},
         10,
         20,
         true},
    };
    // The run is limited to 30 frames, and the wait below holds until the recorder's EHE file has
    // 3000 samples, so the whole run is archived before any slarchive connects.
    RecordSession s({"--fast", "--frames", std::to_string(kFrames)}, serving());
    ASSERT_TRUE(s.recorder);
    const int port = portFrom(*s.recorder);
    ASSERT_GT(port, 0) << s.recorder->errText();
    ASSERT_TRUE(waitUntil(
        [&] { return samplesOf(s.file("EHE", "2026.349")).size() >= kFrames * 100u; }, 30000));
    sim::FrameConfig config;
    config.channels = 3;
    const auto sent = sentCounts(config, kFrames);

    for (const Archiving& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's index gives each run its own SDS root, so no case reads files that an earlier
        // case wrote.
        const std::string sds = s.dir.path() + "/sds-" + std::to_string(&c - cases);
        std::vector<std::string> args = {peer("slarchive"), "-nd", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"-SDS", sds, "127.0.0.1:" + std::to_string(port)});
        ChildProcess slarchive(args);
        const std::size_t want = static_cast<std::size_t>(c.toFrame - c.fromFrame) * 100;
        const auto enough = [&] {
            for (const int ch : c.channels)
                if (samplesOf(sdsFile(sds, kChannels[ch])).size() < want) return false;
            return true;
        };
        // A closed window makes slarchive exit on its own, and the code requires status 0; an open
        // window never ends, so the test waits instead until each stored channel holds enough
        // samples.
        if (c.endsByItself)
            EXPECT_EQ(slarchive.wait(20000), 0) << slarchive.errText();
        else
            EXPECT_TRUE(waitUntil(enough, 20000)) << slarchive.errText();
        slarchive.signal(SIGTERM);
        slarchive.wait(10000);
        for (int ch = 0; ch < 3; ++ch) {
            SCOPED_TRACE(kChannels[ch]);
            const auto got = samplesOf(sdsFile(sds, kChannels[ch]));
            // A channel the selector leaves out must have no samples at all.
            if (std::find(c.channels.begin(), c.channels.end(), ch) == c.channels.end()) {
                EXPECT_TRUE(got.empty());
                continue;
            }
            const auto ours = samplesOf(s.file(kChannels[ch], "2026.349"));
            const auto wanted = framesOf(sent, ch, c.fromFrame, c.toFrame);
            // Whole records: a window's first and last may reach past it.
            const auto at = std::search(got.begin(), got.end(), wanted.begin(), wanted.end());
            EXPECT_NE(at, got.end()) << "the frames asked for are not all there";
            // What slarchive stored must be one unbroken run of the recorder's archive, so no
            // sample is changed, reordered or added.
            const auto in = std::search(ours.begin(), ours.end(), got.begin(), got.end());
            EXPECT_NE(in, ours.end()) << "not one piece of the recorder's archive";
            // Open windows start at the ring's start, so they must hold exactly the recorder's
            // archive.
            if (!c.endsByItself) {
                EXPECT_EQ(got, ours);
            }
        }
    }
}

// Waits up to 20 s and returns stdout followed by stderr, so a check can find its text on either
// stream.
std::string run(const std::vector<std::string>& args)
{
    ChildProcess p(args);
    p.wait(20000);
    return p.outText() + p.errText();
}

// slinktool's INFO requests, parsed by its own XML reader.
TEST(SeedLinkPeers, SlinktoolListsTheStationAndItsStreams)
{
    NEED_PEER("slinktool");
    RecordSession s({"--fast", "--frames", "5"}, serving());
    ASSERT_TRUE(s.recorder);
    const int port = portFrom(*s.recorder);
    ASSERT_GT(port, 0) << s.recorder->errText();
    ASSERT_TRUE(waitUntil([&] { return !samplesOf(s.file("EHE", "2026.349")).empty(); }, 30000));
    const std::string at = "127.0.0.1:" + std::to_string(port);
    struct Ask {
        const char* flag;
        std::vector<const char*> shown;
    };
    // Each slinktool flag paired with text its output must contain.
    const Ask asks[] = {
        {"-P", {"SeedLink v3.1 (Kalvex "}},
        {"-L", {"XX_KALVX", "Kalvex recorder XX.KALVX"}},
        {"-Q", {"XX_KALVX     00_EHZ", "00_EHN", "00_EHE", "2026/12/15 12:00:00"}},
        {"-I", {"Kalvex"}},
        {"-C", {"127.0.0.1"}},
        {"-G", {"XX_KALVX"}},
    };
    for (const Ask& a : asks) {
        SCOPED_TRACE(a.flag);
        const std::string out = run({peer("slinktool"), a.flag, at});
        for (const char* text : a.shown) EXPECT_NE(out.find(text), std::string::npos) << out;
    }
    // An INFO level the server does not offer must produce text containing "not enabled".
    const std::string bad = run({peer("slinktool"), "-i", "NOSUCHLEVEL", at});
    EXPECT_NE(bad.find("not enabled"), std::string::npos) << bad;
}

// Counts miniSEED records over the given files and skips absent ones; the tests poll it to see
// progress.
std::size_t recordsIn(const std::vector<std::string>& paths)
{
    std::size_t n = 0;
    for (const std::string& p : paths)
        if (fs::exists(p)) n += readMseed(p).records.size();
    return n;
}

// slinktool with a state file (-x) stops, the recorder restarts and writes
// on without it, and slinktool comes back: it asks for its next number, and
// what it wrote is the recorder's own records from its first to its last,
// none missed while it was away, none twice.
TEST(SeedLinkPeers, SlinktoolResumesAcrossARestartWithNoGapAndNoRepeat)
{
    NEED_PEER("slinktool");
    // No --frames limit is given, so the recorder keeps writing for the whole test.
    RecordSession s({"--now"}, serving());
    ASSERT_TRUE(s.recorder);
    const int port = portFrom(*s.recorder);
    ASSERT_GT(port, 0) << s.recorder->errText();
    const std::string at = "127.0.0.1:" + std::to_string(port), state = s.dir.path() + "/state";
    const std::string first = s.dir.path() + "/first.mseed",
                      second = s.dir.path() + "/second.mseed";
    std::vector<std::string> ours;
    for (const char* chan : kChannels) ours.push_back(s.file(chan, "2026.349"));
    {
        ChildProcess slinktool({peer("slinktool"), "-nd", "1", "-x", state, "-o", first, at});
        ASSERT_TRUE(waitUntil([&] { return recordsIn({first}) >= 6; }, 20000))
            << slinktool.errText();
        slinktool.signal(SIGTERM);
        // The required zero exit comes before the state file is used again.
        ASSERT_EQ(slinktool.wait(10000), 0) << slinktool.errText();
    }
    s.recorder->signal(SIGTERM);
    ASSERT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();
    // The restart reuses the same archive, the same port and the same tty path; the port must come
    // back unchanged because the second slinktool connects to the same address string.
    std::vector<std::string> args = {KALVEX_RECORD_PATH, "--archive", s.archive};
    for (const std::string& o : serving(port)) args.push_back(o);
    args.push_back(s.dir.path() + "/tty");
    s.recorder = std::make_unique<ChildProcess>(args);
    ASSERT_EQ(portFrom(*s.recorder), port) << s.recorder->errText();
    // Records come that no client has seen yet.
    const std::size_t written = recordsIn(ours);
    // Six more records are written while no client is connected, and the second slinktool must
    // fetch them from the server.
    ASSERT_TRUE(waitUntil([&] { return recordsIn(ours) >= written + 6; }, 30000));
    {
        ChildProcess slinktool({peer("slinktool"), "-nd", "1", "-x", state, "-o", second, at});
        ASSERT_TRUE(waitUntil([&] { return recordsIn({second}) >= 9; }, 30000))
            << slinktool.errText();
        slinktool.signal(SIGTERM);
        slinktool.wait(10000);
    }
    s.recorder->signal(SIGTERM);
    s.recorder->wait(10000);

    // Both outputs are joined in order; for each channel the recorder's records that start between
    // the first and last ones received must match one for one in start and samples, so a gap or a
    // repeat changes the count or shifts the pairing.
    auto got = readMseed(first).records;
    for (auto& r : readMseed(second).records) got.push_back(std::move(r));
    for (const char* chan : kChannels) {
        SCOPED_TRACE(chan);
        std::vector<ReadRecord> mine, kept;
        for (const auto& r : got)
            if (r.source.ends_with(chan)) mine.push_back(r);
        ASSERT_FALSE(mine.empty());
        for (const auto& r : readMseed(s.file(chan, "2026.349")).records)
            if (r.start >= mine.front().start && r.start <= mine.back().start) kept.push_back(r);
        ASSERT_EQ(mine.size(), kept.size());
        for (std::size_t k = 0; k < mine.size(); ++k) {
            EXPECT_EQ(mine[k].start, kept[k].start) << "at " << k;
            EXPECT_EQ(mine[k].samples, kept[k].samples) << "at " << k;
        }
    }
}

// Binding a socket to ::1 on port 0 shows whether the host can use IPv6 loopback; the socket is
// closed at once.
bool hasIpv6Loopback()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// --seedlink [::]:PORT serves both families and says so, another IPv6
// address IPv6 only and says that: slinktool reaches the server over each
// address it says, and not over the other; the journal names each client
// by the address it came from.
TEST(SeedLinkPeers, AnIpv6ListenAddressServesTheFamiliesItSays)
{
    NEED_PEER("slinktool");
    if (!hasIpv6Loopback()) GTEST_SKIP() << "this host has no IPv6 loopback";
    struct Case {
        const char* listen;
        const char* said;  // up to the port
        const char* families;
        std::vector<const char*> reached;
        bool ipv4Reached;
    };
    // A listen address of [::] must accept both families, while [::1] must accept IPv6 only.
    const Case cases[] = {
        {"[::]:0", "serving SeedLink on [::]:", " (IPv6 and IPv4)", {"127.0.0.1", "[::1]"}, true},
        {"[::1]:0", "serving SeedLink on [::1]:", " (IPv6 only)", {"[::1]"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen);
        RecordSession s({}, {"--seedlink", c.listen});
        ASSERT_TRUE(s.recorder);
        ASSERT_TRUE(s.recorder->waitForOutput(c.said, 15000)) << s.recorder->errText();
        const std::string& text = s.recorder->errText();
        const std::size_t at = text.find(c.said) + std::strlen(c.said);
        // The port follows the announced prefix, as in "serving SeedLink on [::1]:40123 (IPv6
        // only)".
        const int port = std::atoi(text.c_str() + at);
        ASSERT_GT(port, 0) << text;
        // The text right after the port digits must be the family note this case expects.
        EXPECT_EQ(text.substr(text.find_first_not_of("0123456789", at), std::strlen(c.families)),
                  c.families);
        for (const char* host : c.reached) {
            SCOPED_TRACE(host);
            const std::string out =
                run({peer("slinktool"), "-P", std::string(host) + ":" + std::to_string(port)});
            EXPECT_NE(out.find("SeedLink v3.1 (Kalvex "), std::string::npos) << out;
            // The journal must name each client by the host it came from, followed by ":" and its
            // port.
            EXPECT_TRUE(
                s.recorder->waitForOutput(std::string("SeedLink client ") + host + ":", 5000))
                << s.recorder->errText();
        }
        // SlClient connects over IPv4 loopback only, so connected() shows whether the server
        // accepts IPv4.
        SlClient ipv4(port);
        EXPECT_EQ(ipv4.connected(), c.ipv4Reached);
    }
}

// A client the server refuses is told why, in the words slinktool prints,
// and the journal says it too.
TEST(SeedLinkPeers, SlinktoolPrintsWhyItWasRefused)
{
    NEED_PEER("slinktool");
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool slotTaken;  // another client holds the only slot
        const char* printed;
        const char* journal;
    };
    // The allow list does not contain the loopback address the client comes from, so the server
    // must refuse it.
    const Case cases[] = {
        {"outside --seedlink-allow",
         {"--seedlink-allow", "192.0.2.0/24"},
         false,
         "ERROR UNAUTHORIZED refused: this server does not serve this address",
         "refused: not in --seedlink-allow"},
        {"every slot taken",
         {"--seedlink-max-clients", "1"},
         true,
         "ERROR LIMIT refused: every client slot of this server is taken (1)",
         "refused: already 1 clients (--seedlink-max-clients)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = serving();
        options.insert(options.end(), c.options.begin(), c.options.end());
        RecordSession s({}, options);
        ASSERT_TRUE(s.recorder);
        const int port = portFrom(*s.recorder);
        ASSERT_GT(port, 0) << s.recorder->errText();
        // The holder exists only in the slot case and lives until the end of the iteration, so the
        // single slot stays held while slinktool tries; the first HELLO line must begin with
        // "SeedLink", which shows the slot is held.
        std::optional<SlClient> holder;
        if (c.slotTaken) {
            holder.emplace(port);
            ASSERT_EQ(holder->hello().rfind("SeedLink", 0), 0u);
        }
        ChildProcess slinktool(
            {peer("slinktool"), "-nd", "1", "-p", "127.0.0.1:" + std::to_string(port)});
        EXPECT_TRUE(slinktool.waitForOutput(c.printed, 15000)) << slinktool.errText();
        EXPECT_TRUE(s.recorder->waitForOutput(c.journal, 5000)) << s.recorder->errText();
        slinktool.signal(SIGTERM);
        slinktool.wait(10000);
    }
}

}  // namespace
}  // namespace kalvex::testing
