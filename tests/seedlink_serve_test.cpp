#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "record_roundtrip.h"
#include "seedlink_client.h"

// kalvex_record --seedlink through its real parts: the simulator on a pty,
// the recorder, clients on loopback sockets of their own.
namespace kalvex::testing {
namespace {

const char* const kFastChannels[] = {"GHZ", "GHN", "GHE"};

int portFrom(ChildProcess& recorder)
{
    const std::string mark = "serving SeedLink on 127.0.0.1:";
    if (!recorder.waitForOutput(mark, 15000)) return 0;
    const std::string& text = recorder.errText();
    return std::atoi(text.c_str() + text.find(mark) + mark.size());
}

std::vector<std::string> serving(std::vector<std::string> more = {})
{
    std::vector<std::string> o = {"--seedlink", "127.0.0.1:0", "--flush-seconds", "1"};
    o.insert(o.end(), more.begin(), more.end());
    return o;
}

// Reads data packets from every client until each holds `want` samples of
// every channel, or time runs out.
void readUntil(std::vector<std::unique_ptr<SlClient>>& clients,
               std::vector<std::vector<SlPacket>>& got, std::size_t want,
               const char* const* channels)
{
    const auto enough = [&](std::size_t i) {
        const auto s = samplesByChannel(got[i]);
        for (int c = 0; c < 3; ++c) {
            const auto it = s.find(channels[c]);
            if (it == s.end() || it->second.size() < want) return false;
        }
        return true;
    };
    std::vector<bool> done(clients.size(), false);
    waitUntil(
        [&] {
            bool all = true;
            for (std::size_t i = 0; i < clients.size(); ++i) {
                if (done[i]) continue;
                while (const auto p = clients[i]->packet(20))
                    if (!p->info) got[i].push_back(*p);
                done[i] = enough(i);
                all = all && done[i];
            }
            return all;
        },
        60000);
}

// Eight clients read a fast line from its first record while one has
// stopped reading and nine flood the server with INFO requests in one
// write each and never read: each of the eight gets every sample the
// simulator sent, and the archive is whole.
TEST(SeedLinkServe, EveryReaderGetsEverySampleBesideAStalledAndFloodingClients)
{
    constexpr int kFrames = 90, kRate = 1275;
    RecordSession s({"--fast", "--rate-code", "255", "--frames", std::to_string(kFrames)},
                    serving({"--seedlink-max-per-address", "32"}));
    ASSERT_TRUE(s.recorder);
    const int port = portFrom(*s.recorder);
    ASSERT_GT(port, 0) << s.recorder->errText();

    SlClient stalled(port, 4096);
    ASSERT_TRUE(stalled.connected());
    stalled.send("HELLO\r\nDATA 1\r\n");
    std::vector<std::unique_ptr<SlClient>> floods;
    for (const char* level :
         {"ALL", "STREAMS", "STREAMS", "STREAMS", "STREAMS", "GAPS", "GAPS", "GAPS", "GAPS"}) {
        std::string requests;
        for (int i = 0; i < 1000; ++i) requests += std::string("INFO ") + level + "\r\n";
        floods.push_back(std::make_unique<SlClient>(port));
        // What the server does not take stays in the kernel: the write may
        // not go through whole, and need not.
        floods.back()->sendSome(requests);
    }

    std::vector<std::unique_ptr<SlClient>> readers;
    for (int i = 0; i < 8; ++i) {
        readers.push_back(std::make_unique<SlClient>(port));
        ASSERT_EQ(readers.back()->hello().rfind("SeedLink v3.1 (Kalvex ", 0), 0u);
        readers.back()->send("DATA 1\r\n");
    }
    std::vector<std::vector<SlPacket>> got(readers.size());
    readUntil(readers, got, std::size_t{kFrames} * kRate, kFastChannels);

    sim::FrameConfig config;
    config.rateCode = 255;
    config.channels = 3;
    const auto sent = sentCounts(config, kFrames);
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(kFastChannels[c]);
        const auto expected = framesOf(sent, c, 0, kFrames);
        EXPECT_EQ(s.samplesOf(kFastChannels[c], "2026.349"), expected);
        for (std::size_t i = 0; i < readers.size(); ++i) {
            SCOPED_TRACE("reader " + std::to_string(i));
            EXPECT_EQ(samplesByChannel(got[i])[kFastChannels[c]], expected);
            for (std::size_t k = 1; k < got[i].size(); ++k)
                ASSERT_EQ(got[i][k].seq, got[i][k - 1].seq + 1) << "a gap or a repeat";
        }
    }
    EXPECT_TRUE(s.recorder->running());
}

struct Refusal {
    const char* name;
    std::string sent;
    const char* reply;    // the line that comes back; nullptr: none
    const char* journal;  // what the recorder says; nullptr: it stays connected
};

// What a client that is wrong gets, and what the operator sees of it.
TEST(SeedLinkServe, WrongClientsAreAnsweredOrDropped)
{
    const Refusal cases[] = {
        {"an unknown command", "HELLO THERE\r\nFROB\r\n", "ERROR", nullptr},
        {"a station this recorder is not", "STATION NOPE XX\r\n", "ERROR", nullptr},
        {"its own station", "station  KALVX  XX\n", "OK", nullptr},
        {"a bad selector", "STATION KALVX XX\rSELECT EH#\r", "OK", nullptr},
        {"bad commands in a row",
         std::string(40, '\0') +
             [] {
                 std::string junk;
                 for (int i = 0; i < 25; ++i) junk += "junk " + std::to_string(i) + "\r\n";
                 return junk;
             }(),
         nullptr, "bad commands in a row"},
        {"a line of 20 KB", std::string(20000, 'A'), nullptr, "line over"},
        {"binary junk", std::string("\x01\x02\xff\xfe\r\n", 6), "ERROR", nullptr},
    };
    RecordSession s({}, serving());
    ASSERT_TRUE(s.recorder);
    const int port = portFrom(*s.recorder);
    ASSERT_GT(port, 0) << s.recorder->errText();
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        SlClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(c.sent);
        if (c.reply) {
            const auto reply = client.line();
            ASSERT_TRUE(reply);
            // The first reply: a HELLO's identity line is skipped.
            if (reply->starts_with("SeedLink")) client.line();
            const auto answer = reply->starts_with("SeedLink") ? client.line() : reply;
            EXPECT_EQ(answer.value_or("(none)"), c.reply);
        }
        if (c.journal) {
            EXPECT_TRUE(waitUntil([&] { return !client.pump(100); }, 15000)) << "not closed";
            EXPECT_TRUE(s.recorder->waitForOutput(c.journal, 5000)) << s.recorder->errText();
        }
    }
    EXPECT_TRUE(s.recorder->running());
}

