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

// The rule as a table: each step a client or the task takes, in order, and what a look of the
// processing thread must then answer.
TEST(MetaProgressTest, CaughtUpOnlyWhileWaitingOverAnEmptySocketOrWhenFinished) {
  enum class Step { Nothing, ClientSends, TaskReads, Waiting, Reading, Finished };
  struct Case {
    Step step;
    bool caught_up;
    const char* why;
  };
  const Case cases[] = {
      {Step::Nothing, false, "a task that has not waited yet may hold a Meta"},
      {Step::Waiting, true, "waiting over an empty socket"},
      {Step::ClientSends, false, "a Meta lies unread in the socket"},
      {Step::Reading, false, "the task reads"},
      {Step::TaskReads, false, "read but not handled yet"},
      {Step::Waiting, true, "handled, and the socket is empty"},
      {Step::Waiting, true, "a repeated wait is still the same wait"},
      {Step::ClientSends, false, "more unread bytes"},
      {Step::Reading, false, "the task reads them"},
      {Step::Finished, true, "no Meta will be read any more, unread bytes or not"},
      {Step::Waiting, true, "finished stays finished"},
      {Step::Reading, true, "finished stays finished"},
  };
  SocketPair socket;
  MetaProgress metas(socket.fds[0]);
  constexpr std::size_t kMetaBytes = 12;
  for (const Case& c : cases) {
    switch (c.step) {
      case Step::Nothing: break;
      case Step::ClientSends: socket.client_sends(kMetaBytes); break;
      case Step::TaskReads: socket.task_reads(kMetaBytes); break;
      case Step::Waiting: metas.waiting(); break;
      case Step::Reading: metas.reading(); break;
      case Step::Finished: metas.finished(); break;
    }
    EXPECT_EQ(metas.caught_up(), c.caught_up) << c.why;
  }
}

}  // namespace
}  // namespace ipc_spsc::server
