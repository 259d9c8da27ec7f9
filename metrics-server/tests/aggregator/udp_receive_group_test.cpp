/*
 * Runs groups of UDP receiver threads that share one loopback port and records which thread got
 * which datagram. A group is built in two steps: the sockets are bound together, then one thread
 * per socket is spawned, each with a handler that writes to its own slot of a shared,
 * mutex-guarded record. Tests send from ordinary sockets, wait for the total count and then check
 * spread, order and truncation. Further tests cover who may bind a group's port and how the
 * kernel's wrapping drop count is turned into increments.
 */
#include <metrics_server/aggregator/udp_receive_group.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace velmard::aggregator {
namespace {

using udp_input::UdpSocket;
using velmard_test::wait_until;

// What every handler of a group saw: per thread, the datagrams in arrival order.
struct Seen {
  std::mutex mu;
  std::vector<std::vector<std::string>> per_thread;  // guarded by mu
  std::size_t total = 0;                             // guarded by mu

  std::size_t count() {
    std::lock_guard lock(mu);
    return total;
  }
};

// Runs on a receiver thread. It copies the payload into the slot of its index and raises the total
// under the same lock, so a reader that sees the total also finds the datagrams behind it.
class RecordingHandler final : public DatagramHandler {
 public:
  RecordingHandler(std::shared_ptr<Seen> seen, std::size_t index) : seen_(std::move(seen)), index_(index) {}
  void on_datagram(std::span<const std::byte> datagram) override {
    std::lock_guard lock(seen_->mu);
    // The explicit length keeps zero bytes in the payload and records an empty datagram as an
    // empty string.
    seen_->per_thread[index_].emplace_back(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    ++seen_->total;
  }

 private:
  std::shared_ptr<Seen> seen_;
  std::size_t index_;
};

int udp_sender() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

void send_to(int fd, std::uint16_t port, const std::string& payload) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(payload.size()));
}

// A running group of `threads` receivers on a loopback port.
class ReceiveGroupTest : public testing::Test {
 protected:
  void start(std::size_t threads, ReceiveGroupOptions options = {"test source"}) {
    auto sockets = bind_receive_sockets("127.0.0.1:0", threads);
    ASSERT_TRUE(sockets) << sockets.error();
    ASSERT_EQ(sockets->size(), threads);
    port_ = sockets->front().local_port();
    for (const auto& socket : *sockets) ASSERT_EQ(socket.local_port(), port_);
    // Sized before any thread starts, because handlers index into it and never grow it.
    seen_->per_thread.resize(threads);
    // Each factory call takes the next index. The lambda holds `next` by reference, so it may be
    // called only while start() is running and at most `threads` times.
    std::size_t next = 0;
    auto started = spawn_receive_group(std::move(*sockets), options, flag_,
                                       [&] { return std::make_unique<RecordingHandler>(seen_, next++); });
    ASSERT_TRUE(started);
    threads_ = std::move(*started);
  }
  void TearDown() override {
    // One flag serves the whole group, so the threads run out their time-outs side by side and not
    // one after another. If start() failed, there is nothing to join.
    flag_->store(true);
    for (auto& thread : threads_) thread.join();  // each ends within its receive time-out
  }

  TerminationFlag flag_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::vector<metrics::JoinHandle> threads_;
  std::uint16_t port_ = 0;
};

// Many clients spread over the threads; each client's datagrams reach one thread, in order.
TEST_F(ReceiveGroupTest, SendersSpreadOverThreadsAndKeepTheirOrder) {
  constexpr int kSenders = 24;
  constexpr int kPerSender = 60;  // several recvmmsg batches each
  start(3);
  std::vector<int> senders;
  for (int s = 0; s < kSenders; ++s) senders.push_back(udp_sender());
  for (int i = 0; i < kPerSender; ++i) {
    // Senders take turns, so their datagrams are interleaved on the wire. "5:17" is datagram 17 of
    // sender 5; in all 24 * 60 = 1440 are sent.
    for (int s = 0; s < kSenders; ++s) send_to(senders[s], port_, std::to_string(s) + ":" + std::to_string(i));
  }
  for (int fd : senders) ::close(fd);
  ASSERT_TRUE(wait_until([&] { return seen_->count() == kSenders * kPerSender; })) << seen_->count();

  std::lock_guard lock(seen_->mu);
  std::map<int, std::size_t> thread_of;
  std::size_t busy_threads = 0;
  for (std::size_t t = 0; t < seen_->per_thread.size(); ++t) {
    busy_threads += seen_->per_thread[t].empty() ? 0 : 1;
    std::map<int, int> last;
    for (const auto& datagram : seen_->per_thread[t]) {
      const int sender = std::stoi(datagram.substr(0, datagram.find(':')));
      const int seq = std::stoi(datagram.substr(datagram.find(':') + 1));
      // emplace keeps the thread first seen for a sender, so a datagram of the same sender found
      // under another thread shows up as a mismatch.
      auto [where, fresh] = thread_of.emplace(sender, t);
      EXPECT_EQ(where->second, t) << "sender " << sender << " reached two threads";
      if (last.count(sender)) {
        EXPECT_EQ(seq, last[sender] + 1) << "sender " << sender;
      }
      last[sender] = seq;
    }
  }
  // With an even spread, all 24 senders land on one of 3 sockets about once in 3^23, or 94
  // billion, runs. Asking for all three to be busy would fail about once in 5600.
  EXPECT_GE(busy_threads, 2u) << "24 senders all hashed to one of 3 sockets";
}

