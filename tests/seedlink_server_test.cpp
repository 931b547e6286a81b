/*
 * Tests the SeedLink server in this process over a fake ring of records. The clock is a lambda
 * over a local `now` that the test moves by hand, and the console lines go to a memory stream that
 * the test can read back. The first two tests check only how listen and allow texts are parsed and
 * matched. The others call `listen` before any client connects, then drive everything through
 * `runUntil`, because the server only accepts, reads and writes while the Qt event loop runs.
 */
#include "serve/seedlink_server.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <functional>

#include "fakes/record_ring.h"
#include "record/console.h"
#include "seedlink_client.h"

// The server's transport in this process, over a ring in memory and a clock
// the test moves; clients are plain sockets on loopback.
namespace kalvex::testing {
namespace {

using record::parseSeedLinkAllow;
using record::parseSeedLinkListen;

TEST(SeedLinkServer, ListenAndAllowAddressesAreReadOrRefused)
{
    struct Case {
        const char* text;
        const char* address;  // nullptr: refused
        int port;
    };
    const Case listens[] = {
        {"18000", "127.0.0.1", 18000},
        {"0", "127.0.0.1", 0},
        {"0.0.0.0:18000", "0.0.0.0", 18000},
        {"[::1]:18001", "::1", 18001},
        {"localhost:5", "127.0.0.1", 5},
        {"", nullptr, 0},
        {"port", nullptr, 0},
        {"70000", nullptr, 0},
        {"1.2.3:5", nullptr, 0},
        {"::1:18000", nullptr, 0},
        {"[::1]", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {"127.0.0.1:-1", nullptr, 0},
        {"10.1:80", nullptr, 0},
    };
    for (const Case& c : listens) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto got = parseSeedLinkListen(c.text, error);
        ASSERT_EQ(got.has_value(), c.address != nullptr) << error;
        if (!got) {
            // A refusal's message must quote the text given. For the empty text, find("") returns
            // 0, so this check holds trivially.
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(got->address, QHostAddress(QString::fromLatin1(c.address)));
        EXPECT_EQ(got->port, c.port);
    }
    // Here `port` holds the expected prefix. With no prefix given, the whole address length is
    // used: 32 for IPv4, 128 for IPv6.
    const Case allows[] = {
        {"192.0.2.0/24", "192.0.2.0", 24},
        {"127.0.0.1", "127.0.0.1", 32},
        {"::1", "::1", 128},
        {"[2001:db8::]/32", "2001:db8::", 32},
        {"::/0", "::", 0},
        {"::/1", "::", 1},
        // IPv4-mapped networks are IPv4 networks, the prefix less 96.
        {"::ffff:127.0.0.0/104", "127.0.0.0", 8},
        {"::ffff:0:0/96", "0.0.0.0", 0},
        {"::ffff:192.0.2.7", "192.0.2.7", 32},
        {"::ffff:0:0/95", "::ffff:0:0", 95},
        {"10.0.0.0/33", nullptr, 0},
        {"host/8", nullptr, 0},
        {"10.0.0.0/", nullptr, 0},
    };
    for (const Case& c : allows) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto got = parseSeedLinkAllow(c.text, error);
        ASSERT_EQ(got.has_value(), c.address != nullptr) << error;
        if (!got) continue;
        EXPECT_EQ(got->address, QHostAddress(QString::fromLatin1(c.address)));
        // The prefix is compared against the field named `port`, reused for this table.
        EXPECT_EQ(got->prefix, c.port);
    }
}

// Who --seedlink-allow lets in, a peer as a dual-stack socket shows it
// (IPv4 clients mapped) or as an IPv4 one does.
TEST(SeedLinkServer, AllowListsLetInTheirOwnFamilyOnly)
{
    struct Case {
        std::vector<const char*> allow;
        std::vector<const char*> in, out;
    };
    // An empty list lets every peer in. "::/0" admits all of IPv6 but no IPv4, not even in mapped
    // form. An IPv4 network matches a peer given plain or as ::ffff:, for example
    // "::ffff:c000:201" is 192.0.2.1.
    const Case cases[] = {
        {{}, {"127.0.0.1", "::1", "2001:db8::5"}, {}},
        {{"::/0"},
         {"::1", "2001:db8::5", "fe80::1"},
         {"127.0.0.1", "::ffff:127.0.0.1", "10.1.2.3"}},
        {{"::/1"}, {"::1", "2001:db8::5"}, {"127.0.0.1", "::ffff:127.0.0.1", "8000::1"}},
        {{"::ffff:127.0.0.0/104"}, {"127.0.0.1", "::ffff:127.9.9.9"}, {"10.0.0.1", "::1"}},
        {{"::ffff:0:0/96"}, {"127.0.0.1", "::ffff:10.1.2.3", "192.0.2.1"}, {"::1", "2001:db8::5"}},
        {{"127.0.0.0/8"}, {"127.0.0.1", "::ffff:127.0.0.1"}, {"::1", "128.0.0.1"}},
        {{"0.0.0.0/0"}, {"127.0.0.1", "::ffff:192.0.2.1"}, {"::1", "::"}},
        {{"::1"}, {"::1"}, {"127.0.0.1", "::ffff:127.0.0.1", "0.0.0.1"}},
        {{"192.0.2.0/24", "2001:db8::/32"},
         {"192.0.2.200", "::ffff:c000:201", "2001:db8::5"},
         {"192.0.3.1", "2001:db9::1", "::ffff:c000:300"}},
    };
    for (const Case& c : cases) {
        std::vector<record::SeedLinkSubnet> allow;
        std::string listed;
        for (const char* a : c.allow) {
            std::string error;
            const auto subnet = parseSeedLinkAllow(a, error);
            ASSERT_TRUE(subnet) << error;
            allow.push_back(*subnet);
            listed += std::string(a) + " ";
        }
        SCOPED_TRACE(listed);
        for (const char* peer : c.in)
            EXPECT_TRUE(record::seedLinkAllows(allow, QHostAddress(QString::fromLatin1(peer))))
                << peer;
        for (const char* peer : c.out)
            EXPECT_FALSE(record::seedLinkAllows(allow, QHostAddress(QString::fromLatin1(peer))))
                << peer;
    }
}

// The console's lines, as the journal would have them.
struct Journal {
    // Members are initialised in declaration order. `text` and `size` come before `file`, so
    // open_memstream's writes to them are not overwritten afterwards by their default
    // initialisers.
    Journal() : file(open_memstream(&text, &size)), console(file, false) {}
    ~Journal()
    {
        // The stream is closed before the buffer it owns is freed; closing also sets `text` and
        // `size` a last time.
        std::fclose(file);
        std::free(text);
    }
    std::string lines()
    {
        // The memory stream updates `text` and `size` only on flush or close, so a read without
        // this flush could miss lines.
        std::fflush(file);
        return std::string(text, size);
    }
    std::function<void(const std::string&)> say()
    {
        // The lambda keeps `this`, so the Journal must outlive any server given it; each test
        // declares it before the server.
        return [this](const std::string& line) { console.say(line); };
    }
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* file;
    record::Console console;
};

// Calls `done` between event-loop turns of at most 10 ms each, and returns false once `millis`
// have passed without it becoming true.
bool runUntil(const std::function<bool()>& done, int millis = 30000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > millis) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A client that stops reading holds its bound and is cut off once its
// queue has not moved for the limit; another reads everything meanwhile,
// and a record appended later wakes it.
TEST(SeedLinkServer, AStalledClientIsDroppedWhileAnotherReadsEverything)
{
    RecordRing ring;
    // Record i starts at i seconds in microseconds; the server numbers them from 1, which is why
    // seqs[k] is checked against k + 1.
    for (int i = 0; i < 4000; ++i) ring.push("00", "EHZ", i * std::int64_t{1'000'000});
    // Fake time in microseconds. The clock lambda captures `now` by reference, so the later `now
    // +=` is what the server sees.
    std::int64_t now = 1'000'000'000'000'000;
    Journal journal;
    record::SeedLinkServerConfig config;
    config.listen = {QHostAddress(QHostAddress::LocalHost), 0};
    config.sendBound = 64 * 1024;
    // The stalled client is dropped once its queue has not moved for 30 s of this clock; the test
    // later moves it by 31 s.
    config.stalledFor = 30 * seedlink::kMicrosPerSecond;
    record::SeedLinkServer server({}, ring, config, journal.say(), [&now] { return now; });
    std::string error;
    ASSERT_TRUE(server.listen(error)) << error;

    SlClient stalled(server.port(), 4096);
    stalled.send("HELLO\r\nDATA 1\r\n");
    SlClient reader(server.port());
    reader.send("HELLO\r\nDATA 1\r\n");
    std::vector<std::uint32_t> seqs;
    const auto take = [&] {
        reader.pump(0);
        // A whole packet is 520 bytes, an 8-byte SeedLink header before a 512-byte record, so only
        // complete packets are parsed.
        while (reader.pending().size() >= 520)
            if (const auto p = reader.packet(0)) seqs.push_back(p->seq);
    };
    // HELLO's two lines first.
    ASSERT_TRUE(runUntil([&] {
        // Waits until a second CRLF follows the first, that is until both lines of the HELLO reply
        // are there.
        reader.pump(0);
        return reader.pending().find("\r\n", reader.pending().find("\r\n") + 2) !=
               std::string::npos;
    }));
    reader.line();
    reader.line();
    ASSERT_TRUE(runUntil([&] {
        take();
        return seqs.size() >= 4000;
    })) << seqs.size();
    for (std::size_t k = 0; k < seqs.size(); ++k) ASSERT_EQ(seqs[k], k + 1);
    // Both are still connected: the stalled one has not yet been stalled for the limit, since the
    // clock has not moved.
    EXPECT_EQ(server.clients(), 2u);

    // The clock moves past `stalledFor` with no read from the stalled client, so on the next event
    // turns the server finds its queue unmoved for 31 s.
    now += 31 * seedlink::kMicrosPerSecond;
    ASSERT_TRUE(runUntil([&] { return server.clients() == 1; })) << journal.lines();
    EXPECT_NE(journal.lines().find("dropped: stopped reading"), std::string::npos)
        << journal.lines();

    ring.push("00", "EHZ", 4000 * std::int64_t{1'000'000});
    // `recordsAdded` is what makes the server send the new record; without it the reader would not
    // get seq 4001.
    server.recordsAdded();
    ASSERT_TRUE(runUntil([&] {
        take();
        return seqs.size() == 4001;
    }));
    EXPECT_EQ(seqs.back(), 4001u);
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    // Searching on from at + 1 also counts overlapping matches.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Clients from one address that stream nothing the ring holds: one beyond
// the per-address limit is told why and refused, the others are closed
// once their grace is over, and a real client then gets in.
TEST(SeedLinkServer, AimlessClientsAreClosedAndOneAddressCannotTakeEverySlot)
{
    RecordRing ring;
    for (int i = 0; i < 10; ++i) ring.push("00", "EHZ", i * std::int64_t{1'000'000});
    std::int64_t now = 1'000'000'000'000'000;
    Journal journal;
    record::SeedLinkServerConfig config;
    config.listen = {QHostAddress(QHostAddress::LocalHost), 0};
    // With 4 allowed per address, the fifth loopback client is refused.
    config.maxPerAddress = 4;
    seedlink::ServerInfo info;
    // The CRLF inside the description is expected back as two spaces, giving "Kalvex test
    // station" in the refusal's second line.
    info.description = "Kalvex test\r\nstation";
    record::SeedLinkServer server(info, ring, config, journal.say(), [&now] { return now; });
    std::string error;
    ASSERT_TRUE(server.listen(error)) << error;

    std::vector<std::unique_ptr<SlClient>> aimless;
    for (int i = 0; i < 4; ++i) {
        aimless.push_back(std::make_unique<SlClient>(server.port()));
        // ZZZ matches nothing the ring holds, so these clients stream nothing.
        aimless.back()->send("SELECT ZZZ\r\nDATA\r\nEND\r\n");
    }
    ASSERT_TRUE(runUntil([&] { return server.clients() == 4; }));
    SlClient fifth(server.port());
    fifth.send("HELLO\r\n");
    // `pump` returns false once the server has closed the connection.
    ASSERT_TRUE(runUntil([&] { return !fifth.pump(0); })) << "not closed";
    // As HELLO's two lines, so that libslink prints the first.
    EXPECT_EQ(fifth.pending(),
              "ERROR LIMIT refused: already 4 clients from this address\r\nKalvex test  "
              "station\r\n");
    EXPECT_NE(journal.lines().find(
                  "refused: already 4 clients from 127.0.0.1 (--seedlink-max-per-address)"),
              std::string::npos)
        << journal.lines();

    // Time runs on while the ticks come: the first starts their grace.
    const std::int64_t start = now;
    // Each turn moves the clock by 0.1 s. All four are dropped only after 60 s of grace, counted
    // from the first tick.
    ASSERT_TRUE(runUntil([&] {
        now += seedlink::kMicrosPerSecond / 10;
        return server.clients() == 0;
    })) << journal.lines();
    EXPECT_GE(now - start, 60 * seedlink::kMicrosPerSecond);
    EXPECT_EQ(count(journal.lines(), "dropped: asked for no stream this server holds, for 60 s"),
              4u)
        << journal.lines();
    for (auto& c : aimless) EXPECT_TRUE(runUntil([&] { return !c->pump(0); }));

    SlClient real(server.port());
    real.send("SELECT EHZ\r\nDATA 1\r\n");
    std::vector<std::uint32_t> seqs;
    ASSERT_TRUE(runUntil([&] {
        real.pump(0);
        // Removes the OK that answers SELECT before packets are parsed.
        if (real.pending().starts_with("OK\r\n")) real.pending().erase(0, 4);
        while (real.pending().size() >= 520)
            if (const auto p = real.packet(0)) seqs.push_back(p->seq);
        return seqs.size() == 10;
    }));
    EXPECT_EQ(seqs.front(), 1u);
    EXPECT_EQ(seqs.back(), 10u);
}

// One client sends a thousand INFO STREAMS in one write while another
// streams the ring: every request is answered in order and whole, the
// stream is whole, and the ring is summarised once for all the answers.
TEST(SeedLinkServer, AFloodOfInfoIsAnsweredInTurnFromOneReadingOfTheRing)
{
    RecordRing ring;
    for (int i = 0; i < 5000; ++i) ring.push("00", "EHZ", i * std::int64_t{1'000'000});
    const std::int64_t now = 1'000'000'000'000'000;
    Journal journal;
    record::SeedLinkServerConfig config;
    config.listen = {QHostAddress(QHostAddress::LocalHost), 0};
    // The clock is fixed here and captured by value; no timeout is meant to be reached.
    record::SeedLinkServer server({}, ring, config, journal.say(), [now] { return now; });
    std::string error;
    ASSERT_TRUE(server.listen(error)) << error;

    SlClient flood(server.port());
    std::string requests;
    for (int i = 0; i < 1000; ++i) requests += "INFO STREAMS\r\n";
    flood.send(requests);
    SlClient reader(server.port());
    reader.send("DATA 1\r\n");
    int answers = 0;
    std::vector<std::uint32_t> seqs;
    ASSERT_TRUE(runUntil([&] {
        flood.pump(0);
        while (flood.pending().size() >= 520) {
            const auto p = flood.packet(0);
            // Each packet to the flooding client must be an INFO packet; the last packet of each
            // answer has `moreInfo` false, so one answer is counted per request.
            EXPECT_TRUE(p && p->info);
            if (p && !p->moreInfo) ++answers;
        }
        reader.pump(0);
        while (reader.pending().size() >= 520)
            if (const auto p = reader.packet(0)) seqs.push_back(p->seq);
        return answers == 1000 && seqs.size() == 5000;
    })) << answers
        << " answers, " << seqs.size() << " records\n"
        << journal.lines();
    for (std::size_t k = 0; k < seqs.size(); ++k) ASSERT_EQ(seqs[k], k + 1);
    // The reader's 5000 and the two ends' 2048 each, once.
    EXPECT_LE(ring.reads, 5000u + 2 * 2048u);
    EXPECT_EQ(server.clients(), 2u);
}

}  // namespace
}  // namespace kalvex::testing

int main(int argc, char** argv)
{
    // The application object must exist before any test builds sockets or runs `processEvents`.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
