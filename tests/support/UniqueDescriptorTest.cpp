/*
 * Checks the descriptor owner against real descriptors opened on /dev/null, using fcntl(F_GETFD)
 * to tell whether a number is still open. Covers closing on destruction and through close, release
 * handing the number back without closing it, moves transferring ownership, and close reporting
 * the error of the system call.
 */
#include "support/UniqueDescriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utility>

namespace varnello {
namespace {

bool isOpen(int descriptor) {
    // F_GETFD returns -1 for a number that is not an open descriptor.
    return ::fcntl(descriptor, F_GETFD) != -1;
}

int openNull() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueDescriptor, ClosesWhatItOwnsExactlyOnce) {
    int descriptor = openNull();
    ASSERT_GE(descriptor, 0);
    { const UniqueDescriptor owner(descriptor); }
    EXPECT_FALSE(isOpen(descriptor)) << "closed when destroyed";

    descriptor = openNull();
    UniqueDescriptor owner(descriptor);
    EXPECT_EQ(owner.close(), 0);
    EXPECT_FALSE(owner.valid());
    EXPECT_FALSE(isOpen(descriptor));
    // A second close on an emptied owner returns 0.
    EXPECT_EQ(owner.close(), 0) << "nothing left to close";

    descriptor = openNull();
    int released = -1;
    {
        UniqueDescriptor keeper(descriptor);
        released = keeper.release();
    }
    EXPECT_EQ(released, descriptor);
    EXPECT_TRUE(isOpen(descriptor)) << "a released descriptor stays open";
    ::close(descriptor);
}

TEST(UniqueDescriptor, MovingHandsOverOwnershipAndClosesWhatIsReplaced) {
    const int first = openNull();
    const int second = openNull();
    UniqueDescriptor a(first);
    UniqueDescriptor b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), first);

    UniqueDescriptor c(second);
    c = std::move(b);
    // Move-assignment closes the descriptor c held before it takes over b's.
    EXPECT_FALSE(isOpen(second)) << "the replaced descriptor is closed";
    EXPECT_TRUE(isOpen(first));
    EXPECT_EQ(c.get(), first);
}

TEST(UniqueDescriptor, CloseReportsTheErrorOfClose) {
    const int descriptor = openNull();
    ::close(descriptor);
    UniqueDescriptor stale(descriptor);
    // The number was closed beforehand, so close fails with EBADF, and the owner is still left
    // empty.
    EXPECT_EQ(stale.close(), EBADF);
    EXPECT_FALSE(stale.valid());
}

} // namespace
} // namespace varnello