// A client asks INFO ID as a keepalive in the middle of its stream: the
// records come between data packets and the stream goes on, in order.
TEST(SeedLinkServe, InfoMidStreamComesBetweenPacketsAndTheDataGoesOn)
{
    RecordSession s({"--now"}, serving());
    ASSERT_TRUE(s.recorder);
    const int port = portFrom(*s.recorder);
    ASSERT_GT(port, 0) << s.recorder->errText();
    SlClient client(port);
    client.hello();
    client.send("STATION KALVX XX\r\nSELECT 00EHZ.D\r\nDATA\r\nEND\r\n");
    ASSERT_EQ(client.line().value_or(""), "OK");
    ASSERT_EQ(client.line().value_or(""), "OK");
    ASSERT_EQ(client.line().value_or(""), "OK");

    std::vector<SlPacket> data;
    while (data.size() < 2)
        if (const auto p = client.packet(15000); p && !p->info)
            data.push_back(*p);
        else
            FAIL() << "no data: " << s.recorder->errText();
    const std::string xml = client.info("ID", &data);
    EXPECT_NE(xml.find("<seedlink"), std::string::npos) << xml;
    std::string channel;
    client.info("NOSUCHLEVEL", &data, &channel);
    EXPECT_EQ(channel, "ERR");
    const std::size_t before = data.size();
    while (data.size() < before + 2)
        if (const auto p = client.packet(15000); p && !p->info)
            data.push_back(*p);
        else
            FAIL() << "the data stopped";
    for (std::size_t k = 0; k < data.size(); ++k) {
        const auto r = decodeRecord(data[k].record);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->channel, "EHZ");
        if (k > 0) {
            EXPECT_GT(data[k].seq, data[k - 1].seq);
            EXPECT_GT(r->start, decodeRecord(data[k - 1].record)->end);
        }
    }
}

