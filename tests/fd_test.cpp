/*
 * Checks that Fd closes the descriptor it holds when it is destroyed or reset, and leaves open one
 * it gave away through release, using fcntl F_GETFD to tell whether a number is open.
 */
#include "platform/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace {

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

int openNull()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(Fd, ClosesWhatItHoldsAndNothingItHandedOn)
{
    const int kept = openNull();
    ASSERT_GE(kept, 0);
    int handed = -1;
    {
        kalvex::Fd owner(kept);
        handed = owner.release();
        EXPECT_EQ(owner.get(), -1);
    }
    EXPECT_TRUE(isOpen(handed));
    ::close(handed);

    const int first = openNull();
    const int second = openNull();
    ASSERT_GE(second, 0);
    {
        kalvex::Fd owner(first);
        owner.reset(second);
        EXPECT_FALSE(isOpen(first));
        EXPECT_TRUE(isOpen(second));
    }
    EXPECT_FALSE(isOpen(second));
}

}  // namespace
