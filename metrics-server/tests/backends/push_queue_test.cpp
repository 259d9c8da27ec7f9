// The byte-bounded queue of unsent requests: order, the bound, oldest dropped first (the one
// in delivery included), and the samples counted for what was dropped.

#include <metrics_server/backends/push_queue.h>

#include <string>

#include <gtest/gtest.h>

namespace velmard::aggregator::backends::push {
namespace {

Batch batch(std::size_t bytes, std::uint64_t samples) {
  return Batch{std::make_shared<const std::string>(bytes, 'x'), samples, 0};
}

TEST(PushQueue, KeepsOrderAndDropsTheOldestBeyondTheBound) {
  PushQueue queue(100);
  EXPECT_EQ(queue.push(batch(40, 1)), 0u);
  EXPECT_EQ(queue.push(batch(40, 2)), 0u);
  EXPECT_EQ(queue.bytes(), 80u);
  EXPECT_EQ(queue.push(batch(40, 3)), 1u);  // the first goes
  EXPECT_EQ(queue.push(batch(90, 4)), 5u);  // both older ones go
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.begin()->samples, 4u);
  EXPECT_EQ(queue.push(batch(101, 6)), 4u);  // larger than the whole bound: kept alone
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.begin()->samples, 6u);
}

TEST(PushQueue, TheRequestInDeliveryIsDroppedFirstAndItsSenderSeesIt) {
  PushQueue queue(100);
  queue.push(batch(60, 1));
  queue.push(batch(30, 2));
  const Batch in_delivery = *queue.begin();
  EXPECT_TRUE(queue.alive(in_delivery.sequence));
  EXPECT_EQ(queue.push(batch(30, 3)), 1u);
  EXPECT_FALSE(queue.alive(in_delivery.sequence));
  queue.finish(in_delivery.sequence);  // gives up: the next one must stay
  ASSERT_EQ(queue.size(), 2u);
  const Batch next = *queue.begin();
  EXPECT_EQ(next.samples, 2u);
  queue.finish(next.sequence);
  EXPECT_EQ(queue.begin()->samples, 3u);
  EXPECT_EQ(queue.bytes(), 30u);
}

TEST(PushQueue, ABoundOfZeroKeepsTheNewestOnly) {
  PushQueue queue(0);
  EXPECT_EQ(queue.push(batch(10, 1)), 0u);
  EXPECT_EQ(queue.push(batch(10, 2)), 1u);
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.begin()->samples, 2u);
}

TEST(PushQueue, EmptyQueueHasNothingToBegin) {
  PushQueue queue(10);
  EXPECT_EQ(queue.begin(), nullptr);
  queue.push(batch(5, 1));
  const auto sequence = queue.begin()->sequence;
  queue.finish(sequence);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.bytes(), 0u);
}

}  // namespace
}  // namespace velmard::aggregator::backends::push
