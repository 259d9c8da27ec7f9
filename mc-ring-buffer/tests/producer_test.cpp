// The database-process side of the queue: batching of `write`, never overtaking `read`, the
// overflow flag, opening errors, and a producer in another process.
#include <mc_ring_buffer/producer.h>

#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "queue_fixture.h"

namespace mc_ring_buffer {
namespace {

using testing::Queue;
using testing::record;
using testing::unique_name;

// The producer batch of 3 moves `write` only on every third push: 0, 0, 3, 3, 3, 6. The seventh
// record starts a new batch, so it stays invisible to the consumer until `flush` moves `write` to
// 7.
TEST(ProducerTest, PublishesWritePerBatchAndOnFlush) {
  Queue q(16, 1, 3);
  auto& producer = q.producer.producer();
  const std::uint64_t expected_write[] = {0, 0, 3, 3, 3, 6};
  for (std::uint64_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(producer.push(record(i)));
    EXPECT_EQ(q.write(), expected_write[i]) << "after record " << i;
  }
  ASSERT_TRUE(producer.push(record(6)));
  producer.flush();
  EXPECT_EQ(q.write(), 7u);
  EXPECT_EQ(producer.unpublished(), 0u);
}

// A queue of length 4 takes 3 records, since one slot stays free to tell full from empty. The
// batch of 10 is never reached, so the refused fourth push is what publishes the three pending
// records; otherwise the consumer would see an empty queue and never free a slot.
TEST(ProducerTest, PublishesHeldBackRecordsBeforeDroppingOne) {
  Queue q(4, 1, 10);
  auto& producer = q.producer.producer();
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(producer.push(record(i)));
  EXPECT_EQ(q.write(), 0u);
  EXPECT_EQ(q.header().overflow.load(), 0);
  EXPECT_FALSE(producer.push(record(3)));
  EXPECT_EQ(q.write(), 3u);
  EXPECT_EQ(q.header().overflow.load(), 1);
  EXPECT_EQ(q.drain(), (std::vector<std::uint64_t>{0, 1, 2}));
}

// Slots the consumer has taken but not yet released (read not published) stay untouched.
TEST(ProducerTest, NeverOvertakesThePublishedRead) {
  Queue q(8, 3, 1);
  auto& producer = q.producer.producer();
  for (std::uint64_t i = 0; i < 7; ++i) ASSERT_TRUE(producer.push(record(i)));
  auto& consumer = q.consumer.consumer();
  ASSERT_TRUE(consumer.pop_in_place_raw([](const metrics::Metric&) {}));
  ASSERT_TRUE(consumer.pop_in_place_raw([](const metrics::Metric&) {}));
  // With a consumer batch of 3, two taken records leave `read` at 0, so the producer still sees 7
  // of 7 usable slots occupied.
  EXPECT_EQ(q.read(), 0u);
  EXPECT_FALSE(producer.push(record(100)));
  ASSERT_TRUE(consumer.pop_in_place_raw([](const metrics::Metric&) {}));  // third: read = 3
  // Publishing `read` = 3 frees exactly three slots, which ids 7 to 9 fill. The refused records
  // with id 100 must leave no trace in the drained sequence.
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(producer.push(record(7 + i)));
  EXPECT_FALSE(producer.push(record(100)));
  EXPECT_EQ(q.drain(), (std::vector<std::uint64_t>{3, 4, 5, 6, 7, 8, 9}));
}

TEST(ProducerTest, DroppingTheProducerPublishesPendingRecords) {
  Queue q(8, 1, 100);
  ASSERT_TRUE(q.producer.producer().push(record(1)));
  // One record in a batch of 100 is still unpublished, so the consumer sees nothing until the
  // moved-to producer is destroyed at the end of its scope.
  EXPECT_TRUE(q.consumer.consumer().is_empty());
  { MmappedProducer gone = std::move(q.producer); }
  EXPECT_EQ(q.drain(), std::vector<std::uint64_t>{1});
}

TEST(OpenQueueTest, Errors) {
  const std::string missing = unique_name();
  auto none = open_queue(missing, 4, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_error().chain(), "Unable to open a shared memory object at " + missing +
                                                 "\nCaused by:\n  -> ENOENT: No such file or directory");

  auto small = create_queue(unique_name(), 4, 1, false, 0600);
  ASSERT_TRUE(small);
  const std::string name = *small->memory().unlink_name();
  auto larger = open_queue(name, 8, 1);
  ASSERT_FALSE(larger);
  EXPECT_EQ(larger.error().kind, ProducerError::Kind::SizeMismatch);
  // The sizes fit 64 bytes plus 24 per slot: 64 + 4 * 24 = 160 and 64 + 8 * 24 = 256.
  EXPECT_EQ(larger.error().message(),
            "The shared memory object at " + name + " has 160 bytes, expected at least 256");
  EXPECT_FALSE(open_queue(name, 0, 1));
}

// The producer runs in a child process, as a database process would; every record arrives
// once and in order although the queue is much smaller than the stream.
TEST(CrossProcessTest, ChildProducerStreamsThroughASmallQueue) {
  constexpr std::uint64_t kRecords = 200000;
  const std::string name = unique_name();
  auto queue = create_queue(name, 64, 16, false, 0600);
  ASSERT_TRUE(queue);
  // The queue is created before the fork, so the child can open it by name at once.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto opened = open_queue(name, 64, 16);
    // `_exit` ends the child without running the destructors or exit handlers it inherited from
    // the test process; status 2 fails the parent's check.
    if (!opened) ::_exit(2);
    Producer& producer = opened->producer();
    for (std::uint64_t i = 0; i < kRecords; ++i) {
      while (!producer.push(record(i))) std::this_thread::yield();
    }
    // Needed because `_exit` skips the producer's destructor, which would otherwise publish an
    // unfinished batch.
    producer.flush();
    ::_exit(0);
  }
  std::uint64_t next = 0;
  bool in_order = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (next < kRecords && std::chrono::steady_clock::now() < deadline) {
    // `next` advances even after a mismatch, so one bad record fails the test without stalling the
    // loop.
    if (!queue->consumer().pop_in_place_raw([&](const metrics::Metric& m) {
          in_order = in_order && m.id.value == next && m.kind == metrics::MetricKind::counter(next * 10);
          ++next;
        }))
      std::this_thread::yield();
  }
  int status = 0;
  // Reaped only after draining: the child cannot finish while the full queue refuses its records.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(next, kRecords);
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(queue->consumer().is_empty());
}

}  // namespace
}  // namespace mc_ring_buffer