TEST_F(ReceiveGroupTest, LargeDatagramsArriveWholeAndLongerOnesAreCut) {
  // One thread, so slot 0 holds everything in order, and a receive limit of 1000 bytes. The
  // 1500-byte datagram loses its last 500 bytes, which do not turn up as a datagram of their own:
  // the count stays at 3.
  start(1, ReceiveGroupOptions{"test source", 1000, 4});
  const int sender = udp_sender();
  send_to(sender, port_, std::string(1000, 'a'));
  send_to(sender, port_, std::string(1500, 'b'));
  send_to(sender, port_, "");
  ::close(sender);
  ASSERT_TRUE(wait_until([&] { return seen_->count() == 3; }));
  std::lock_guard lock(seen_->mu);
  EXPECT_EQ(seen_->per_thread[0][0], std::string(1000, 'a'));
  EXPECT_EQ(seen_->per_thread[0][1], std::string(1000, 'b'));
  EXPECT_EQ(seen_->per_thread[0][2], "");
}

TEST(ReceiveSockets, OneSocketKeepsItsPortToItselfAGroupSharesIt) {
  // `single` and, further down, `group` must stay alive, since the refusals depend on their ports
  // still being held.
  auto single = bind_receive_sockets("127.0.0.1:0", 1);
  ASSERT_TRUE(single);
  const std::string taken = "127.0.0.1:" + std::to_string(single->front().local_port());
  auto again = bind_receive_sockets(taken, 2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), EADDRINUSE);

  auto group = bind_receive_sockets("127.0.0.1:0", 2);
  ASSERT_TRUE(group);
  const std::string shared = "127.0.0.1:" + std::to_string(group->front().local_port());
  auto outsider = UdpSocket::bind(shared);
  ASSERT_FALSE(outsider) << "a socket outside the group cannot bind the group's port";
  EXPECT_EQ(outsider.error(), EADDRINUSE);
  auto other_group = bind_receive_sockets(shared, 2);
  ASSERT_FALSE(other_group) << "a second daemon's group does not join the first one";
  EXPECT_EQ(other_group.error(), EADDRINUSE);
  EXPECT_EQ(bind_receive_sockets("not an address", 2).error(), EINVAL);
}

// The kernel's 32-bit count as the datagrams and the socket report it: older counts carried by
// datagrams that waited in the queue change nothing, and the count wraps.
TEST(KernelDrops, FollowsTheCountAsItGrowsAndWraps) {
  // advance() returns how far the count moved past the highest one seen. After 5, the older 3
  // yields 0 and is not remembered, so 9 yields 4.
  KernelDrops drops;
  EXPECT_EQ(drops.advance(0), 0u);
  EXPECT_EQ(drops.advance(5), 5u);
  EXPECT_EQ(drops.advance(5), 0u);
  EXPECT_EQ(drops.advance(3), 0u) << "a datagram queued before the last drops";
  EXPECT_EQ(drops.advance(9), 4u);
  // Modulo 2^32 this is 4294967286 ahead of 9 or 10 behind it, and the shorter way wins. The next
  // steps each stay below 2^31 so that they read as growth.
  EXPECT_EQ(drops.advance(UINT32_MAX), 0u) << "far behind, not 4 billion ahead";
  EXPECT_EQ(drops.advance(0x7fff0000u), 0x7fff0000u - 9);
  EXPECT_EQ(drops.advance(0xfff00000u), 0xfff00000u - 0x7fff0000u);
  EXPECT_EQ(drops.advance(0x10u), 0x100010u) << "across the wrap";
}

}  // namespace
}  // namespace velmard::aggregator
