/*
 * Tests ownership of file descriptors through moves, reset, release and close. The tests remember
 * the raw number and ask the kernel whether it is still open, so they see real closes and not just
 * the state of the wrapper.
 */
#include <metrics/owned_fd.h>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// F_GETFD changes nothing and fails on a closed number. The answer concerns the number, so it must
// be asked before another open can reuse it.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int new_descriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(OwnedFd, ClosesWhatItOwnsExactlyOnce) {
  int raw = -1;
  {
    metrics::OwnedFd fd(new_descriptor());
    raw = fd.get();
    ASSERT_TRUE(fd.valid());
    metrics::OwnedFd moved(std::move(fd));
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));
}

TEST(OwnedFd, MoveAssignmentAndResetCloseTheFormerDescriptor) {
  metrics::OwnedFd first(new_descriptor());
  metrics::OwnedFd second(new_descriptor());
  const int first_raw = first.get();
  const int second_raw = second.get();
  first = std::move(second);
  EXPECT_FALSE(is_open(first_raw));
  EXPECT_EQ(first.get(), second_raw);

  // Opened only after the check on first_raw, since the kernel hands out the lowest free number
  // and may return that same one.
  const int third_raw = new_descriptor();
  first.reset(third_raw);
  EXPECT_FALSE(is_open(second_raw));
  EXPECT_EQ(first.get(), third_raw);
}

TEST(OwnedFd, ReleaseGivesUpAndCloseReportsTheOutcome) {
  metrics::OwnedFd fd(new_descriptor());
  const int raw = fd.release();
  EXPECT_FALSE(fd.valid());
  EXPECT_TRUE(is_open(raw));

  metrics::OwnedFd again(raw);
  EXPECT_EQ(again.close(), 0);
  EXPECT_FALSE(is_open(raw));
  EXPECT_EQ(again.close(), 0);  // nothing left to close

  metrics::OwnedFd stale(raw);  // already closed: close() says so
  EXPECT_EQ(stale.close(), EBADF);
}

}  // namespace
