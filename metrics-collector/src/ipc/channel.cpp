#include "channel.h"

#include <algorithm>

#include <metrics/clock.h>

namespace metrics_collector::ipc {
namespace detail {

Lane::Lane(std::size_t capacity)
    : slots(capacity + 1), release_batch(capacity >= 512 ? 64 : 1), items(std::make_unique<ChannelItem[]>(capacity + 1)) {}

ChannelState::ChannelState(std::size_t total, std::size_t lanes_wanted, SharedMetricsMap names_in)
    : lane_count(std::max<std::size_t>(lanes_wanted, 1)), names(std::move(names_in)) {
  const std::size_t wanted = std::max<std::size_t>(total, 1);
  // Equal shares, the first lanes one more for the remainder; every lane at least one.
  for (std::size_t i = 0; i < lane_count; ++i) {
    const std::size_t share = std::max<std::size_t>(wanted / lane_count + (i < wanted % lane_count ? 1 : 0), 1);
    lanes.push_back(std::make_unique<Lane>(share));
    capacity += share;
  }
}

}  // namespace detail

MetricReceiver& MetricReceiver::operator=(MetricReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
    current_ = other.current_;
  }
  return *this;
}

// Loads the lane's published tail; true when it holds records.
bool MetricReceiver::refill(detail::Lane& lane) noexcept {
  lane.cached_tail = lane.tail.load(std::memory_order_acquire);
  return lane.cached_tail != lane.next_head;
}

// Hands the taken slots back to the producer.
static void release(detail::Lane& lane) noexcept {
  if (lane.unreleased == 0) return;
  lane.head.store(lane.next_head, std::memory_order_release);
  lane.unreleased = 0;
}

std::optional<ChannelItem> MetricReceiver::try_pop_item() noexcept {
  if (!state_) return std::nullopt;
  const std::size_t count = state_->lane_count;
  // Stay on the current lane while records known to be published remain; then look at
  // each lane once, starting with the next one.
  for (std::size_t step = 0; step <= count; ++step) {
    detail::Lane& lane = *state_->lanes[current_];
    const std::size_t head = lane.next_head;
    if (head != lane.cached_tail || (step > 0 && refill(lane))) {
      const ChannelItem item = lane.items[head];
      lane.next_head = head + 1 == lane.slots ? 0 : head + 1;
      if (++lane.unreleased >= lane.release_batch) release(lane);
      return item;
    }
    release(lane);
    current_ = current_ + 1 == count ? 0 : current_ + 1;
  }
  return std::nullopt;
}

bool MetricReceiver::wait(std::chrono::nanoseconds timeout) {
  if (!state_) return false;
  return state_->doorbell.sleep_for(timeout, [this] {
    return std::any_of(state_->lanes.begin(), state_->lanes.end(), [this](const auto& lane) { return refill(*lane); });
  });
}

std::optional<metrics::CollectedMetric> MetricReceiver::pop_wait(std::chrono::nanoseconds timeout) {
  const metrics::ClockPtr& clock = metrics::system_clock();
  const auto deadline = clock->monotonic_now() + timeout;
  for (;;) {
    if (auto metric = try_pop()) return metric;
    const auto now = clock->monotonic_now();
    if (now >= deadline) return std::nullopt;
    wait(deadline - now);
  }
}

MetricChannel metric_channel(std::size_t capacity, std::size_t lanes, SharedMetricsMap names) {
  auto state = std::make_shared<detail::ChannelState>(capacity, lanes, std::move(names));
  return MetricChannel{MetricSender(state), MetricReceiver(state)};
}

}  // namespace metrics_collector::ipc
