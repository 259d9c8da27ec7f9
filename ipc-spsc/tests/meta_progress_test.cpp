// How far a connection's Metas have been handled, as a processing thread sees it: only a task
// that waits without reading, over a socket with nothing unread, or one that has finished,
// counts as caught up.
#include <ipc_spsc/meta_progress.h>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ipc_spsc::server {
namespace {

struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void client_sends(std::size_t bytes) {
    const std::string data(bytes, 'm');
    EXPECT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  void task_reads(std::size_t bytes) {
    std::string data(bytes, '\0');
    EXPECT_EQ(::read(fds[0], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  int fds[2] = {-1, -1};
};

TEST(MetaProgressTest, CaughtUpOnlyWhileWaitingOverAnEmptySocketOrWhenFinished) {
  SocketPair socket;
  MetaProgress metas(socket.fds[0]);
  EXPECT_FALSE(metas.caught_up()) << "a task that has not waited yet may hold a Meta";
  metas.waiting();
  EXPECT_TRUE(metas.caught_up());
  socket.client_sends(12);
  EXPECT_FALSE(metas.caught_up()) << "a Meta lies unread in the socket";
  metas.reading();
  socket.task_reads(12);
  EXPECT_FALSE(metas.caught_up()) << "read but not handled yet";
  metas.waiting();
  EXPECT_TRUE(metas.caught_up());
  metas.waiting();  // repeated: still the same wait
  EXPECT_TRUE(metas.caught_up());

  socket.client_sends(3);
  metas.reading();
  metas.finished();
  EXPECT_TRUE(metas.caught_up()) << "no Meta will be read any more, unread bytes or not";
  metas.waiting();
  EXPECT_TRUE(metas.caught_up()) << "finished stays finished";
}

}  // namespace
}  // namespace ipc_spsc::server
