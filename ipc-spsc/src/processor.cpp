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

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Takes up to `batch_size` records from `queue` (publishing the read index when that empties
// it), then reports and resets its overflow flag.
// The overflow check comes after the records, so the warning follows the records it concerns.
std::uint64_t drain_queue(std::size_t thread, std::size_t slot, mc_ring_buffer::Consumer& queue,
                          const ItemsProcessor& items, std::uint64_t batch_size) {
  std::uint64_t taken = 0;
  while (taken < batch_size && queue.pop_in_place_raw([&](const metrics::Metric& m) { items(thread, m); })) ++taken;
  if (taken < batch_size) queue.publish_read();  // ran it empty
  if (queue.overflowed()) {
    // One fast producer overflows at every pass: the warning is limited across all queues.
    static metrics::RateLimitedLog overflowed;
    METRICS_LOG_LIMITED(overflowed, spdlog::level::warn,
                        "The queue {} with capacity {} has become overflowed (some items lost)", slot, queue.capacity());
    queue.reset_overflow();
  }
  return taken;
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
static void run_thread(std::size_t thread, const std::atomic<bool>& stop, std::mutex& mutex,
                       SlotTable<mc_ring_buffer::MmappedConsumer>& queues, Waker& waker, const ItemsProcessor& items,
                       std::uint64_t batch_size) {
  std::uint64_t idle_passes = 0;
  while (!stop.load(std::memory_order_acquire)) {
    std::uint64_t total = 0;
    {
      std::lock_guard lock(mutex);
      queues.for_each([&](std::size_t slot, mc_ring_buffer::MmappedConsumer& queue) {
        total = saturating_add(total, drain_queue(thread, slot, queue.consumer(), items, batch_size));
      });
    }
    idle_passes = total == 0 ? idle_passes + 1 : 0;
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
    table->queues.for_each([](std::size_t, mc_ring_buffer::MmappedConsumer& queue) { queue.consumer().publish_read(); });
  }
}

bool ConsumersProcessor::all_empty() {
  for (auto& table : tables_) {
    std::lock_guard lock(table->mutex);
    bool empty = true;
    table->queues.for_each([&](std::size_t, mc_ring_buffer::MmappedConsumer& queue) {
      empty = empty && queue.consumer().is_empty();
    });
    if (!empty) return false;
  }
  return true;
}

ConsumerId ConsumersProcessor::add_consumer(mc_ring_buffer::MmappedConsumer queue) {
  const std::uint64_t n = tables_.size();
  std::uint64_t old = next_thread_.load(std::memory_order_relaxed);
  while (!next_thread_.compare_exchange_weak(old, (old + 1) % n, std::memory_order_relaxed)) {
  }
  const std::uint64_t thread = old % n;
  Table& table = *tables_[thread];
  ConsumerId id{thread, 0};
  {
    std::lock_guard lock(table.mutex);
    id.index = table.queues.insert(std::move(queue));
  }
  table.waker.wake();  // the client may write at once: do not let it wait out an idle pause
  return id;
}

bool ConsumersProcessor::try_remove_consumer(ConsumerId id) {
  if (id.thread >= tables_.size()) return true;
  Table& table = *tables_[id.thread];
  std::optional<mc_ring_buffer::MmappedConsumer> removed;
  {
    std::lock_guard lock(table.mutex);
    mc_ring_buffer::MmappedConsumer* queue = table.queues.get(id.index);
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
