/*
 * Exercises the snapshot queue that joins a SnapshotSender to a SnapshotReceiver: the byte
 * estimate behind its limits, which snapshots are displaced at those limits, and what each end
 * sees once the other is gone. Test snapshots are told apart by their timestamps, so a list of
 * received timestamps shows both what survived and in which order. Sending reports its outcome as
 * a SendStatus, while receive() waits for a snapshot and comes back empty once no sender is left
 * and the queue is drained. Tests that read a channel to its end therefore have to give up their
 * senders first.
 */
#include <metrics_server/backends/snapshot_channel.h>

#include <cstdint>
#include <string>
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

// Moves the sender into a scope that ends at once, so the loop stops on an empty receive() instead
// of blocking. The channel cannot send afterwards, and a copy of the sender still alive elsewhere
// would keep the loop waiting.
std::vector<std::uint64_t> drain(SnapshotChannel& channel) {
  std::vector<std::uint64_t> stamps;
  { SnapshotSender gone = std::move(channel.sender); }
  while (auto s = channel.receiver.receive()) stamps.push_back(s->timestamp);
  return stamps;
}

// A snapshot of `metrics` counters with names of `name_bytes` bytes.
AggregatedTimestamp sized(std::uint64_t ts, std::size_t metrics, std::size_t name_bytes = 16) {
  AggregatedTimestamp s{{}, ts};
  s.data.resize(metrics);
  for (std::size_t i = 0; i < metrics; ++i) {
    s.data[i].metric_name = metrics::make_shared_name(std::string(name_bytes, 'a' + static_cast<char>(i % 26)));
    s.data[i].kind = CounterValue{i};
  }
  return s;
}

TEST(SnapshotChannelTest, EstimateGrowsWithMetricsNamesAndQuantiles) {
  const auto small = estimated_bytes(sized(0, 10));
  // Ten small estimates count the fixed cost of a snapshot ten times, the large one only once;
  // subtracting ten struct sizes allows for that.
  EXPECT_GE(estimated_bytes(sized(0, 100)), 10 * small - 10 * sizeof(AggregatedTimestamp));
  // Names grow from 16 to 1016 bytes, so ten metrics must add exactly 10 * 1000 bytes.
  EXPECT_EQ(estimated_bytes(sized(0, 10, 1016)) - small, 10u * 1000u);
  TimingValue timing;
  timing.quantiles.assign(100, QuantileValue{});
  AggregatedTimestamp timer;
  timer.data.push_back({metrics::make_shared_name("t"), std::move(timing)});
  EXPECT_GE(estimated_bytes(timer), 100 * sizeof(QuantileValue));

  // A timer's histogram buckets count in every copy, though the copies share them.
  const auto without = estimated_bytes(timer);
  std::get<TimingValue>(timer.data[0].kind).buckets = TimingBuckets(std::vector<TimingBucket>(5000, TimingBucket{1, 1}));
  EXPECT_GE(estimated_bytes(timer) - without, 5000 * sizeof(TimingBucket));
  const AggregatedTimestamp copy = timer;
  EXPECT_EQ(estimated_bytes(copy), estimated_bytes(timer));
}