// The recorder stops and starts again on the same archive while a client
// reads: asking for its last number + 1, the client goes on with no gap in
// the numbers and no sample twice.
TEST(SeedLinkServe, ARestartedRecorderResumesAClientWithNoGapAndNoRepeat)
{
    RecordSession s({"--now"}, serving());
    ASSERT_TRUE(s.recorder);
    int port = portFrom(*s.recorder);
    ASSERT_GT(port, 0) << s.recorder->errText();
    std::vector<SlPacket> got;
    {
        SlClient client(port);
        client.hello();
        client.send("DATA\r\n");
        while (got.size() < 6)
            if (const auto p = client.packet(15000))
                got.push_back(*p);
            else
                FAIL() << "no data: " << s.recorder->errText();
    }
    s.recorder->signal(SIGTERM);
    ASSERT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();
    // The same port: a client reconnects where it was.
    s.recorder = std::make_unique<ChildProcess>(std::vector<std::string>{
        KALVEX_RECORD_PATH, "--archive", s.archive, "--seedlink",
        "127.0.0.1:" + std::to_string(port), "--flush-seconds", "1", s.dir.path() + "/tty"});
    ASSERT_EQ(portFrom(*s.recorder), port) << s.recorder->errText();
    // Records come that the client has not seen yet.
    const auto written = [&] {
        std::size_t n = 0;
        for (const char* chan : {"EHZ", "EHN", "EHE"})
            if (fs::exists(s.file(chan, "2026.349")))
                n += readMseed(s.file(chan, "2026.349")).records.size();
        return n;
    };
    const std::size_t already = written();
    ASSERT_TRUE(waitUntil([&] { return written() >= already + 6; }, 30000));
    char resume[32];
    std::snprintf(resume, sizeof resume, "DATA %06x\r\n", got.back().seq + 1);
    SlClient client(port);
    client.hello();
    client.send(resume);
    const std::size_t before = got.size();
    while (got.size() < before + 9)
        if (const auto p = client.packet(20000))
            got.push_back(*p);
        else
            FAIL() << "no data after the restart: " << s.recorder->errText();
    std::map<std::string, std::int64_t> lastEnd;
    for (std::size_t k = 0; k < got.size(); ++k) {
        if (k > 0) {
            ASSERT_EQ(got[k].seq, got[k - 1].seq + 1) << "at " << k;
        }
        const auto r = decodeRecord(got[k].record);
        ASSERT_TRUE(r);
        if (lastEnd.count(r->channel)) {
            EXPECT_GT(r->start, lastEnd[r->channel]) << "at " << k;
        }
        lastEnd[r->channel] = r->end;
    }
}

struct Limit {
    const char* name;
    std::vector<std::string> options;
    int clients;       // opened in turn
    const char* told;  // the first line the last of them gets
    const char* journal;
};

// More clients than --seedlink-max-clients or from one address than
// --seedlink-max-per-address, or one from outside --seedlink-allow:
// refused at once, told why, with a line in the journal.
TEST(SeedLinkServe, ClientsBeyondTheLimitsAreRefusedWithALine)
{
    const Limit cases[] = {
        {"a third of two",
         {"--seedlink-max-clients", "2"},
         3,
         "ERROR LIMIT refused: every client slot of this server is taken (2)",
         "refused: already 2 clients (--seedlink-max-clients)"},
        {"a third from one address",
         {"--seedlink-max-per-address", "2"},
         3,
         "ERROR LIMIT refused: already 2 clients from this address",
         "refused: already 2 clients from 127.0.0.1 (--seedlink-max-per-address)"},
        {"the ninth from one address by default",
         {},
         9,
         "ERROR LIMIT refused: already 8 clients from this address",
         "refused: already 8 clients from 127.0.0.1"},
        {"loopback outside the list",
         {"--seedlink-allow", "192.0.2.0/24"},
         1,
         "ERROR UNAUTHORIZED refused: this server does not serve this address",
         "refused: not in --seedlink-allow"},
        {"loopback in the list",
         {"--seedlink-allow", "127.0.0.0/8"},
         1,
         "SeedLink v3.1 (Kalvex ",
         "connected"},
        {"loopback in the list as IPv4-mapped",
         {"--seedlink-allow", "::ffff:127.0.0.0/104"},
         1,
         "SeedLink v3.1 (Kalvex ",
         "connected"},
        {"all of IPv6 is no IPv4",
         {"--seedlink-allow", "::/0"},
         1,
         "ERROR UNAUTHORIZED",
         "refused: not in --seedlink-allow"},
    };
    for (const Limit& c : cases) {
        SCOPED_TRACE(c.name);
        RecordSession s({}, serving(c.options));
        ASSERT_TRUE(s.recorder);
        const int port = portFrom(*s.recorder);
        ASSERT_GT(port, 0) << s.recorder->errText();
        std::vector<std::unique_ptr<SlClient>> open;
        for (int i = 0; i < c.clients; ++i) {
            open.push_back(std::make_unique<SlClient>(port));
            if (i + 1 < c.clients) {
                EXPECT_FALSE(open.back()->hello().empty());
            }
        }
        const std::string first = open.back()->hello();
        EXPECT_EQ(first.rfind(c.told, 0), 0u) << first;
        EXPECT_TRUE(s.recorder->waitForOutput(c.journal, 5000)) << s.recorder->errText();
    }
}

}  // namespace
}  // namespace kalvex::testing
