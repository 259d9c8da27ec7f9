// The collector's side of the queue: creation with its errors and cleanup, the header layout,
// the index rules and the release of the object.
#include <mc_ring_buffer/consumer.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>

#include <gtest/gtest.h>
#include <log_capture.h>

#include "queue_fixture.h"

namespace mc_ring_buffer {
namespace {

using testing::object_exists;
using testing::object_size;
using testing::Queue;
using testing::record;
using testing::unique_name;

// The expected size is 64 + 24 * 100000 = 2400064 bytes, for the object as well as for the
// mapping. The queue is empty at once because the zeroed header gives read == write.
TEST(CreateQueueTest, SizesTheObjectAndZeroesTheHeader) {
  const std::string name = unique_name();
  auto queue = create_queue(name, 100000, 100, false, 0600);
  ASSERT_TRUE(queue) << queue.error().to_error().chain();
  EXPECT_EQ(object_size(name), 2400064);
  EXPECT_EQ(queue->memory().size(), 2400064u);
  const auto* bytes = static_cast<const unsigned char*>(queue->memory().begin());
  for (int i = 0; i < 64; ++i) ASSERT_EQ(bytes[i], 0) << "header byte " << i;
  EXPECT_EQ(queue->consumer().capacity(), 100000u);
  EXPECT_TRUE(queue->consumer().is_empty());
}

TEST(CreateQueueTest, RecordsLieInTheContractLayout) {
  // The arguments are the slot count, the consumer's batch and the producer's batch. With a
  // producer batch of 1 each push publishes, so write is already 2 below, while read stays 0
  // because nothing is popped.
  Queue q(8, 1, 1);
  auto& producer = q.producer.producer();
  ASSERT_TRUE(producer.push(metrics::Metric{metrics::MetricId{0x1122334455667788}, metrics::MetricKind::timing({42})}));
  ASSERT_TRUE(producer.push(record(7)));
  const auto* base = static_cast<const unsigned char*>(q.consumer.memory().begin());
  auto word = [&](std::size_t offset) {
    std::uint64_t v;
    std::memcpy(&v, base + offset, 8);
    return v;
  };
  EXPECT_EQ(word(0), 0u);  // read
  EXPECT_EQ(word(8), 2u);  // write
  EXPECT_EQ(base[16], 0);  // overflow
  // Slot 0 starts at 64 and holds id, kind and value as three 8-byte words; slot 1 starts at 64 +
  // 24 = 88. The last three checks show that record(7) is a counter with id 7 and value 70.
  EXPECT_EQ(word(64), 0x1122334455667788u);
  EXPECT_EQ(word(72), metrics::MetricKind::Timing);
  EXPECT_EQ(word(80), 42u);
  EXPECT_EQ(word(64 + 24), 7u);
  EXPECT_EQ(word(64 + 24 + 8), metrics::MetricKind::Counter);
  EXPECT_EQ(word(64 + 24 + 16), 70u);
}

TEST(CreateQueueTest, ExistingNameFailsWithoutOverwriteAndIsLeftAlone) {
  Queue first(4, 1, 1);
  ASSERT_TRUE(first.producer.producer().push(record(1)));
  // O_EXCL makes shm_open fail before create_queue has built its unlink guard, so the error path
  // cannot remove the first queue's object. The size and the record still waiting in it prove that
  // it was not touched.
  auto second = create_queue(first.name, 8, 1, false, 0600);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, spsc::Error::Kind::SharedMemoryOpen);
  EXPECT_EQ(second.error().to_error().chain(),
            "Unable to open a shared memory object at " + first.name + "\nCaused by:\n  -> EEXIST: File exists");
  EXPECT_TRUE(object_exists(first.name));
  EXPECT_EQ(object_size(first.name), 64 + 4 * 24);
  EXPECT_EQ(first.drain(), std::vector<std::uint64_t>{1});
}

TEST(CreateQueueTest, OverwriteReusesResizesAndResetsTheHeader) {
  Queue first(4, 1, 1);
  ASSERT_TRUE(first.producer.producer().push(record(1)));
  // The push has left write at 1, and this sets the overflow byte too, so the header check below
  // would fail if create_queue did not zero a reused header. The old record may stay in slot 0:
  // with read == write nobody reads it.
  first.header().overflow.store(1);
  auto second = create_queue(first.name, 16, 1, true, 0600);
  ASSERT_TRUE(second) << second.error().to_error().chain();
  EXPECT_EQ(object_size(first.name), 64 + 16 * 24);
  const auto* bytes = static_cast<const unsigned char*>(second->memory().begin());
  for (int i = 0; i < 64; ++i) ASSERT_EQ(bytes[i], 0) << "header byte " << i;
  EXPECT_TRUE(second->consumer().is_empty());
}

TEST(CreateQueueTest, PermissionBitsFollowTheModeUnderTheUmask) {
  // The umask belongs to the whole process, so it is restored right after the call, before an
  // assertion can leave the test early. The object ends up with 0666 & ~022 = 0644.
  const mode_t old = ::umask(022);
  const std::string name = unique_name();
  auto queue = create_queue(name, 4, 1, false, 0666);
  ::umask(old);
  ASSERT_TRUE(queue);
  struct stat st {};
  const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  ::fstat(fd, &st);
  ::close(fd);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Failures after the object was opened remove it again.
TEST(CreateQueueTest, FailuresRemoveTheObject) {
  struct Case {
    std::uint64_t length;
    spsc::Error::Kind kind;
    const char* message;
  };
  // UINT64_MAX / 24 slots need about twice INT64_MAX bytes, so queue_object_size refuses them. (1
  // << 62) / 24 slots need 2^62 + 48 bytes, which fits, so that case gets past the size
  // computation and fails when the pages are reserved. Its message contains the size and the name,
  // hence the null here and the text built in the loop.
  const Case cases[] = {
      {0, spsc::Error::Kind::BufferDoesNotFit, "Unable to compute layout for the buffer"},
      {UINT64_MAX / 24, spsc::Error::Kind::BufferDoesNotFit, "Unable to compute layout for the buffer"},
      // Fits in the file size, but no file system holds it: refused before it is mapped.
      {(std::uint64_t{1} << 62) / 24, spsc::Error::Kind::Allocate, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string name = unique_name();
    velmard_test::LogCapture log;
    auto queue = create_queue(name, c.length, 1, false, 0600);
    ASSERT_FALSE(queue);
    EXPECT_EQ(queue.error().kind, c.kind);
    const std::string message = c.message != nullptr ? c.message
        : "Unable to reserve " + std::to_string(*mc_ring_buffer::queue_object_size(c.length)) +
              " bytes of shared memory for the queue " + name;
    EXPECT_EQ(queue.error().message(), message);
    EXPECT_NE(queue.error().to_error().cause(), nullptr);
    EXPECT_FALSE(object_exists(name));
    // The name is removed even for length 0, since the size is computed only after shm_open has
    // created the object and the guard is in place.
    EXPECT_EQ(log.count("Unlinking shared memory object at " + name), 1u);
  }
}

// ftruncate refused by the file size limit (in a child, which may lower its limits).
TEST(CreateQueueTest, TruncateFailureNamesTheSizeAndRemovesTheObject) {
  const std::string name = unique_name();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ would kill the child; when it is ignored, ftruncate returns EFBIG
    // instead. The queue needs 64 + 24 * 1000 = 24064 bytes, well over the limit of 4096.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto queue = create_queue(name, 1000, 1, false, 0600);
    // The child reports through its exit status, as its assertion results would not reach the
    // parent. _exit runs no destructors, so the parent finds the name gone only if create_queue
    // removed it before returning.
    const bool ok = !queue && queue.error().kind == spsc::Error::Kind::FTruncate &&
                    queue.error().to_error().chain() ==
                        "Call to ftruncate (size = 24064) failed\nCaused by:\n  -> EFBIG: File too large";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(object_exists(name));
}

TEST(ReleaseTest, DroppingTheQueueRemovesTheNameWhileTheProducerKeepsItsMapping) {
  std::optional<Queue> q(std::in_place, 4, 1, 1);
  const std::string name = q->name;
  // Moving the producer out lets its mapping outlive the Queue, so the reset below drops the
  // consumer's mapping and the name but not the producer's memory.
  MmappedProducer producer = std::move(q->producer);
  {
    velmard_test::LogCapture log;
    q.reset();
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Unlinking shared memory object at " + name});
  }
  EXPECT_FALSE(object_exists(name));
  EXPECT_TRUE(producer.producer().push(record(1)));  // its mapping is still there
}

TEST(ReleaseTest, MovedQueueIsReleasedOnce) {
  const std::string name = unique_name();
  velmard_test::LogCapture log;
  {
    auto queue = create_queue(name, 4, 1, false, 0600);
    ASSERT_TRUE(queue);
    // Three objects hold the queue in turn and all are destroyed at the end of the block. Only the
    // last may still own the removal guard; a second log line would mean that a moved-from object
    // released it as well.
    MmappedConsumer moved = std::move(*queue);
    MmappedConsumer assigned = std::move(moved);
    EXPECT_TRUE(object_exists(name));
  }
  EXPECT_EQ(log.count("Unlinking shared memory object at " + name), 1u);
  EXPECT_FALSE(object_exists(name));
}

// Index rules, with the producer publishing every record so that only the consumer's
// batching is visible.
TEST(IndexRulesTest, CapacityOneNeverHoldsARecord) {
  // With one slot the next write index wraps straight back to 0, which equals read, so the queue
  // counts as full and empty at the same time. Each push is therefore dropped and raises the
  // overflow flag.
  Queue q(1, 1, 1);
  EXPECT_FALSE(q.producer.producer().push(record(1)));
  EXPECT_EQ(q.header().overflow.load(), 1);
  EXPECT_TRUE(q.consumer.consumer().is_empty());
  EXPECT_TRUE(q.drain().empty());
}

TEST(IndexRulesTest, ReadIsPublishedOncePerBatch) {
  struct Case {
    std::uint64_t length, batch, records;
    std::vector<std::uint64_t> read_after_each;  // published read after each record taken
  };
  const Case cases[] = {
      {4, 1, 3, {1, 2, 3}},
      {5, 2, 4, {0, 2, 2, 4}},
      {4, 3, 3, {0, 0, 3}},  // batch = length - 1
      {4, 9, 3, {0, 0, 3}},  // larger batches are cut to length - 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "length " << c.length << " batch " << c.batch);
    Queue q(c.length, c.batch, 1);
    // All records are pushed before the first pop, so a case may have at most length - 1 of them.
    for (std::uint64_t i = 0; i < c.records; ++i) ASSERT_TRUE(q.producer.producer().push(record(i)));
    for (std::uint64_t i = 0; i < c.records; ++i) {
      ASSERT_TRUE(q.consumer.consumer().pop_in_place_raw([](const metrics::Metric&) {}));
      EXPECT_EQ(q.read(), c.read_after_each[i]) << "after record " << i;
    }
    EXPECT_TRUE(q.consumer.consumer().is_empty());
  }
}

// A full queue still makes progress with batch = length - 1: the consumer publishes once it
// has taken every pending record, which frees the whole queue for the producer again.
TEST(IndexRulesTest, FullQueueWithLargestBatchMakesProgress) {
  Queue q(4, 3, 1);
  auto& producer = q.producer.producer();
  for (std::uint64_t round = 0; round < 5; ++round) {
    for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(producer.push(record(round * 3 + i)));
    // Three records fill four slots, because one slot must stay free to tell full from empty. In
    // round 0 write is 3 and the next index 0 equals read; the drain then publishes read = 3, and
    // round 1 fills slots 3, 0 and 1.
    EXPECT_FALSE(producer.push(record(99)));
    EXPECT_EQ(q.drain(), (std::vector<std::uint64_t>{round * 3, round * 3 + 1, round * 3 + 2}));
  }
}

TEST(IndexRulesTest, IndicesWrapAroundALengthThatIsNoPowerOfTwo) {
  Queue q(5, 2, 3);
  auto& producer = q.producer.producer();
  std::uint64_t next = 0;
  std::vector<std::uint64_t> got;
  for (int round = 0; round < 20; ++round) {
    // Three pushes always fit: the queue holds 4 records, and a consumer batch of 2 leaves at most
    // one taken record unpublished.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(producer.push(record(next++)));
    producer.flush();
    EXPECT_LT(q.write(), 5u);
    for (auto id : q.drain()) got.push_back(id);
    EXPECT_LT(q.read(), 5u);
  }
  // Sixty records pass through five slots, so a lost, repeated or reordered record at a wrap would
  // show up here.
  ASSERT_EQ(got.size(), next);
  for (std::uint64_t i = 0; i < next; ++i) ASSERT_EQ(got[i], i);
}

// A write index outside the queue is not followed: no slot is read, the queue stays empty.
TEST(IndexRulesTest, WriteIndexOutsideTheQueueIsIgnored) {
  Queue q(4, 1, 1);
  ASSERT_TRUE(q.producer.producer().push(record(1)));
  EXPECT_EQ(q.drain(), std::vector<std::uint64_t>{1});
  // 9 is not below the length of 4, so reload_write keeps its last good index of 1, where the
  // consumer already stands.
  q.header().write.store(9);
  EXPECT_TRUE(q.consumer.consumer().is_empty());
  EXPECT_TRUE(q.drain().empty());
  q.header().write.store(3);  // a sane index again: the records up to it are taken
  // The consumer continues at slot 1 and takes slots 1 and 2. Only the count is checked, as the
  // producer never filled them.
  EXPECT_EQ(q.drain().size(), 2u);
}

TEST(IndexRulesTest, UnpublishedRecordsAreInvisible) {
  Queue q(8, 1, 4);
  auto& producer = q.producer.producer();
  // Three records stay below the producer's batch of 4, so write in the header is still 0 until
  // flush() stores 3.
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(producer.push(record(i)));
  EXPECT_EQ(producer.unpublished(), 3u);
  EXPECT_TRUE(q.consumer.consumer().is_empty());
  producer.flush();
  EXPECT_FALSE(q.consumer.consumer().is_empty());
  EXPECT_EQ(q.drain(), (std::vector<std::uint64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace mc_ring_buffer
