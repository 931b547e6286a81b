#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "record_roundtrip.h"

// The live half never costs the archive a sample: the recorder read by a
// line that loses what is not taken in time (a UART's overrun), while
// SeedLink clients ask for the most expensive answers without pause.
namespace kalvex::testing {
namespace {

int portFrom(ChildProcess& recorder)
{
    const std::string mark = "serving SeedLink on 127.0.0.1:";
    if (!recorder.waitForOutput(mark, 15000)) return 0;
    const std::string& text = recorder.errText();
    return std::atoi(text.c_str() + text.find(mark) + mark.size());
}

// Sends `requests` in one write, reads whatever comes back until the server
// closes, and does it again, until told to stop.
class Attacker {
public:
    Attacker(int port, std::string requests) : port_(port), requests_(std::move(requests))
    {
        thread_ = std::thread([this] { run(); });
    }
    ~Attacker()
    {
        stop_ = true;
        thread_.join();
    }
    int rounds() const { return rounds_; }

private:
    void run()
    {
        while (!stop_) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                ::send(fd, requests_.data(), requests_.size(), MSG_NOSIGNAL) > 0) {
                char buffer[65536];
                while (!stop_) {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 100) <= 0) continue;
                    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
                }
                ++rounds_;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ::close(fd);
        }
    }

    int port_;
    std::string requests_;
    std::atomic<bool> stop_ = false;
    std::atomic<int> rounds_ = 0;
    std::thread thread_;
};

std::string repeated(const std::string& request, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) out += request;
    return out;
}

// A ring of more than 4096 records, then a paced line at the highest rate
// that drops what the recorder does not take in time, and eight clients
// that each send a thousand INFO requests in one write, again and again:
// every sample is in the archive and the line dropped nothing.
TEST(RecordLive, PipelinedInfoRequestsCostTheArchiveNothing)
{
    ScratchDir ring;
    const std::vector<std::string> serving = {"--seedlink", "127.0.0.1:0",     "--ring",
                                              ring.path(),  "--flush-seconds", "1"};
    {
        constexpr int kFill = 1000;
        RecordSession fill({"--fast", "--rate-code", "255", "--frames", std::to_string(kFill)},
                           serving);
        ASSERT_TRUE(fill.recorder);
        ASSERT_TRUE(waitUntil(
            [&] { return fill.samplesIn(fill.file("GHZ", "2026.349")) >= kFill * 1275u; }, 120000))
            << fill.recorder->errText();
        fill.recorder->signal(SIGTERM);
        ASSERT_EQ(fill.recorder->wait(20000), 0) << fill.recorder->errText();
    }

    constexpr int kFrames = 25, kRate = 1275;
    RecordSession s({"--overrun", "--rate-code", "255", "--frames", std::to_string(kFrames)},
                    serving);
    ASSERT_TRUE(s.recorder);
    const int port = portFrom(*s.recorder);
    ASSERT_GT(port, 0) << s.recorder->errText();
    {
        std::vector<std::unique_ptr<Attacker>> attackers;
        for (int i = 0; i < 4; ++i)
            attackers.push_back(
                std::make_unique<Attacker>(port, repeated("INFO STREAMS\r\n", 1000)));
        for (int i = 0; i < 4; ++i)
            attackers.push_back(std::make_unique<Attacker>(port, repeated("INFO GAPS\r\n", 1000)));
        EXPECT_TRUE(waitUntil(
            [&] {
                return s.samplesIn(s.file("GHZ", "2026.349")) >=
                       static_cast<std::size_t>(kFrames) * kRate;
            },
            90000))
            << s.recorder->errText();
    }
    s.recorder->signal(SIGTERM);
    EXPECT_EQ(s.recorder->wait(30000), 0) << s.recorder->errText();
    s.sim->signal(SIGTERM);
    s.sim->wait(10000);
    EXPECT_NE(s.sim->errText().find("overrun: 0 bytes dropped"), std::string::npos)
        << s.sim->errText();

    sim::FrameConfig config;
    config.rateCode = 255;
    config.channels = 3;
    const auto sent = sentCounts(config, kFrames);
    const char* const channels[] = {"GHZ", "GHN", "GHE"};
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(channels[c]);
        EXPECT_EQ(s.samplesOf(channels[c], "2026.349"), framesOf(sent, c, 0, kFrames));
    }
}

// A port another program holds at the start costs the live half only: the
// recording goes on, and the server starts once the port is free.
TEST(RecordLive, APortInUseIsTriedAgainWhileTheArchiveRecords)
{
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length);
    const int port = ntohs(a.sin_port);

    RecordSession s({"--now"},
                    {"--seedlink", "127.0.0.1:" + std::to_string(port), "--flush-seconds", "1"});
    ASSERT_TRUE(s.recorder);
    EXPECT_TRUE(s.recorder->waitForOutput("the SeedLink server is off and tried again", 15000))
        << s.recorder->errText();
    EXPECT_TRUE(waitUntil([&] { return s.samplesIn(s.file("EHZ", "2026.349")) >= 300; }, 20000))
        << s.recorder->errText();
    ::close(holder);
    ASSERT_TRUE(s.recorder->waitForOutput("the SeedLink server is on again", 30000))
        << s.recorder->errText();
    EXPECT_NE(s.recorder->errText().find("serving SeedLink on 127.0.0.1:" + std::to_string(port)),
              std::string::npos);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_GT(::send(client, "HELLO\r\n", 7, MSG_NOSIGNAL), 0);
    char reply[256] = {};
    pollfd p{client, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0);
    ASSERT_GT(::recv(client, reply, sizeof reply - 1, 0), 0);
    EXPECT_EQ(std::string(reply).rfind("SeedLink v3.1", 0), 0u) << reply;
    ::close(client);
    s.recorder->signal(SIGTERM);
    EXPECT_EQ(s.recorder->wait(20000), 0) << s.recorder->errText();
}

}  // namespace
}  // namespace kalvex::testing
