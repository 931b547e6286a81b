// The port's tap on a real pseudo-terminal: every byte, once, in order, as
// it comes, while the reader takes its time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/qt_serial_port.h"
#include "qt_helpers.h"

namespace kalvex {
namespace {

using testing::waitFor;

class Counter final : public SerialListener {
public:
    void bytesArrived() override { ++reports; }
    void portLost(const PortLoss&) override {}
    int reports = 0;
};

TEST(SerialTap, SeesEveryByteOnceBeforeAnySlowReadTakesIt)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    char name[128];
    ASSERT_EQ(::ptsname_r(master, name, sizeof name), 0);

    QtSerialPort port(PortTable({name}));
    Counter counter;
    port.setListener(&counter);
    std::vector<std::uint8_t> tapped;
    port.setTap(
        [&](std::span<const std::uint8_t> b) { tapped.insert(tapped.end(), b.begin(), b.end()); });
    port.setCommPort(1);
    ASSERT_TRUE(port.open());

    // More than the port holds, so that part waits behind a full hold.
    std::vector<std::uint8_t> sent(45000);
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::size_t written = 0;
    std::vector<std::uint8_t> read;
    ASSERT_TRUE(waitFor([&] {
        if (written < sent.size()) {
            const ssize_t n = ::write(master, sent.data() + written,
                                      std::min<std::size_t>(4096, sent.size() - written));
            if (n > 0) written += static_cast<std::size_t>(n);
        }
        EXPECT_LE(port.inBufferCount(), int(kReceiveBufferSize));
        // A slow reader: 1000 bytes a turn, and only once the hold is full
        // or the sender is done.
        if (port.inBufferCount() >= int(kReceiveBufferSize) || written == sent.size()) {
            std::vector<std::uint8_t> chunk(1000);
            port.setInputLen(1000);
            chunk.resize(static_cast<std::size_t>(port.input(chunk)));
            read.insert(read.end(), chunk.begin(), chunk.end());
        }
        return read.size() == sent.size();
    }));
    EXPECT_EQ(tapped, sent);
    EXPECT_EQ(read, sent);
    EXPECT_GT(counter.reports, 0);
    port.close();
    EXPECT_EQ(port.inBufferCount(), 0);
    ::close(master);
}

}  // namespace
}  // namespace kalvex
