// kalvex_sim on its pseudo-terminal, read with plain POSIX as a host would:
// the fault options reach the line as the encoder lays them out. Counts and
// order only; the deadlines are generous and bound a failure, not a speed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/frame_encoder.h"
#include "sim/text_parse.h"

// The test's own environment, handed unchanged to the spawned simulator.
extern char** environ;

namespace {

using namespace kalvex::sim;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using Options = std::vector<std::pair<std::string, std::string>>;

constexpr auto kDeadline = 20s;

// Spawns the simulator with stdout on a pipe, takes its first line as the pty slave path, then
// opens the slave and collects bytes; the destructor closes the port, sends SIGTERM and reaps the
// child unless exitStatus already did.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args)
    {
        int out[2];
        // On failure pid_ stays -1 and slave_ stays empty, which the tests catch by asserting on
        // slave().
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child the write end becomes stdout and both original pipe ends are closed, so
        // stdout is the child's only hold on the pipe.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        args.insert(args.begin(), KALVEX_SIM_PATH);
        std::vector<char*> argv;
        // data() gives the non-const char* that posix_spawn wants; the pointers aim into args,
        // which outlives the call.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, KALVEX_SIM_PATH, &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The first line is the slave's path.
        const auto deadline = Clock::now() + kDeadline;
        char c = 0;
        // One byte per read so nothing past the newline is consumed. Since the parent has closed
        // its write end, a read of 0 once the child closes stdout ends the loop, as does an error;
        // the 100 ms poll lets the deadline be rechecked.
        while (pid_ > 0 && Clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if (::read(out[0], &c, 1) != 1 || c == '\n') break;
            slave_ += c;
        }
        ::close(out[0]);
    }
    ~SimProcess()
    {
        if (port_ >= 0) ::close(port_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Opens the slave as the monitor does and asks for frames.
    bool open()
    {
        // Non-blocking, so read never waits and poll does the waiting; O_NOCTTY keeps the pty from
        // becoming the test's controlling terminal.
        port_ = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        return port_ >= 0 && ::write(port_, ">", 1) == 1;
    }

    // Reads until `want` bytes are in, the device goes, or `within` passes.
    void read(std::size_t want, Clock::duration within = kDeadline)
    {
        const auto deadline = Clock::now() + within;
        std::uint8_t buf[4096];
        while (!gone_ && received_.size() < want && Clock::now() < deadline) {
            pollfd p{port_, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The time left in milliseconds, at least 1: a negative poll timeout would wait
            // forever.
            if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 1))) <= 0)
                continue;
            // Never more than is still wanted, so received_ stops exactly at want; the stall test
            // relies on this when it asks for one byte too many.
            const std::size_t room = std::min(sizeof buf, want - received_.size());
            const ssize_t n = ::read(port_, buf, room);
            if (n > 0)
                received_.insert(received_.end(), buf, buf + n);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                gone_ = true;  // EIO: the master is closed
        }
    }
    // The largest size_t as the target, so only the device going or the deadline ends the reads.
    void readToEnd() { read(~std::size_t{0}); }

    // The exit status, or -1 if it is still running at the deadline.
    int exitStatus()
    {
        const auto deadline = Clock::now() + kDeadline;
        int status = 0;
        while (Clock::now() < deadline) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // A death by signal is reported as 128 plus the signal number, as shells do, so it
                // can never read as a clean 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    const std::string& slave() const { return slave_; }
    const std::vector<std::uint8_t>& received() const { return received_; }
    bool gone() const { return gone_; }

private:
    pid_t pid_ = -1;
    std::string slave_;
    int port_ = -1;
    std::vector<std::uint8_t> received_;
    bool gone_ = false;
};

std::vector<std::string> commandLine(std::vector<std::string> base, const Options& faults)
{
    for (const auto& [option, value] : faults) {
        base.push_back(option);
        base.push_back(value);
    }
    return base;
}

