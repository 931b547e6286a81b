/*
 * Checks ByteSource's replay in front of a port: bytes given back are taken before the port's,
 * count in waiting() and set position() back by their number, a take reads from the port only what
 * the replay lacks, and clear() drops the replay.
 */
#include "acquisition/byte_source.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "fakes/fakes.h"

namespace kalvex {
namespace {

std::array<std::uint8_t, kHeaderSize> header(std::uint8_t first)
{
    std::array<std::uint8_t, kHeaderSize> h;
    std::iota(h.begin(), h.end(), first);
    return h;
}

TEST(ByteSource, GivenBackBytesComeFirstAndCountAsWaiting)
{
    testing::FakePort port;
    port.rx = {100, 101, 102};
    ByteSource source(port);
    source.giveBack(header(1));
    // 18 is the 15 header bytes given back plus the port's 3; kHeaderSize is 15, as out[13]
    // holding 15 shows.
    EXPECT_EQ(source.waiting(), 18);
    EXPECT_EQ(source.position(), -kHeaderSize);

    std::uint8_t c = 0;
    ASSERT_TRUE(source.takeOne(c));
    EXPECT_EQ(c, 1);
    // The rest of the replay and the port's bytes in one take, the port read
    // only for what the replay lacks.
    std::array<std::uint8_t, 16> out{};
    port.ops.clear();
    EXPECT_EQ(source.take(out), 16);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[13], 15);
    EXPECT_EQ(out[14], 100);
    EXPECT_EQ(out[15], 101);
    EXPECT_EQ(port.ops, (std::vector<std::string>{"len 2", "read 2"}));
    // Position counts port bytes: -15, plus the 15 replayed, plus the 2 read from the port, gives
    // 2.
    EXPECT_EQ(source.position(), 2);
    EXPECT_EQ(source.waiting(), 1);
}

TEST(ByteSource, AShortReadGivesWhatCameAndCountsIt)
{
    testing::FakePort port;
    port.rx = {1, 2, 3, 4, 5};
    port.shortRead = {{5, 2}};
    ByteSource source(port);
    std::array<std::uint8_t, 5> out{};
    // Only the 2 bytes the short read gave are taken and counted.
    EXPECT_EQ(source.take(out), 2);
    EXPECT_EQ(source.position(), 2);

    port.rx.clear();
    std::uint8_t c = 0;
    EXPECT_FALSE(source.takeOne(c));
    EXPECT_EQ(source.position(), 2);
}

TEST(ByteSource, ClearedSourceForgetsWhatWasGivenBack)
{
    testing::FakePort port;
    ByteSource source(port);
    source.giveBack(header(1));
    source.clear();
    EXPECT_EQ(source.waiting(), 0);
    std::uint8_t c = 0;
    EXPECT_FALSE(source.takeOne(c));
}

}  // namespace
}  // namespace kalvex
