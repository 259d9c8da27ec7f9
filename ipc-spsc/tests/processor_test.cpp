// Queue processing: placement, slot reuse, per-pass batches, records that wait for their
// Meta, drain before removal, the overflow warning and the end of the threads.
#include <ipc_spsc/processor.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <ipc_spsc/counters.h>
#include <log_capture.h>
#include <mc_ring_buffer/producer.h>
#include <metrics/rate_limited_log.h>

namespace ipc_spsc::processor {
namespace {

using mc_ring_buffer::MmappedConsumer;
using mc_ring_buffer::MmappedProducer;
using velmard_test::wait_until;

std::string unique_name() {
  static std::atomic<int> counter{0};
  return "/velmard-proc-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

bool object_exists(const std::string& name) {
  const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// A queue for the processor plus the producer that fills it. Ids carry the queue's tag.
struct ClientQueue {
  explicit ClientQueue(std::uint64_t queue_tag, std::uint64_t length = 1024, std::uint64_t producer_batch = 1000000)
      : name(unique_name()), tag(queue_tag) {
    auto created = mc_ring_buffer::create_queue(name, length, 100, false, 0600);
    EXPECT_TRUE(created);
    consumer.emplace(std::move(*created));
    producer.emplace(std::move(*mc_ring_buffer::open_queue(name, length, producer_batch)));
  }
  // Writes `n` records (unpublished until flush, given the large producer batch).
  void write(std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i)
      EXPECT_TRUE(producer->producer().push(metrics::Metric{metrics::MetricId{tag}, metrics::MetricKind::counter(i)}));
  }
  void flush() { producer->producer().flush(); }
  MmappedConsumer take() { return std::move(*consumer); }

  std::string name;
  std::uint64_t tag;
  std::optional<MmappedConsumer> consumer;
  std::optional<MmappedProducer> producer;
};

// Records what the callback saw, in order.
struct Recorder {
  std::mutex mutex;
  std::vector<std::uint64_t> tags;
  std::size_t size() {
    std::lock_guard lock(mutex);
    return tags.size();
  }
  ItemsProcessor callback() {
    return [this](std::size_t, const metrics::Metric& m, bool) {
      std::lock_guard lock(mutex);
      tags.push_back(m.id.value);
      return true;
    };
  }
};

std::shared_ptr<ConsumersProcessor> start(std::size_t threads, ItemsProcessor items, std::uint64_t batch = 100) {
  auto processor = ConsumersProcessor::create(threads, std::move(items), batch);
  EXPECT_TRUE(processor);
  return std::move(*processor);
}

TEST(ConsumerIdTest, TextIsUpperCaseHexadecimal) {
  const std::pair<ConsumerId, const char*> cases[] = {
      {{1, 10}, "consumer 1::A"}, {{0, 0}, "consumer 0::0"}, {{255, 4096}, "consumer FF::1000"}};
  for (const auto& [id, text] : cases) EXPECT_EQ(id.to_string(), text);
}

TEST(SlotTableTest, ReusesTheMostRecentlyFreedIndexFirst) {
  SlotTable<int> table;
  EXPECT_EQ(table.insert(10), 0u);
  EXPECT_EQ(table.insert(11), 1u);
  EXPECT_EQ(table.insert(12), 2u);
  table.remove(0);
  table.remove(2);
  EXPECT_EQ(table.get(0), nullptr);
  EXPECT_EQ(table.insert(20), 2u);
  EXPECT_EQ(table.insert(21), 0u);
  EXPECT_EQ(table.insert(22), 3u);
  std::vector<int> values;
  table.for_each([&](std::size_t, int& v) { values.push_back(v); });
  EXPECT_EQ(values, (std::vector<int>{21, 11, 20, 22}));
  EXPECT_EQ(table.size(), 4u);
}

// Pauses after idle passes: none after records, yields first, then sleeps that never exceed
// the time already spent idle (so a queue that starts filling waits at most about as long
// as it was quiet) and settle at 100 ms, about ten wake-ups a second.
TEST(IdlePauseTest, GrowsFromYieldsToSleepsNoLongerThanTheIdleTimeUpTo100Ms) {
  EXPECT_EQ(idle_pause(0), IdlePause{}) << "after a pass that found records";
  std::chrono::microseconds slept{0};
  std::uint64_t passes = 1;
  for (; idle_pause(passes).kind == IdlePause::Kind::Yield; ++passes) {
  }
  EXPECT_GT(passes, 4u) << "a few yields before the first sleep";
  std::chrono::microseconds previous{0};
  std::optional<std::chrono::microseconds> idle_before_longest;
  for (; passes < 1'000; ++passes) {
    const IdlePause pause = idle_pause(passes);
    ASSERT_EQ(pause.kind, IdlePause::Kind::Sleep) << passes;
    EXPECT_GE(pause.sleep, previous) << passes;
    EXPECT_LE(pause.sleep, slept + std::chrono::microseconds(100)) << passes;
    EXPECT_LE(pause.sleep, kLongestIdlePause);
    if (pause.sleep == kLongestIdlePause && !idle_before_longest) idle_before_longest = slept;
    slept += pause.sleep;
    previous = pause.sleep;
  }
  ASSERT_TRUE(idle_before_longest) << "the pauses settle at the longest one";
  EXPECT_LT(*idle_before_longest, std::chrono::seconds(1));
}

// The watch looks at every queue in 7/10 of the time the fastest producer takes to fill one.
TEST(WatchPeriodTest, IsMostOfTheFillTimeAtTheFastestRateWithinTheIdleBounds) {
  struct Case {
    std::uint64_t capacity;
    std::chrono::microseconds period;
  };
  const Case cases[] = {{100'000, std::chrono::milliseconds(7)},  // the shipped default
                        {1'000'000, std::chrono::milliseconds(70)},
                        {10, kWaitingPause},
                        {UINT64_MAX, kLongestIdlePause}};
  for (const Case& c : cases) EXPECT_EQ(watch_period(c.capacity), c.period) << c.capacity;
}

TEST(WakerTest, WakeEndsASleepAndOneBeforeTheSleepIsKept) {
  Waker waker;
  std::atomic<bool> woken{false};
  std::thread sleeper([&] { woken = waker.sleep_for(std::chrono::hours(1)); });
  waker.wake();
  sleeper.join();  // would take an hour without the wake
  EXPECT_TRUE(woken);

  waker.wake();
  EXPECT_TRUE(waker.sleep_for(std::chrono::hours(1))) << "a wake before the sleep ends it at once";
  EXPECT_FALSE(waker.sleep_for(std::chrono::microseconds(1))) << "and is used up";
}

TEST(ProcessorTest, PlacesQueuesRoundRobinAndReusesFreedSlots) {
  auto processor = start(4, [](std::size_t, const metrics::Metric&, bool) { return true; });
  std::vector<ClientQueue> queues;
  for (int i = 0; i < 6; ++i) queues.emplace_back(i);
  std::vector<ConsumerId> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(processor->add_consumer(queues[i].take()));
  EXPECT_EQ(ids, (std::vector<ConsumerId>{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}}));

  ASSERT_TRUE(processor->try_remove_consumer({1, 0}));  // empty: removed at once
  EXPECT_FALSE(object_exists(queues[1].name));
  EXPECT_EQ(processor->add_consumer(queues[5].take()), (ConsumerId{1, 0}));
}

// One thread, two queues with 250 records each, batch 100: the thread alternates between
// them 100 at a time. The first record holds the thread until both queues are published.
// Which queue goes first depends on where the thread's pass was when the first was
// published, so the runs may start with either.
TEST(ProcessorTest, TakesAtMostOneBatchPerQueuePerPass) {
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  Recorder recorder;
  auto record = recorder.callback();
  auto processor = start(1, [&](std::size_t thread, const metrics::Metric& m, bool settled) {
    {
      std::unique_lock lock(gate_mutex);
      gate_cv.wait(lock, [&] { return open; });
    }
    return record(thread, m, settled);
  });
  ClientQueue a(1), b(2);
  a.write(250);
  b.write(250);
  processor->add_consumer(a.take());
  processor->add_consumer(b.take());
  a.flush();  // the thread's first record waits at the gate until both are visible
  b.flush();
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(wait_until([&] { return recorder.size() == 500; }));

  // Runs of equal tags, named by their place: the first queue taken, then the other.
  std::vector<std::pair<std::uint64_t, std::size_t>> runs;
  for (std::uint64_t tag : recorder.tags) {
    if (runs.empty() || runs.back().first != tag) runs.emplace_back(tag, 0);
    ++runs.back().second;
  }
  ASSERT_FALSE(runs.empty());
  const std::uint64_t first = runs.front().first, second = first == 1 ? 2 : 1;
  const std::vector<std::pair<std::uint64_t, std::size_t>> expected = {
      {first, 100}, {second, 100}, {first, 100}, {second, 100}, {first, 50}, {second, 50}};
  EXPECT_EQ(runs, expected);
}

// Resolves like the collector: ids in `known` are taken; another id is left until settled,
// then taken as a discard.
struct Resolver {
  std::mutex mutex;
  std::set<std::uint64_t> known;
  std::vector<std::uint64_t> resolved, discarded;
  std::size_t left = 0;  // calls that left a record at the head

  void learn(std::uint64_t id) {
    std::lock_guard lock(mutex);
    known.insert(id);
  }
  template <class F>
  auto read(F&& f) {
    std::lock_guard lock(mutex);
    return f();
  }
  ItemsProcessor callback() {
    return [this](std::size_t, const metrics::Metric& m, bool settled) {
      std::lock_guard lock(mutex);
      if (known.count(m.id.value) != 0) {
        resolved.push_back(m.id.value);
      } else if (settled) {
        discarded.push_back(m.id.value);
      } else {
        ++left;
        return false;
      }
      return true;
    };
  }
};

// A record that overtook its Meta: the client sent the Meta, the task has not handled it yet.
// The record and those behind it wait at the head of their queue while another queue of the
// same thread goes on; once the name is known they follow in order, nothing discarded. A
// record whose name never comes is discarded once the task has handled everything the
// client sent, and so is everything pending with it, after one look only.
TEST(ProcessorTest, RecordsWaitForTheirMetaUntilTheClientsMetasAreCaughtUp) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto metas = std::make_shared<server::MetaProgress>(fds[0]);  // reading: a Meta may be on its way
  Resolver resolver;
  resolver.learn(1);
  resolver.learn(3);
  auto processor = start(1, resolver.callback());
  ClientQueue a(0), b(3);
  auto& producer = a.producer->producer();
  for (std::uint64_t id : {1, 2, 1}) EXPECT_TRUE(producer.push(metrics::Metric{metrics::MetricId{id}, metrics::MetricKind::counter(id)}));
  a.flush();
  processor->add_consumer(a.take(), metas);
  processor->add_consumer(b.take());
  b.write(1);
  b.flush();
  // Several passes meet the record of id 2 and leave it; b's record is taken meanwhile.
  ASSERT_TRUE(wait_until([&] { return resolver.read([&] { return resolver.left >= 3 && resolver.resolved.size() == 2; }); }));
  EXPECT_EQ(resolver.read([&] { return resolver.resolved; }), (std::vector<std::uint64_t>{1, 3}));

  resolver.learn(2);  // the task has registered the name
  ASSERT_TRUE(wait_until([&] { return resolver.read([&] { return resolver.resolved.size() == 4; }); }));
  EXPECT_EQ(resolver.read([&] { return resolver.resolved; }), (std::vector<std::uint64_t>{1, 3, 2, 1}));

  // Never registered: 50 records wait while a byte lies unread in the socket, then go as
  // discards once it has been read and the task waits again.
  ASSERT_EQ(::write(fds[1], "m", 1), 1);
  metas->waiting();
  const std::size_t left_before = resolver.read([&] { return resolver.left; });
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(producer.push(metrics::Metric{metrics::MetricId{9}, metrics::MetricKind::counter(1)}));
  a.flush();
  ASSERT_TRUE(wait_until([&] { return resolver.read([&] { return resolver.left >= left_before + 3; }); }));
  EXPECT_TRUE(resolver.read([&] { return resolver.discarded.empty(); }));
  metas->reading();
  char byte = 0;
  ASSERT_EQ(::read(fds[0], &byte, 1), 1);
  metas->waiting();
  ASSERT_TRUE(wait_until([&] { return resolver.read([&] { return resolver.discarded.size() == 50; }); }));
  const std::size_t left_at_settling = resolver.read([&] { return resolver.left; });
  EXPECT_EQ(resolver.read([&] { return resolver.discarded; }), std::vector<std::uint64_t>(50, 9));

  // A client whose task has finished: its unknown records go at once.
  metas->finished();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(producer.push(metrics::Metric{metrics::MetricId{8}, metrics::MetricKind::counter(1)}));
  a.flush();
  ASSERT_TRUE(wait_until([&] { return resolver.read([&] { return resolver.discarded.size() == 55; }); }));
  EXPECT_EQ(resolver.read([&] { return resolver.left; }), left_at_settling + 1) << "one look for all five";
  processor.reset();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ProcessorTest, RemoveWaitsUntilTheQueueIsDrained) {
  std::atomic<std::size_t> taken{0};
  auto processor = start(2, [&](std::size_t, const metrics::Metric&, bool) {
    std::this_thread::yield();  // slow consumer: removal must still wait for every record
    taken.fetch_add(1);
    return true;
  });
  ClientQueue q(7);
  q.write(250);
  q.flush();
  const ConsumerId id = processor->add_consumer(q.take());
  q.producer.reset();  // the client has gone

  boost::asio::io_context io;
  bool removed = false;
  std::size_t taken_at_removal = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await processor->remove_consumer(id, std::chrono::milliseconds(10));
        taken_at_removal = taken.load();
        removed = true;
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(removed);
  EXPECT_EQ(taken_at_removal, 250u);
  EXPECT_FALSE(object_exists(q.name));
}

// The warning follows the records of the pass in which the flag was found, once per pass,
// and the flag is reset for the producer.
TEST(ProcessorTest, WarnsOncePerOverflowAndResetsTheFlag) {
  velmard_test::LogCapture log(spdlog::level::info);
  auto processor = start(1, [](std::size_t, const metrics::Metric& m, bool) {
    SPDLOG_INFO("item {}", m.kind.payload);
    return true;
  });
  ClientQueue q(3, 4, 1);
  auto& producer = q.producer->producer();
  q.write(3);
  EXPECT_FALSE(producer.push(metrics::Metric{metrics::MetricId{3}, metrics::MetricKind::counter(9)}));
  const std::string warning = "The queue 0 with capacity 4 has become overflowed (some items lost)";
  auto* header = static_cast<mc_ring_buffer::SharedQueueData*>(q.consumer->memory().begin());
  processor->add_consumer(q.take());
  ASSERT_TRUE(wait_until([&] { return log.count(warning) == 1; }));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"item 0", "item 1", "item 2", warning}));
  EXPECT_EQ(header->overflow.load(), 0);

  ASSERT_TRUE(wait_until([&] { return producer.push(metrics::Metric{metrics::MetricId{3}, metrics::MetricKind::counter(5)}); }));
  ASSERT_TRUE(wait_until([&] { return log.count("item 5") == 1; }));
  EXPECT_EQ(log.count(warning), 1u);
  // The warning is rate-limited across queues: forget the first so the second one is written.
  metrics::RateLimitedLog::forget_all();
  header->overflow.store(1);
  ASSERT_TRUE(wait_until([&] { return log.count(warning) == 2; }));
  EXPECT_EQ(header->overflow.load(), 0);
}

