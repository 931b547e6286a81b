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

std::vector<std::int32_t> archived(const RecordSession& s, const std::string& chan)
{
    std::vector<std::int32_t> out;
    const std::string path = s.file(chan, "2026.349");
    if (!fs::exists(path)) return out;
    for (const auto& t : readMseed(path).traces)
        out.insert(out.end(), t.samples.begin(), t.samples.end());
    return out;
}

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
        EXPECT_EQ(archived(s, channels[c]), framesOf(sent, c, 0, kFrames));
    }
}

}  // namespace
}  // namespace kalvex::testing