// The bytes the simulator should send: the same faults added to a local config, each addFault call
// expected to return false, and `frames` frames from the encoder laid end to end.
std::vector<std::uint8_t> encoded(FrameConfig cfg, const Options& faults, int frames)
{
    for (const auto& [option, value] : faults) EXPECT_FALSE(addFault(cfg.faults, option, value));
    FrameEncoder enc(cfg);
    std::vector<std::uint8_t> out;
    for (int i = 0; i < frames; ++i) {
        const auto f = enc.next();
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

std::size_t frameBytes(std::uint8_t rateCode, int channels)
{
    return kFrameStartBytes + blockBytes(rateCode, channels);
}

// Each row runs 40 frames at full speed with --exit-after and compares the whole byte stream with
// the local encoding; this holds only while FrameConfig{}'s defaults match what the command line
// leaves, --rate-code 20 included.
TEST(SimPty, FaultsReachTheLineAsEncoded)
{
    const Options rows[] = {
        {{"--noise-between", "300"}, {"--noise-frame", "2:10240"}},
        {{"--cut-frame", "2"}, {"--cut-frame", "3:5"}},
        {{"--stall", "2:0.3"}, {"--stall", "3:0.2:500"}},
        {{"--burst", "2:30:0.2"}},
        {{"--rate-change", "5:40"}, {"--rate-change", "9:0"}, {"--cut-frame", "6"}},
    };
    for (const auto& faults : rows) {
        SimProcess sim(
            commandLine({"--fast", "--frames", "40", "--exit-after", "--rate-code", "20"}, faults));
        ASSERT_FALSE(sim.slave().empty());
        ASSERT_TRUE(sim.open()) << std::strerror(errno);
        sim.readToEnd();
        // The process exits after its frames and the master closes, so readToEnd ends on the
        // device going rather than on the deadline.
        EXPECT_TRUE(sim.gone()) << faults[0].first;
        EXPECT_EQ(sim.received(), encoded(FrameConfig{}, faults, 40)) << faults[0].first;
        EXPECT_EQ(sim.exitStatus(), 0);
    }
}

TEST(SimPty, StallSendsItsBytesThenNothing)
{
    SimProcess sim({"--fast", "--stall", "2:600"});
    ASSERT_TRUE(sim.open());
    // One whole frame at rate code 20 with three channels, then the 17 bytes of frame 2 that come
    // before the stall.
    const std::size_t upToStall = frameBytes(20, 3) + 17;
    sim.read(upToStall + 1, 1s);  // one byte more than is due for 10 min
    ASSERT_EQ(sim.received().size(), upToStall);
    // The last 17 bytes received, which begin frame 2.
    const std::vector<std::uint8_t> start(sim.received().end() - 17,
                                          sim.received().begin() + upToStall);
    EXPECT_EQ(std::string(start.begin(), start.begin() + 3), "HDA");
    EXPECT_EQ(start[3 + 5], 20);  // the rate code: the header is under way
}

TEST(SimPty, BurstComesAtOnceAfterItsPause)
{
    // One frame a second otherwise: 30 frames in the deadline only as a burst.
    SimProcess sim({"--rate-code", "1", "--channels", "1", "--burst", "2:30:0.5"});
    ASSERT_TRUE(sim.open());
    const std::size_t frame = frameBytes(1, 1);
    // Frame 1 plus the burst of 30; at one frame a second, ten seconds would bring only about ten.
    sim.read(31 * frame, 10s);
    EXPECT_EQ(sim.received().size(), 31 * frame);
}

TEST(SimPty, VanishClosesThePortMidBlockAndRemovesTheLink)
{
    // mkdtemp rewrites the XXXXXX in place, so dir then names the new directory.
    char dir[] = "/tmp/kalvex-simpty.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/port";
    {
        SimProcess sim({"--fast", "--link", link, "--vanish", "3:500"});
        struct stat st {};
        // The link already exists by the time the slave path has been read.
        ASSERT_EQ(::lstat(link.c_str(), &st), 0);
        ASSERT_TRUE(sim.open());
        sim.readToEnd();
        EXPECT_TRUE(sim.gone());
        // Two whole frames and 500 bytes of the third, then the port closes mid-block.
        EXPECT_EQ(sim.received().size(), 2 * frameBytes(20, 3) + 500);
        EXPECT_EQ(sim.exitStatus(), 0);
        // Once the process has exited, the link is gone.
        EXPECT_NE(::lstat(link.c_str(), &st), 0);
    }
    ::rmdir(dir);
}

}  // namespace
