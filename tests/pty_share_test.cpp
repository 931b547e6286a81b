// A share on a real pseudo-terminal, read as a monitor would read its port.
#include "record/pty_share.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace kalvex::record {
namespace {

namespace fs = std::filesystem;

// The digitizer's request character, which the recorder gives its shares.
constexpr char kRequest = '>';

class PtyShareTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("kalvex-share-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        link = (dir / "share").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // Opens the link as a port is opened, raw.
    int openReader() const
    {
        const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            termios tio{};
            ::tcgetattr(fd, &tio);
            ::cfmakeraw(&tio);
            ::tcsetattr(fd, TCSANOW, &tio);
        }
        return fd;
    }
    static std::vector<std::uint8_t> readAll(int fd)
    {
        std::vector<std::uint8_t> got;
        std::uint8_t buffer[4096];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 100) > 0) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    fs::path dir;
    std::string link;
};

TEST_F(PtyShareTest, AReaderGetsTheBytesAndOnlyRequestsGoBack)
{
    std::string error;
    auto share = PtyShare::create(link, error);
    ASSERT_TRUE(share) << error;
    EXPECT_EQ(fs::read_symlink(link).string(), share->slavePath());
    const int reader = openReader();
    ASSERT_GE(reader, 0);

    const std::vector<std::uint8_t> bytes{'H', 'D', 'A', 0x3E, 0x00, 0x0A, 0xFF, 0x0D};
    share->offer(bytes);
    EXPECT_EQ(readAll(reader), bytes);  // raw: no echo, no translation
    // The device's own '>' is not echoed back.
    EXPECT_FALSE(share->takeRequests(0, true, kRequest).request);

    ASSERT_EQ(::write(reader, "a>b>\n", 5), 5);
    pollfd p{share->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    EXPECT_TRUE(share->takeRequests(0, true, kRequest).request);
    EXPECT_EQ(share->requestsPassed(), 1u);
    EXPECT_EQ(share->requestsRefused(), 1u) << "two in one second";
    EXPECT_EQ(share->bytesSent(), bytes.size());
    ::close(reader);
}

// One request a second goes on, and none while the device is not ready for
// it; a reader that writes without end is read a bounded piece at a time.
TEST_F(PtyShareTest, RequestsGoOnAtMostOneASecondAndOnlyToAReadyDevice)
{
    std::string error;
    auto share = PtyShare::create(link, error);
    ASSERT_TRUE(share) << error;
    const int reader = openReader();
    ASSERT_GE(reader, 0);
    struct Step {
        const char* written;
        std::int64_t nowMillis;
        bool ready;
        bool passes;
    };
    const Step steps[] = {
        {">", 5000, false, false},  // the device closed, or its last request queued
        {">", 5001, true, true},   {">", 5999, true, false},  // within the second
        {"x", 5500, true, false},                             // no request in it
        {">>>", 6001, true, true},  // a second after the last that passed: one of three
        {">", 7001, false, false}, {">", 7002, true, true},
    };
    std::uint64_t refused = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.nowMillis);
        const auto n = static_cast<ssize_t>(std::strlen(step.written));
        ASSERT_EQ(::write(reader, step.written, static_cast<std::size_t>(n)), n);
        pollfd p{share->fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 1000), 1);
        const PtyShare::Taken taken = share->takeRequests(step.nowMillis, step.ready, kRequest);
        EXPECT_EQ(taken.request, step.passes);
        EXPECT_FALSE(taken.full);
        refused += std::count(step.written, step.written + n, '>') - (step.passes ? 1 : 0);
        EXPECT_EQ(share->requestsRefused(), refused);
    }
    EXPECT_EQ(share->requestsPassed(), 3u);

    const std::string flood(3 * PtyShare::kReadLimit, '>');
    ASSERT_EQ(::write(reader, flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
    pollfd p{share->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    const PtyShare::Taken first = share->takeRequests(9000, true, kRequest);
    EXPECT_TRUE(first.request);
    EXPECT_TRUE(first.full) << "a bounded read";
    EXPECT_EQ(share->requestsRefused(), refused + PtyShare::kReadLimit - 1);
    ::close(reader);
}

// Nobody reads for a long while, then a monitor opens the share: it gets
// the newest bytes within a short backlog, never the stall's old ones.
TEST_F(PtyShareTest, AShareNobodyReadsNeverWaitsAndKeepsNoOldBytes)
{
    std::string error;
    auto share = PtyShare::create(link, error);
    ASSERT_TRUE(share) << error;
    const std::vector<std::uint8_t> old(1000, 0x11);
    // A megabyte with no reader, in chunks a millisecond apart as a port
    // hands them on (nine times the line's speed).
    for (int i = 0; i < 1000; ++i) {
        share->offer(old);
        ::usleep(1000);
    }
    EXPECT_GT(share->bytesDropped(), 0u);
    EXPECT_EQ(share->bytesSent() + share->bytesDropped(), 1'000'000u);

    const int reader = openReader();
    ASSERT_GE(reader, 0);
    share->offer(std::vector<std::uint8_t>(10, 0x22));
    const std::vector<std::uint8_t> got = readAll(reader);
    ASSERT_GE(got.size(), 10u);
    EXPECT_LE(got.size(), std::size_t{PtyShare::kBacklogLimit} + 2000 + 10);
    EXPECT_EQ(got.back(), 0x22);
    EXPECT_EQ(share->bytesSent() + share->bytesDropped(), 1'000'010u);
    ::close(reader);
}

TEST_F(PtyShareTest, TheLinkReplacesAStaleLinkOnlyAndGoesWithTheShare)
{
    fs::create_symlink("/nonexistent/pts/99", link);
    std::string error;
    {
        auto share = PtyShare::create(link, error);
        ASSERT_TRUE(share) << error;
        EXPECT_EQ(fs::read_symlink(link).string(), share->slavePath());
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

    std::ofstream(link) << "keep me";
    EXPECT_FALSE(PtyShare::create(link, error));
    EXPECT_NE(error.find("not a symbolic link"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_regular_file(link));

    EXPECT_FALSE(PtyShare::create((dir / "no" / "such" / "dir").string(), error));
    EXPECT_NE(error.find("cannot place the link"), std::string::npos) << error;
}

TEST_F(PtyShareTest, ASharesGroupIsTheDevicesWhenAsked)
{
    std::string error;
    auto share = PtyShare::create(link, error);
    ASSERT_TRUE(share) << error;
    const std::string device = (dir / "device").string();
    std::ofstream(device) << "";
    ASSERT_TRUE(share->openToGroupOf(device, error)) << error;
    struct stat pts {
    }, dev{};
    ASSERT_EQ(::stat(share->slavePath().c_str(), &pts), 0);
    ASSERT_EQ(::stat(device.c_str(), &dev), 0);
    EXPECT_EQ(pts.st_gid, dev.st_gid);
    EXPECT_EQ(pts.st_mode & 0777, 0660u);
    EXPECT_FALSE(share->openToGroupOf((dir / "missing").string(), error));
}

}  // namespace
}  // namespace kalvex::record
