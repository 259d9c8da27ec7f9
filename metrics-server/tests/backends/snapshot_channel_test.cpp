#include <metrics_server/backends/snapshot_channel.h>

#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace velmard::aggregator::processing {
namespace {

namespace asio = boost::asio;

AggregatedTimestamp snapshot_at(std::uint64_t ts) {
  return AggregatedTimestamp{{{metrics::make_shared_name("m"), CounterValue{ts}}}, ts};
}

TEST(SnapshotChannelTest, OffersNeverBlockAndTellFullFromDisconnected) {
  auto channel = make_snapshot_channel(3);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(channel.sender.try_send(snapshot_at(i)), SendStatus::Accepted);
  EXPECT_EQ(channel.sender.try_send(snapshot_at(3)), SendStatus::Full);
  EXPECT_EQ(channel.receiver.receive()->timestamp, 0u);
  EXPECT_EQ(channel.sender.try_send(snapshot_at(4)), SendStatus::Accepted);
  { SnapshotReceiver gone = std::move(channel.receiver); }
  EXPECT_EQ(channel.sender.try_send(snapshot_at(5)), SendStatus::Disconnected);
}

TEST(SnapshotChannelTest, ClosesOnlyWhenEverySenderIsGoneAndQueueIsDrained) {
  auto channel = make_snapshot_channel();
  std::optional<SnapshotSender> copy(channel.sender);
  ASSERT_EQ(channel.sender.try_send(snapshot_at(1)), SendStatus::Accepted);
  ASSERT_EQ(copy->try_send(snapshot_at(2)), SendStatus::Accepted);
  { SnapshotSender gone = std::move(channel.sender); }
  EXPECT_EQ(channel.receiver.receive()->timestamp, 1u);
  std::thread last([&] { copy.reset(); });  // wakes the receiver blocked below
  EXPECT_EQ(channel.receiver.receive()->timestamp, 2u);
  EXPECT_FALSE(channel.receiver.receive());
  last.join();
}

TEST(SnapshotChannelTest, AsyncReceiveTakesSnapshotsFromAnotherThreadInOrder) {
  auto channel = make_snapshot_channel();
  std::vector<std::uint64_t> received;
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto s = co_await channel.receiver.async_receive()) received.push_back(s->timestamp);
  }, asio::detached);
  std::thread producer([sender = std::move(channel.sender)]() mutable {
    for (std::uint64_t i = 0; i < 200; ++i) {
      while (sender.try_send(snapshot_at(i)) == SendStatus::Full) std::this_thread::yield();
    }
  });
  io.run();  // returns once the producer dropped its sender and everything was taken
  producer.join();
  ASSERT_EQ(received.size(), 200u);
  for (std::uint64_t i = 0; i < 200; ++i) EXPECT_EQ(received[i], i);
}

TEST(SnapshotChannelTest, OffersAfterTheEventLoopIsGoneSeeADisconnectedChannel) {
  auto channel = make_snapshot_channel();
  {
    asio::io_context io;
    asio::co_spawn(io, [rx = std::move(channel.receiver)]() mutable -> asio::awaitable<void> {
      while (co_await rx.async_receive()) {
      }
    }, asio::detached);
    io.run_one();  // the coroutine now waits for a snapshot
  }
  EXPECT_EQ(channel.sender.try_send(snapshot_at(1)), SendStatus::Disconnected);
}

}  // namespace
}  // namespace velmard::aggregator::processing