TEST(SnapshotChannelTest, BeyondEitherBoundTheOldestGoFirstAndAreCounted) {
  // The limits below are multiples of this estimate, which works because all offered snapshots
  // have 50 metrics with names of equal length.
  const std::uint64_t one = estimated_bytes(sized(0, 50));
  struct Case {
    const char* what;
    ChannelLimits limits;
    std::vector<SendStatus> statuses;  // of the offers of snapshots 0..4
    std::vector<std::uint64_t> kept;
  };
  // With room for two snapshots, 0 and 1 fit, then 2 pushes out 0, 3 pushes out 1 and 4 pushes out
  // 2, leaving 3 and 4. With room for half of one, 0 still enters the empty queue, and each later
  // offer displaces its predecessor.
  const Case cases[] = {
      {"count bound", {3, one * 100},
       {SendStatus::Accepted, SendStatus::Accepted, SendStatus::Accepted, SendStatus::Displaced, SendStatus::Displaced},
       {2, 3, 4}},
      {"byte bound", {1024, one * 2},
       {SendStatus::Accepted, SendStatus::Accepted, SendStatus::Displaced, SendStatus::Displaced, SendStatus::Displaced},
       {3, 4}},
      {"a snapshot alone beyond the bytes stays", {1024, one / 2},
       {SendStatus::Accepted, SendStatus::Displaced, SendStatus::Displaced, SendStatus::Displaced, SendStatus::Displaced},
       {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto channel = make_snapshot_channel(c.limits);
    std::vector<SendStatus> statuses;
    for (std::uint64_t i = 0; i < 5; ++i) statuses.push_back(channel.sender.try_send(sized(i, 50)));
    EXPECT_EQ(statuses, c.statuses);
    // Has to be read before drain(), which moves the sender out of the channel.
    EXPECT_EQ(channel.sender.stats().queue_dropped.load(), 5 - c.kept.size());
    EXPECT_EQ(drain(channel), c.kept);
  }
}

TEST(SnapshotChannelTest, TakenSnapshotsFreeTheirBytes) {
  const std::uint64_t one = estimated_bytes(sized(0, 50));
  // Room for two snapshots, but 100 pass through one at a time. If receive() did not give the
  // bytes back, the third offer would already be Displaced.
  auto channel = make_snapshot_channel(ChannelLimits{1024, one * 2});
  for (std::uint64_t i = 0; i < 100; ++i) {
    ASSERT_EQ(channel.sender.try_send(sized(i, 50)), SendStatus::Accepted) << i;
    ASSERT_EQ(channel.receiver.receive()->timestamp, i);
  }
  EXPECT_EQ(channel.sender.stats().queue_dropped.load(), 0u);
}

TEST(SnapshotChannelTest, AGoneReceiverKeepsTheQueueForTheOneAReopenAttaches) {
  auto channel = make_snapshot_channel();
  ASSERT_EQ(channel.sender.try_send(snapshot_at(1)), SendStatus::Accepted);
  EXPECT_FALSE(channel.sender.reopen()) << "the receiver is still there";
  { SnapshotReceiver gone = std::move(channel.receiver); }
  // Disconnected does not mean discarded: snapshot 2 is queued all the same and comes out in the
  // final drain.
  EXPECT_EQ(channel.sender.try_send(snapshot_at(2)), SendStatus::Disconnected);
  auto again = channel.sender.reopen();
  ASSERT_TRUE(again);
  EXPECT_EQ(channel.sender.try_send(snapshot_at(3)), SendStatus::Accepted);
  // drain() reads from channel.receiver, so the reopened receiver has to take that place first.
  channel.receiver = std::move(*again);
  EXPECT_EQ(drain(channel), (std::vector<std::uint64_t>{1, 2, 3}));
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
  // Empty whether the other thread has already reset its copy or does so while this call waits.
  EXPECT_FALSE(channel.receiver.receive());
  last.join();
}

TEST(SnapshotChannelTest, AsyncReceiveTakesSnapshotsFromAnotherThreadInOrder) {
  // The count bound exceeds the 200 offers and the byte bound is out of reach, so nothing is
  // displaced however far the producer runs ahead.
  auto channel = make_snapshot_channel(ChannelLimits{1000, UINT64_MAX});
  std::vector<std::uint64_t> received;
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto s = co_await channel.receiver.async_receive()) received.push_back(s->timestamp);
  }, asio::detached);
  // The thread's closure owns the last sender. It is destroyed when the thread finishes, which
  // ends the coroutine's loop and lets io.run() return.
  std::thread producer([sender = std::move(channel.sender)]() mutable {
    for (std::uint64_t i = 0; i < 200; ++i) {
      ASSERT_EQ(sender.try_send(snapshot_at(i)), SendStatus::Accepted);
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
    // The receiver moves into the coroutine's closure, so destroying the io_context with the
    // coroutine still suspended destroys the receiver too.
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
