#pragma once
// The bounded channel of resolved metrics between the queue-processing threads (producers)
// and the collector's worker (the one consumer).
//
// Design: one single-producer ring ("lane") per processing thread, whose capacities add up
// to the configured capacity (each lane gets at least one slot). A producer writes only its
// own lane: no lock, no CAS, no allocation, and no cache line written by two producers; it
// publishes each record with one release store of its tail. The consumer visits the lanes
// in turn and takes what it found published in one lane before moving to the next, so the
// tail line is read once per run of records, not per record. It hands the slots it has
// taken back (publishes its head) when it leaves a lane and, in lanes of 512 records or
// more, after every 64 records, so producers that find their lane full do not pull the
// consumer's line away on every record; the slots of at most 63 taken records stay
// occupied a little longer. Within one lane records come out in the order they went in.
//
// A record travels as (NameRef, MetricKind): the name is a plain pointer into the registry,
// which keeps every name alive for its whole life (metrics_map.h), so producers never touch
// the name's reference count, a line shared by every thread handling that name. The
// consumer builds the CollectedMetric, with its shared reference, on its own thread; the
// channel holds a registry handle so that the names outlive any record in it.
//
// Closing: dropping the MetricReceiver (or close()) closes the channel; from then on offers
// report Closed and records are dropped. A full lane reports Full (the caller counts it).
//
// Sleeping: a consumer that found every lane empty may wait() for the next record. Each offer
// rings the channel's doorbell (metrics/doorbell.h), which while the consumer is awake costs
// the producer one read of a line nobody writes; only the first record after the consumer
// fell asleep wakes it.
//
// Hot path: LaneSender::offer, MetricReceiver::try_pop.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <ipc_spsc/defaults.h>
#include <metrics/bounded_queue.h>
#include <metrics/collected_metric.h>
#include <metrics/doorbell.h>
#include <metrics/metric.h>
#include <metrics_collector/metrics_map.h>

namespace metrics_collector::ipc {

// One record in the channel.
struct ChannelItem {
  NameRef name;
  metrics::MetricKind kind;
};

struct MetricChannel;

namespace detail {

// A single-producer, single-consumer ring of `capacity` records (one spare slot inside).
struct alignas(64) Lane {
  explicit Lane(std::size_t capacity);

  // Producer line: written only by the lane's producer.
  alignas(64) std::atomic<std::size_t> tail{0};
  std::size_t cached_head = 0;
  // Published by the consumer: the slots before it are free again. Read by the producer
  // only when its cached copy says the lane is full.
  alignas(64) std::atomic<std::size_t> head{0};
  // Consumer-private.
  alignas(64) std::size_t next_head = 0;  // the slot the consumer takes next
  std::size_t cached_tail = 0;
  std::size_t unreleased = 0;  // records taken since head was published
  // Constant after construction.
  alignas(64) std::size_t slots = 1;  // capacity + 1
  std::size_t release_batch = 1;      // records taken between two publications of head
  std::unique_ptr<ChannelItem[]> items;
};

struct ChannelState {
  ChannelState(std::size_t capacity, std::size_t lanes, SharedMetricsMap names);

  alignas(64) std::atomic<bool> closed{false};  // written once
  metrics::Doorbell doorbell;                    // rung by every offer, slept on by wait()
  // Constant after construction.
  alignas(64) std::size_t capacity = 0;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::size_t lane_count = 0;
  SharedMetricsMap names;  // keeps every NameRef in the lanes valid
};

}  // namespace detail

// Producing end of one lane. Copyable; REQUIRES: at most one thread offers on a lane at a
// time (in the collector: lane i belongs to processing thread i).
class LaneSender {
 public:
  LaneSender() = default;

  // Enqueues without waiting: Pushed, Full (dropped; the caller counts it) or Closed.
  metrics::PushResult offer(NameRef name, metrics::MetricKind kind) const noexcept {
    if (state_->closed.load(std::memory_order_relaxed)) return metrics::PushResult::Closed;
    detail::Lane& lane = *lane_;
    const std::size_t tail = lane.tail.load(std::memory_order_relaxed);
    std::size_t next = tail + 1;
    if (next == lane.slots) next = 0;
    if (next == lane.cached_head) {
      lane.cached_head = lane.head.load(std::memory_order_acquire);
      if (next == lane.cached_head) return metrics::PushResult::Full;
    }
    lane.items[tail] = ChannelItem{name, kind};
    lane.tail.store(next, std::memory_order_release);
    state_->doorbell.ring();
    return metrics::PushResult::Pushed;
  }

