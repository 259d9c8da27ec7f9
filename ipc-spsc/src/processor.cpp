#include "processor.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <ipc_spsc/counters.h>
#include <metrics/clock.h>
#include <metrics/log.h>
#include <metrics/rate_limited_log.h>

namespace ipc_spsc::processor {
namespace {

// Idle passes answered with a yield before the first sleep, and the first sleep.
constexpr std::uint64_t kYieldingPasses = 16;
constexpr std::chrono::microseconds kShortestSleep{50};
// The idle passes whose pause is the first sleep, kWaitingPause.
constexpr std::uint64_t kWaitingPasses = kYieldingPasses + 1;
static_assert(kShortestSleep == kWaitingPause);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// What one pass did with a queue.
struct Drained {
  std::uint64_t taken = 0;
  bool waiting = false;  // its head waits for a Meta
};

// For a record the callback left: settles every record pending now when the client's Metas
// sent so far have all been handled. The records are counted before the look, so each of
// them was written, and its Meta sent, before it.
bool settle(Queue& queue) noexcept {
  const std::uint64_t pending = queue.consumer().pending();
  if (queue.metas && !queue.metas->caught_up()) return false;
  queue.settled = pending;
  return true;
}

// Takes up to `batch_size` records from `queue` (publishing the read index when that empties
// it or leaves its head waiting), then reports and resets its overflow flag. A queue still
// more than half full after a batch is behind a burst and gets further batches at once, until
// it is down to half: waiting for the next pass would let it overflow while the thread goes
// round its other queues, which hold at most half their capacity each.
// The overflow check comes after the records, so the warning follows the records it concerns.
Drained drain_queue(std::size_t thread, std::size_t slot, Queue& queue, const ItemsProcessor& items,
                    std::uint64_t batch_size) {
  mc_ring_buffer::Consumer& consumer = queue.consumer();
  Drained drained;
  std::uint64_t limit = batch_size;
  for (;;) {
    if (drained.taken == limit) {
      if (consumer.pending() <= consumer.capacity() / 2) break;
      limit = saturating_add(limit, batch_size);
    }
    const bool settled = queue.settled != 0;
    const auto popped = consumer.pop_in_place_if([&](const metrics::Metric& m) { return items(thread, m, settled); });
    if (popped == mc_ring_buffer::Consumer::Pop::Taken) {
      ++drained.taken;
      if (settled) --queue.settled;
    } else if (popped == mc_ring_buffer::Consumer::Pop::Empty || !settle(queue)) {
      drained.waiting = popped == mc_ring_buffer::Consumer::Pop::Left;
      break;
    }
  }
  if (drained.taken < limit) consumer.publish_read();  // ran it empty, or it waits
  if (consumer.overflowed()) {
    // One fast producer overflows at every pass: the warning is limited across all queues.
    static metrics::RateLimitedLog overflowed;
    METRICS_LOG_LIMITED(overflowed, spdlog::level::warn,
                        "The queue {} with capacity {} has become overflowed (some items lost)", slot,
                        consumer.capacity());
    consumer.reset_overflow();
  }
  return drained;
}

}  // namespace

IdlePause idle_pause(std::uint64_t idle_passes) noexcept {
  if (idle_passes == 0) return {};
  if (idle_passes <= kYieldingPasses) return {IdlePause::Kind::Yield, {}};
  // 50 µs, 100 µs, ... doubling from pass to pass: each sleep about as long as all before it.
  const std::uint64_t doublings = std::min<std::uint64_t>(idle_passes - kYieldingPasses - 1, 20);
  const std::chrono::microseconds sleep = kShortestSleep * (std::int64_t{1} << doublings);
  return {IdlePause::Kind::Sleep, std::min(sleep, kLongestIdlePause)};
}

bool Waker::sleep_for(std::chrono::microseconds pause) {
  metrics::MutexLock lock(mutex_);
  const bool woken = woken_.wait_for(lock, pause, [this]() REQUIRES(mutex_) { return pending_; });
  pending_ = false;
  return woken;
}

void Waker::wake() {
  {
    const metrics::MutexLock lock(mutex_);
    pending_ = true;
  }
  woken_.notify_one();
}

std::string ConsumerId::to_string() const { return fmt::format("consumer {:X}::{:X}", thread, index); }

std::chrono::microseconds watch_period(std::uint64_t capacity) noexcept {
  // 7/10 of capacity / rate seconds to fill, in microseconds (divided first: no overflow).
  constexpr std::uint64_t kRecordsPerMicrosecond = kFastestProducerRate / 1'000'000;
  static_assert(kRecordsPerMicrosecond * 1'000'000 == kFastestProducerRate);
  const std::uint64_t micros = capacity / kRecordsPerMicrosecond * 7 / 10;
  const auto longest = static_cast<std::uint64_t>(kLongestIdlePause.count());
  const auto shortest = static_cast<std::uint64_t>(kWaitingPause.count());
  return std::chrono::microseconds(static_cast<std::int64_t>(std::clamp(micros, shortest, longest)));
}

QueueHeader::QueueHeader(std::size_t slot_index, Queue& queue) noexcept
    : header(static_cast<const mc_ring_buffer::SharedQueueData*>(queue.mapped->memory().begin())),
      mapped_bytes(queue.mapped->memory().size()),
      capacity(queue.consumer().capacity()),
      slot(slot_index) {}

QueueHeader::Look QueueHeader::look() const noexcept {
  bool records = false;
  const bool read = mc_ring_buffer::fault_guard::guarded(header, mapped_bytes, [&] {
    const std::uint64_t write = header->write.load(std::memory_order_acquire);
    records = (write < capacity && write != header->read.load(std::memory_order_relaxed)) ||
              header->overflow.load(std::memory_order_relaxed) != 0;
  });
  if (!read) return Look::Faulted;
  return records ? Look::Records : Look::Idle;
}

void ConsumersProcessor::Table::reindex() {
  std::vector<QueueHeader> mapped;
  mapped.reserve(queues.size());
  queues.for_each([&](std::size_t slot, Queue& queue) {
    if (!queue.dropped()) mapped.emplace_back(slot, queue);
  });
  headers = std::move(mapped);
}

void drop_faulted(Queue& queue) noexcept {
  const std::string* name = queue.mapped->memory().unlink_name();
  counters::count(counters::DROPPED_QUEUES);
  static metrics::RateLimitedLog dropped;
  METRICS_LOG_LIMITED(dropped, spdlog::level::err,
                      "Dropped the queue {}: its shared memory faulted (its client resized or replaced the object); "
                      "the other queues go on",
                      name != nullptr ? *name : std::string("(unnamed)"));
  queue.mapped.reset();  // unmaps and removes the name
  queue.settled = 0;
}

struct ConsumersProcessor::Shared {
  std::vector<std::shared_ptr<Table>> tables;
  std::atomic<bool> stop{false};
  ItemsProcessor items;
  std::uint64_t batch_size = 1;
  std::chrono::microseconds watch{kLongestIdlePause};
};

namespace {

// Starts loading the header line of every queue in `headers`, so that the looks that follow
// wait for about one round trip to memory in all rather than one per queue (a look at an idle
// queue costs little more than that miss). A prefetch never faults, whatever the mapping.
void prefetch(const std::vector<QueueHeader>& headers) noexcept {
  for (const QueueHeader& header : headers) __builtin_prefetch(header.header);
}

// One pass over `table`: every queue whose header shows records drained once. What it took,
// and whether a queue waits.
Drained pass(std::size_t thread, ConsumersProcessor::Table& table, const ItemsProcessor& items,
             std::uint64_t batch_size) {
  Drained total;
  bool dropped = false;
  const metrics::MutexLock lock(table.mutex);
  prefetch(table.headers);
  for (const QueueHeader& header : table.headers) {
    const QueueHeader::Look look = header.look();
    if (look == QueueHeader::Look::Idle) continue;
    Queue& queue = *table.queues.get(header.slot);
    if (look == QueueHeader::Look::Faulted) {
      drop_faulted(queue);
      dropped = true;
      continue;
    }
    Drained drained;
    if (!queue.guarded(
            [&](mc_ring_buffer::Consumer&) { drained = drain_queue(thread, header.slot, queue, items, batch_size); })) {
      dropped = true;
    }
    total.taken = saturating_add(total.taken, drained.taken);
    total.waiting = total.waiting || drained.waiting;
  }
  if (dropped) table.reindex();
  return total;
}

// The watch: wakes the thread of every other table whose queues show records. A table whose
// thread is in a pass is skipped: that thread sees its records itself. A queue whose mapping
// faults is dropped here, as its own thread would.
void watch_others(std::size_t thread, const std::vector<std::shared_ptr<ConsumersProcessor::Table>>& tables) {
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (i == thread) continue;
    ConsumersProcessor::Table& table = *tables[i];
    if (!table.mutex.try_lock()) continue;
    prefetch(table.headers);
    bool records = false;
    bool dropped = false;
    for (const QueueHeader& header : table.headers) {
      const QueueHeader::Look look = header.look();
      if (look == QueueHeader::Look::Faulted) {
        drop_faulted(*table.queues.get(header.slot));
        dropped = true;
      } else if (look == QueueHeader::Look::Records) {
        records = true;
        break;
      }
    }
    if (dropped) table.reindex();
    table.mutex.unlock();
    if (records) table.waker.wake();
  }
}

}  // namespace