// A client that shrinks its queue object while the collector reads it: the next access to the
// missing pages faults, and instead of the process dying that queue is dropped (logged,
// counted, its name removed) while the other queue of the same thread goes on. Its slot stays
// taken until its connection's task removes it.
TEST(ProcessorTest, AQueueWhoseObjectShrinksIsDroppedAndTheOthersGoOn) {
  metrics::RateLimitedLog::forget_all();
  velmard_test::LogCapture log;
  Recorder recorder;
  auto processor = start(1, recorder.callback());
  ClientQueue hostile(1, 4096, 1), honest(2, 4096, 1);
  const std::string hostile_name = hostile.name;
  const ConsumerId hostile_id = processor->add_consumer(hostile.take());
  processor->add_consumer(honest.take());
  hostile.write(10);
  honest.write(10);
  ASSERT_TRUE(wait_until([&] { return recorder.size() == 20; }));

  const std::uint64_t dropped_before = counters::DROPPED_QUEUES.load();
  hostile.producer.reset();  // its own mapping would fault too, when it publishes at the end
  const int fd = ::shm_open(hostile_name.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  ::close(fd);
  ASSERT_TRUE(wait_until([&] { return counters::DROPPED_QUEUES.load() == dropped_before + 1; }));
  EXPECT_EQ(log.count("Dropped the queue " + hostile_name + ": its shared memory faulted"), 1u);
  EXPECT_FALSE(object_exists(hostile_name));

  honest.write(10);
  ASSERT_TRUE(wait_until([&] { return recorder.size() == 30; }));
  EXPECT_EQ(counters::DROPPED_QUEUES.load(), dropped_before + 1) << "dropped once";
  EXPECT_TRUE(processor->all_empty());
  EXPECT_TRUE(processor->try_remove_consumer(hostile_id));
  EXPECT_EQ(processor->add_consumer(ClientQueue(3).take()), hostile_id) << "the slot is free again";
}

TEST(ProcessorTest, DroppingReleasesRemainingQueuesAndReportsAThreadThatThrew) {
  velmard_test::LogCapture log;
  std::atomic<bool> threw{false};
  auto processor = start(2, [&](std::size_t, const metrics::Metric&, bool) -> bool {
    threw = true;
    throw std::runtime_error("bad record");
  });
  ClientQueue bad(1), idle(2);
  bad.write(1);
  bad.flush();
  idle.write(5);  // never published: stays pending
  processor->add_consumer(bad.take());
  processor->add_consumer(idle.take());
  ASSERT_TRUE(wait_until([&] { return threw.load(); }));
  processor.reset();
  EXPECT_EQ(log.count(" panicked"), 2u);  // the thread's own message and the processor's
  EXPECT_EQ(log.count("Thread ThreadId("), 1u);
  EXPECT_FALSE(object_exists(bad.name));
  EXPECT_FALSE(object_exists(idle.name));
}

}  // namespace
}  // namespace ipc_spsc::processor
