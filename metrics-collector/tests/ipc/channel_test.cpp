// The metric channel: capacity split over lanes, full and closed offers, waiting pops, and
// exact delivery from several producers.
#include <metrics_collector/ipc/channel.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace metrics_collector::ipc {
namespace {

using metrics::MetricKind;
using metrics::PushResult;

// The map has no prefix, so the name is stored as plain "m" under id 1. Tests declare the fixture
// before the channel, so the map outlives the channel and the NameRefs offered to it stay valid.
struct Fixture {
  Fixture() { map.register_metric(metrics::MetricId{1}, "m"); }
  NameRef name() const { return map.lookup(metrics::MetricId{1}); }
  SharedMetricsMap map;
};

TEST(ChannelTest, CapacityFromTheMemoryBudget) {
  // One metric per 32 bytes, at least one: 10485760 / 32 = 327680, while 31 / 32 rounds down to 0
  // and is raised to 1. An unset budget gives the same result as 10 MiB.
  const std::pair<std::optional<std::uint64_t>, std::size_t> cases[] = {
      {10485760, 327680}, {64, 2}, {32, 1}, {31, 1}, {1, 1}, {std::nullopt, 327680}};
  for (const auto& [budget, capacity] : cases) EXPECT_EQ(channel_capacity(budget), capacity);
}

// Each lane takes its share; a lane that is full refuses while the others still accept.
TEST(ChannelTest, LanesShareTheCapacity) {
  struct Case {
    std::size_t capacity, lanes;
    std::vector<std::size_t> per_lane;
  };
  // The remainder goes to the first lanes: 10 over 4 is 2 each with 2 left over, hence 3, 3, 2, 2.
  // Every lane holds at least one metric, so 1 over 4 really holds 4, and zero lanes become one.
  const Case cases[] = {
      {10, 4, {3, 3, 2, 2}}, {8, 1, {8}}, {1, 4, {1, 1, 1, 1}}, {0, 0, {1}}, {2048, 2, {1024, 1024}}};
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.capacity << " over " << c.lanes);
    auto channel = metric_channel(c.capacity, c.lanes, f.map);
    ASSERT_EQ(channel.sender.lane_count(), c.per_lane.size());
    std::size_t total = 0;
    for (std::size_t lane = 0; lane < c.per_lane.size(); ++lane) {
      const LaneSender sender = channel.sender.lane(lane);
      for (std::size_t i = 0; i < c.per_lane[lane]; ++i)
        ASSERT_EQ(sender.offer(f.name(), MetricKind::counter(i)), PushResult::Pushed);
      EXPECT_EQ(sender.offer(f.name(), MetricKind::counter(0)), PushResult::Full);
      total += c.per_lane[lane];
    }
    EXPECT_EQ(channel.sender.capacity(), total);
    std::size_t popped = 0;
    while (channel.receiver.try_pop()) ++popped;
    EXPECT_EQ(popped, total);
    // Draining has to give the places back: lane 0 was full before the pops and accepts again
    // here.
    EXPECT_EQ(channel.sender.lane(0).offer(f.name(), MetricKind::counter(0)), PushResult::Pushed);
  }
}

TEST(ChannelTest, PoppedMetricsHoldTheRegistryName) {
  Fixture f;
  auto channel = metric_channel(4, 1, f.map);
  ASSERT_EQ(channel.sender.lane(0).offer(f.name(), MetricKind::gauge(3)), PushResult::Pushed);
  auto metric = channel.receiver.try_pop();
  ASSERT_TRUE(metric);
  // Compares addresses, not texts: the popped metric must share the registry's own string instead
  // of carrying a copy.
  EXPECT_EQ(metric->name.get(), f.name().shared().get());
  EXPECT_EQ(metric->kind, MetricKind::gauge(3));
  EXPECT_EQ(channel.receiver.try_pop(), std::nullopt);
}

TEST(ChannelTest, DroppingTheReceiverClosesTheChannel) {
  Fixture f;
  auto channel = metric_channel(4, 2, f.map);
  // Four places over two lanes leave this lane two. After one offer it still has room, so the
  // refusal below must come from the closing and not from a full lane.
  const LaneSender lane = channel.sender.lane(1);
  ASSERT_EQ(lane.offer(f.name(), MetricKind::counter(1)), PushResult::Pushed);
  { MetricReceiver gone = std::move(channel.receiver); }
  EXPECT_TRUE(lane.is_closed());
  EXPECT_EQ(lane.offer(f.name(), MetricKind::counter(2)), PushResult::Closed);
}

TEST(ChannelTest, PopWaitReturnsARecordOfferedMeanwhileOrNothingAtTheDeadline) {
  Fixture f;
  auto channel = metric_channel(4, 1, f.map);
  EXPECT_EQ(channel.receiver.pop_wait(std::chrono::milliseconds(5)), std::nullopt);
  std::thread producer([&] { channel.sender.lane(0).offer(f.name(), MetricKind::counter(9)); });
  // The producer may offer before or during the wait; both must deliver the record. The long limit
  // only matters when something fails or the machine is very slow.
  auto metric = channel.receiver.pop_wait(std::chrono::seconds(30));
  // Join before the assertion: a failing ASSERT_TRUE returns from the test, and destroying a
  // thread that is still joinable terminates the program.
  producer.join();
  ASSERT_TRUE(metric);
  EXPECT_EQ(metric->kind, MetricKind::counter(9));
}

// Four producers on their own lanes through a small channel: every record arrives once, and
// the records of one producer in the order it offered them.
TEST(ChannelTest, DeliversEveryRecordOnceInLaneOrder) {
  constexpr std::size_t kProducers = 4;
  constexpr std::uint64_t kPerProducer = 100000;
  Fixture f;
  // Only 16 places per lane for 100000 records each, so the producers are likely to meet full
  // lanes and the retry path gets exercised.
  auto channel = metric_channel(64, kProducers, f.map);
  std::vector<std::thread> producers;
  for (std::size_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      const LaneSender lane = channel.sender.lane(p);
      // A record refused as Full is offered again until it is taken, so none is skipped and the
      // payloads of a lane run 0, 1, 2 and so on.
      for (std::uint64_t i = 0; i < kPerProducer; ++i) {
        const auto kind = MetricKind{p, i};  // the tag field carries the producer
        while (lane.offer(f.name(), kind) == PushResult::Full) std::this_thread::yield();
      }
    });
  }
  // next[p] is the payload expected from producer p. Records of different producers may interleave
  // freely; only the order within one producer is checked.
  std::vector<std::uint64_t> next(kProducers, 0);
  bool in_order = true;
  std::uint64_t received = 0;
  // If a record were lost, the count would never reach 400000; the deadline ends the loop so that
  // the checks below can report it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (received < kProducers * kPerProducer && std::chrono::steady_clock::now() < deadline) {
    auto item = channel.receiver.try_pop_item();
    if (!item) {
      std::this_thread::yield();
      continue;
    }
    // After the first mismatch the short circuit stops advancing next, so the flag stays false
    // while counting goes on.
    in_order = in_order && item->kind.payload == next[item->kind.tag]++;
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, kProducers * kPerProducer);
  EXPECT_TRUE(in_order);
  // The loop stops at the expected count, so a surplus record would still be waiting here.
  EXPECT_EQ(channel.receiver.try_pop(), std::nullopt);
}

}  // namespace
}  // namespace metrics_collector::ipc