// One processing thread: passes over its table until `stop` is set, backing off after
// passes that found nothing; thread 0 also keeps the watch.
void ConsumersProcessor::run_thread(std::size_t thread, Shared& shared) {
  Table& own = *shared.tables[thread];
  const bool watching = thread == 0;
  // The watch wakes the other threads when their queues get records: they may doze.
  const std::chrono::microseconds longest =
      watching ? shared.watch : (shared.tables.size() > 1 ? kDozingPause : kLongestIdlePause);
  auto next_watch = metrics::system_clock()->monotonic_now() + shared.watch;
  std::uint64_t idle_passes = 0;
  while (!shared.stop.load(std::memory_order_acquire)) {
    const Drained drained = pass(thread, own, shared.items, shared.batch_size);
    idle_passes = drained.taken == 0 ? idle_passes + 1 : 0;
    // A Meta is on its way: look again soon rather than let the queue fill meanwhile.
    if (drained.waiting) idle_passes = std::min(idle_passes, kWaitingPasses);
    if (watching && shared.tables.size() > 1) {
      const auto now = metrics::system_clock()->monotonic_now();
      if (now >= next_watch) {
        watch_others(thread, shared.tables);
        next_watch = now + shared.watch;
      }
    }
    const IdlePause pause = idle_pause(idle_passes);
    // Past the longest idle pause a watched thread dozes: the watch wakes it for records.
    const std::chrono::microseconds sleep = pause.sleep >= kLongestIdlePause ? longest : std::min(pause.sleep, longest);
    if (pause.kind == IdlePause::Kind::Yield) {
      std::this_thread::yield();
    } else if (pause.kind == IdlePause::Kind::Sleep && own.waker.sleep_for(sleep)) {
      idle_passes = 0;  // a new queue, or records the watch saw: the client is writing
    }
  }
}

