// The one owner of a descriptor: it closes once, when its owner goes or on
// reset, and ownership only moves.
#include "unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>
#include <utility>

namespace {

// Checks the ownership rules of the descriptor wrapper at compile time and then on real
// descriptors of /dev/null. The tests keep the raw number aside, since an emptied owner can no
// longer name it, and ask the kernel whether it is still open.
static_assert(!std::is_copy_constructible_v<qel::UniqueFd> && !std::is_copy_assignable_v<qel::UniqueFd>,
              "a copy would close the descriptor twice");
static_assert(std::is_nothrow_move_constructible_v<qel::UniqueFd> &&
              std::is_nothrow_move_assignable_v<qel::UniqueFd>);

// F_GETFD only reads the descriptor's flags, so the probe changes nothing; on a closed number it
// fails.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesOnceWhenItsLastOwnerGoes) {
    int raw = -1;
    {
        qel::UniqueFd a(open_null());
        raw = a.get();
        ASSERT_TRUE(a);
        qel::UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        qel::UniqueFd c;
        c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ResetClosesWhatItHeldAndReleaseGivesItUp) {
    qel::UniqueFd fd(open_null());
    const int first = fd.get();
    // The argument is opened while the first descriptor is still held, so the kernel cannot hand
    // out the same number again.
    fd.reset(open_null());
    EXPECT_NE(fd.get(), first);
    EXPECT_FALSE(is_open(first));
    const int second = fd.release();
    EXPECT_FALSE(fd);
    EXPECT_TRUE(is_open(second));
    EXPECT_EQ(fd.close(), 0);  // nothing held
    ::close(second);
}

TEST(UniqueFd, CloseReportsTheCloseAndLeavesNothingToCloseAgain) {
    qel::UniqueFd fd(open_null());
    const int raw = fd.get();
    EXPECT_EQ(fd.close(), 0);
    EXPECT_FALSE(fd);
    EXPECT_FALSE(is_open(raw));
    qel::UniqueFd bad(1000000);  // no such descriptor
    EXPECT_EQ(bad.close(), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