  bool is_closed() const noexcept { return state_->closed.load(std::memory_order_relaxed); }

 private:
  friend class MetricSender;
  LaneSender(std::shared_ptr<detail::ChannelState> state, detail::Lane* lane) noexcept
      : state_(std::move(state)), lane_(lane) {}
  std::shared_ptr<detail::ChannelState> state_;
  detail::Lane* lane_ = nullptr;
};

// Producing side of the channel: hands out the lanes. Copyable, shareable across threads.
class MetricSender {
 public:
  MetricSender() = default;
  std::size_t lane_count() const noexcept { return state_ ? state_->lane_count : 0; }
  // REQUIRES: index < lane_count().
  LaneSender lane(std::size_t index) const noexcept { return LaneSender(state_, state_->lanes[index].get()); }
  bool is_closed() const noexcept { return state_->closed.load(std::memory_order_relaxed); }
  std::size_t capacity() const noexcept { return state_->capacity; }

 private:
  friend MetricChannel metric_channel(std::size_t, std::size_t, SharedMetricsMap);
  explicit MetricSender(std::shared_ptr<detail::ChannelState> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState> state_;
};

// Consuming end; one consumer thread. Dropping it closes the channel. Move-only.
class MetricReceiver {
 public:
  MetricReceiver() = default;
  MetricReceiver(MetricReceiver&& other) noexcept = default;
  MetricReceiver& operator=(MetricReceiver&& other) noexcept;
  MetricReceiver(const MetricReceiver&) = delete;
  MetricReceiver& operator=(const MetricReceiver&) = delete;
  ~MetricReceiver() { close(); }

  // The next record if one is waiting; never blocks.
  std::optional<metrics::CollectedMetric> try_pop() noexcept {
    const std::optional<ChannelItem> item = try_pop_item();
    if (!item) return std::nullopt;
    return metrics::CollectedMetric{item->name.shared(), item->kind};
  }

  // Like try_pop, but waits up to `timeout` for a record (see wait()).
  std::optional<metrics::CollectedMetric> pop_wait(std::chrono::nanoseconds timeout);

  // The next raw record (its name is valid while this receiver lives); never blocks.
  std::optional<ChannelItem> try_pop_item() noexcept;

  // Sleeps until a record is offered or `timeout` passes; returns at once when a lane holds
  // records already. True unless the time ran out. For a consumer that found the channel
  // empty, instead of polling it.
  bool wait(std::chrono::nanoseconds timeout);
  // True while the consumer sleeps in wait(); from any thread, for tests.
  bool waiting() const noexcept { return state_ && state_->doorbell.asleep(); }

  // Closes the channel: later offers report Closed. Records still queued can be popped.
  void close() noexcept {
    if (state_) state_->closed.store(true, std::memory_order_relaxed);
  }
  std::size_t capacity() const noexcept { return state_ ? state_->capacity : 0; }

 private:
  friend MetricChannel metric_channel(std::size_t, std::size_t, SharedMetricsMap);
  explicit MetricReceiver(std::shared_ptr<detail::ChannelState> state) noexcept : state_(std::move(state)) {}
  bool refill(detail::Lane& lane) noexcept;

  std::shared_ptr<detail::ChannelState> state_;
  std::size_t current_ = 0;  // lane being drained
};

struct MetricChannel {
  MetricSender sender;
  MetricReceiver receiver;
};

// A channel of `capacity` records in total (at least 1), split over `lanes` producer lanes
// (at least 1; each lane gets at least one record, so with fewer records than lanes the
// total is `lanes`). `names` is the registry whose NameRefs will be sent.
MetricChannel metric_channel(std::size_t capacity, std::size_t lanes, SharedMetricsMap names);

// The channel capacity for a memory budget: max(memory_buffer / 32, 1) records (32 bytes is
// the size of one CollectedMetric); without a budget, that of the default budget.
constexpr std::size_t channel_capacity(std::optional<std::uint64_t> memory_buffer) noexcept {
  const std::uint64_t bytes = memory_buffer.value_or(ipc_spsc::defaults::kMemoryBuffer);
  return bytes / 32 > 1 ? static_cast<std::size_t>(bytes / 32) : 1;
}

}  // namespace metrics_collector::ipc
