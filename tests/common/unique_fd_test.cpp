#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "testing/scratch_dir.hpp"

namespace velmora {
namespace {

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
    testing::ScratchDir dir;
    int raw = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(raw, 0);
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(b.get(), raw);
    EXPECT_EQ(b.close(), 0);
    EXPECT_FALSE(b.valid());
    EXPECT_EQ(b.close(), EBADF);  // never a second close of a number now reused
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST(UniqueFd, PipeEndsAreCloseOnExecAndConnected) {
    int read_raw = -1;
    {
        PipeEnds ends = open_pipe();
        ASSERT_TRUE(ends.read.valid());
        ASSERT_TRUE(ends.write.valid());
        read_raw = ends.read.get();
        EXPECT_EQ(::fcntl(read_raw, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(::fcntl(ends.write.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        ASSERT_EQ(::write(ends.write.get(), "x", 1), 1);
        char got = 0;
        ASSERT_EQ(::read(read_raw, &got, 1), 1);
        EXPECT_EQ(got, 'x');
    }
    EXPECT_EQ(::fcntl(read_raw, F_GETFD), -1);  // both ends closed with the pair
}

}  // namespace
}  // namespace velmora