metrics::Result<std::shared_ptr<ConsumersProcessor>, metrics::Error> ConsumersProcessor::create(
    std::size_t threads, ItemsProcessor items_processor, std::uint64_t batch_size, std::chrono::microseconds watch) {
  std::shared_ptr<ConsumersProcessor> processor(new ConsumersProcessor());
  const std::size_t count = threads == 0 ? 1 : threads;
  auto shared = std::make_shared<Shared>();
  shared->items = std::move(items_processor);
  shared->batch_size = batch_size == 0 ? 1 : batch_size;
  shared->watch = watch;
  // Every table exists before the first thread starts: the watch reads them all.
  for (std::size_t i = 0; i < count; ++i) shared->tables.push_back(std::make_shared<Table>());
  processor->shared_ = shared;
  for (std::size_t i = 0; i < count; ++i) {
    auto tid = std::make_shared<std::atomic<long>>(0);
    processor->thread_ids_.push_back(tid);
    auto handle = metrics::spawn_thread("ipc-queue-processor", [i, shared, tid] {
      tid->store(::syscall(SYS_gettid), std::memory_order_relaxed);
      run_thread(i, *shared);
    });
    if (!handle) return metrics::Err(metrics::Error("failed to spawn thread", handle.error()));
    processor->handles_.push_back(std::move(*handle));
  }
  return processor;
}

