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
// it or leaves its head waiting), then reports and resets its overflow flag.
// The overflow check comes after the records, so the warning follows the records it concerns.
Drained drain_queue(std::size_t thread, std::size_t slot, Queue& queue, const ItemsProcessor& items,
                    std::uint64_t batch_size) {
  mc_ring_buffer::Consumer& consumer = queue.consumer();
  Drained drained;
  while (drained.taken < batch_size) {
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
  if (drained.taken < batch_size) consumer.publish_read();  // ran it empty, or it waits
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
  std::unique_lock lock(mutex_);
  const bool woken = woken_.wait_for(lock, pause, [this] { return pending_; });
  pending_ = false;
  return woken;
}

void Waker::wake() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  woken_.notify_one();
}

std::string ConsumerId::to_string() const { return fmt::format("consumer {:X}::{:X}", thread, index); }

// One processing thread: passes over its table until `stop` is set, backing off after
// passes that found nothing.
static void run_thread(std::size_t thread, const std::atomic<bool>& stop, std::mutex& mutex, SlotTable<Queue>& queues,
                       Waker& waker, const ItemsProcessor& items, std::uint64_t batch_size) {
  std::uint64_t idle_passes = 0;
  while (!stop.load(std::memory_order_acquire)) {
    std::uint64_t total = 0;
    bool waiting = false;
    {
      std::lock_guard lock(mutex);
      queues.for_each([&](std::size_t slot, Queue& queue) {
        const Drained drained = drain_queue(thread, slot, queue, items, batch_size);
        total = saturating_add(total, drained.taken);
        waiting = waiting || drained.waiting;
      });
    }
    idle_passes = total == 0 ? idle_passes + 1 : 0;
    // A Meta is on its way: look again soon rather than let the queue fill meanwhile.
    if (waiting) idle_passes = std::min(idle_passes, kWaitingPasses);
    const IdlePause pause = idle_pause(idle_passes);
    if (pause.kind == IdlePause::Kind::Yield) {
      std::this_thread::yield();
    } else if (pause.kind == IdlePause::Kind::Sleep && waker.sleep_for(pause.sleep)) {
      idle_passes = 0;  // a new queue: its client is about to write
    }
  }
}

metrics::Result<std::shared_ptr<ConsumersProcessor>, metrics::Error> ConsumersProcessor::create(
    std::size_t threads, ItemsProcessor items_processor, std::uint64_t batch_size) {
  std::shared_ptr<ConsumersProcessor> processor(new ConsumersProcessor());
  const std::size_t count = threads == 0 ? 1 : threads;
  const std::uint64_t batch = batch_size == 0 ? 1 : batch_size;
  auto items = std::make_shared<const ItemsProcessor>(std::move(items_processor));
  for (std::size_t i = 0; i < count; ++i) {
    auto table = std::make_shared<Table>();
    auto tid = std::make_shared<std::atomic<long>>(0);
    processor->tables_.push_back(table);
    processor->thread_ids_.push_back(tid);
    auto handle = metrics::spawn_thread("ipc-queue-processor", [i, stop = processor->stop_, table, tid, items, batch] {
      tid->store(::syscall(SYS_gettid), std::memory_order_relaxed);
      run_thread(i, *stop, table->mutex, table->queues, table->waker, *items, batch);
    });
    if (!handle) return metrics::Err(metrics::Error("failed to spawn thread", handle.error()));
    processor->handles_.push_back(std::move(*handle));
  }
  return processor;
}

ConsumersProcessor::~ConsumersProcessor() { stop(); }

void ConsumersProcessor::stop() {
  std::lock_guard stopping(stop_mutex_);
  stop_->store(true, std::memory_order_release);
  for (const auto& table : tables_) table->waker.wake();
  for (std::size_t i = 0; i < handles_.size(); ++i) {
    if (handles_[i].joinable() && !handles_[i].join()) SPDLOG_ERROR("Thread ThreadId({}) panicked", thread_ids_[i]->load());
  }
  for (auto& table : tables_) {
    std::lock_guard lock(table->mutex);
    table->queues.for_each([](std::size_t, Queue& queue) { queue.consumer().publish_read(); });
  }
}

bool ConsumersProcessor::all_empty() {
  for (auto& table : tables_) {
    std::lock_guard lock(table->mutex);
    bool empty = true;
    table->queues.for_each([&](std::size_t, Queue& queue) {
      empty = empty && queue.consumer().is_empty();
    });
    if (!empty) return false;
  }
  return true;
}

ConsumerId ConsumersProcessor::add_consumer(mc_ring_buffer::MmappedConsumer queue,
                                            std::shared_ptr<const server::MetaProgress> metas) {
  const std::uint64_t n = tables_.size();
  std::uint64_t old = next_thread_.load(std::memory_order_relaxed);
  while (!next_thread_.compare_exchange_weak(old, (old + 1) % n, std::memory_order_relaxed)) {
  }
  const std::uint64_t thread = old % n;
  Table& table = *tables_[thread];
  ConsumerId id{thread, 0};
  {
    std::lock_guard lock(table.mutex);
    id.index = table.queues.insert(Queue{std::move(queue), std::move(metas)});
  }
  table.waker.wake();  // the client may write at once: do not let it wait out an idle pause
  return id;
}

bool ConsumersProcessor::try_remove_consumer(ConsumerId id) {
  if (id.thread >= tables_.size()) return true;
  Table& table = *tables_[id.thread];
  std::optional<Queue> removed;
  {
    std::lock_guard lock(table.mutex);
    Queue* queue = table.queues.get(id.index);
    if (queue == nullptr) return true;
    if (!queue->consumer().is_empty()) return false;
    removed.emplace(std::move(*queue));
    table.queues.remove(id.index);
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
