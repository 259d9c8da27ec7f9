/*
 * Exercises BoundedQueue first from a single thread, for capacity, order, refusal, closing and
 * destruction, then with four producers and four consumers at once. The contended test encodes the
 * sender in each value, so consumers can check order locally while shared counters record
 * deliveries. Those counters are judged only after the threads are joined.
 */
#include <metrics/bounded_queue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace metrics {
namespace {

TEST(BoundedQueueTest, HoldsExactlyItsCapacityInOrder) {
  // Covers a single cell and a capacity that is not a power of two.
  for (std::size_t capacity : {1u, 3u, 8u}) {
    SCOPED_TRACE(capacity);
    BoundedQueue<int> q(capacity);
    for (int round = 0; round < 3; ++round) {  // positions go round the cells several times
      // Adding round shifts the values, so a cell still holding the previous round's value would
      // show.
      for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(q.offer(static_cast<int>(i) + round), PushResult::Pushed);
      EXPECT_EQ(q.offer(-1), PushResult::Full);
      for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(q.try_pop(), static_cast<int>(i) + round);
      EXPECT_EQ(q.try_pop(), std::nullopt);
    }
  }
}

TEST(BoundedQueueTest, RefusedValueStaysWithTheCaller) {
  BoundedQueue<std::unique_ptr<int>> q(1);
  ASSERT_TRUE(q.try_push(std::make_unique<int>(1)));
  auto second = std::make_unique<int>(2);
  // std::move is only a cast: a refused push must leave the pointer unmoved, which the checks
  // below rely on.
  EXPECT_FALSE(q.try_push(std::move(second)));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second, 2);
}

TEST(BoundedQueueTest, ClosedRefusesPushesButKeepsQueuedValues) {
  BoundedQueue<int> q(4);
  ASSERT_EQ(q.offer(1), PushResult::Pushed);
  q.close();
  EXPECT_TRUE(q.is_closed());
  EXPECT_EQ(q.offer(2), PushResult::Closed);
  // Closing stops pushes only; the value queued before it still comes out, and then the queue
  // reads as empty.
  EXPECT_EQ(q.try_pop(), 1);
  EXPECT_EQ(q.try_pop(), std::nullopt);
}

TEST(BoundedQueueTest, DestroysValuesLeftInside) {
  auto tracked = std::make_shared<int>(0);
  {
    BoundedQueue<std::shared_ptr<int>> q(4);
    ASSERT_TRUE(q.try_push(std::shared_ptr<int>(tracked)));
    ASSERT_TRUE(q.try_push(std::shared_ptr<int>(tracked)));
    // tracked itself plus the two copies in the queue.
    EXPECT_EQ(tracked.use_count(), 3);
  }
  EXPECT_EQ(tracked.use_count(), 1);
}

// Several producers and consumers on a small queue: every value arrives exactly once, and the
// values of one producer arrive in the order it pushed them.
TEST(BoundedQueueTest, DeliversEveryValueOnceUnderContention) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr std::uint64_t kPerProducer = 50000;
  BoundedQueue<std::uint64_t> q(16);
  // One counter per value, 200000 in all, atomic because the consumers share them.
  std::vector<std::atomic<std::uint8_t>> seen(kProducers * kPerProducer);
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> order_ok{true};

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (std::uint64_t i = 0; i < kPerProducer; ++i) {
        // Producer p owns the values from p * 50000 to p * 50000 + 49999, so 100007 is number 7 of
        // producer 2.
        const std::uint64_t value = static_cast<std::uint64_t>(p) * kPerProducer + i;
        while (!q.try_push(std::uint64_t{value})) std::this_thread::yield();
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      std::vector<std::uint64_t> last(kProducers, 0);
      std::vector<bool> any(kProducers, false);
      // The shared count ends the loop, since an empty queue may only mean that the producers are
      // behind.
      while (received.load() < kProducers * kPerProducer) {
        auto value = q.try_pop();
        if (!value) {
          std::this_thread::yield();
          continue;
        }
        const std::size_t producer = *value / kPerProducer;
        // Each consumer compares only the values it popped itself. The any flag is needed because
        // producer 0 starts with value 0, which equals the initial last.
        if (any[producer] && *value <= last[producer]) order_ok = false;
        any[producer] = true;
        last[producer] = *value;
        seen[*value].fetch_add(1);
        received.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_TRUE(order_ok);
  std::size_t wrong = 0;
  // A lost value leaves 0 here and a duplicated one 2; both count as wrong.
  for (auto& s : seen) wrong += s.load() != 1 ? 1 : 0;
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(q.try_pop(), std::nullopt);
}

}  // namespace
}  // namespace metrics