ConsumersProcessor::~ConsumersProcessor() { stop(); }

std::size_t ConsumersProcessor::thread_count() const noexcept { return shared_->tables.size(); }

void ConsumersProcessor::stop() {
  const metrics::MutexLock stopping(stop_mutex_);
  shared_->stop.store(true, std::memory_order_release);
  for (const auto& table : shared_->tables) table->waker.wake();
  for (std::size_t i = 0; i < handles_.size(); ++i) {
    if (handles_[i].joinable() && !handles_[i].join()) SPDLOG_ERROR("Thread ThreadId({}) panicked", thread_ids_[i]->load());
  }
  for (auto& table : shared_->tables) {
    const metrics::MutexLock lock(table->mutex);
    table->queues.for_each([](std::size_t, Queue& queue) {
      queue.guarded([](mc_ring_buffer::Consumer& consumer) { consumer.publish_read(); });
    });
    table->reindex();  // a queue may have faulted
  }
}

bool ConsumersProcessor::all_empty() {
  for (auto& table : shared_->tables) {
    const metrics::MutexLock lock(table->mutex);
    bool empty = true;
    bool dropped = false;
    table->queues.for_each([&](std::size_t, Queue& queue) {
      // A dropped queue has nothing left to drain.
      const bool mapped = !queue.dropped();
      queue.guarded([&](mc_ring_buffer::Consumer& consumer) { empty = empty && consumer.is_empty(); });
      dropped = dropped || (mapped && queue.dropped());
    });
    if (dropped) table->reindex();
    if (!empty) return false;
  }
  return true;
}

ConsumerId ConsumersProcessor::add_consumer(mc_ring_buffer::MmappedConsumer queue,
                                            std::shared_ptr<const server::MetaProgress> metas) {
  const std::uint64_t n = shared_->tables.size();
  std::uint64_t old = next_thread_.load(std::memory_order_relaxed);
  while (!next_thread_.compare_exchange_weak(old, (old + 1) % n, std::memory_order_relaxed)) {
  }
  const std::uint64_t thread = old % n;
  Table& table = *shared_->tables[thread];
  ConsumerId id{thread, 0};
  {
    const metrics::MutexLock lock(table.mutex);
    id.index = table.queues.insert(Queue{std::move(queue), std::move(metas)});
    table.reindex();
  }
  table.waker.wake();  // the client may write at once: do not let it wait out an idle pause
  return id;
}

bool ConsumersProcessor::try_remove_consumer(ConsumerId id) {
  if (id.thread >= shared_->tables.size()) return true;
  Table& table = *shared_->tables[id.thread];
  std::optional<Queue> removed;
  {
    const metrics::MutexLock lock(table.mutex);
    Queue* queue = table.queues.get(id.index);
    if (queue == nullptr) return true;
    bool empty = true;  // also when it was dropped, now or before
    queue->guarded([&](mc_ring_buffer::Consumer& consumer) { empty = consumer.is_empty(); });
    if (!empty) return false;
    removed.emplace(std::move(*queue));
    table.queues.remove(id.index);
    table.reindex();
  }
  return true;  // `removed` releases the queue (unmap, remove the name) outside the lock
}

boost::asio::awaitable<void> ConsumersProcessor::remove_consumer(ConsumerId id, std::chrono::milliseconds retry) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!try_remove_consumer(id)) {
    SPDLOG_TRACE("Queue of {} is not empty yet", id.to_string());
    timer.expires_after(retry);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace ipc_spsc::processor
