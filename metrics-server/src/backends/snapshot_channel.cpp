/*
 * Passes snapshots from sending handles to one receiver through a mutex-guarded queue that both
 * ends reach by shared pointer. A send measures the snapshot, queues it, trims the oldest entries
 * over the limits and wakes the receiver, which takes from the front. The sender count and the
 * receiver flag carry the lifetime: the last sender's release wakes the receiver to finish, and
 * the receiver's release wakes a sender waiting in close_and_wait. Methods ending in _locked
 * expect the caller to hold the mutex.
 */
#include "snapshot_channel.h"

#include <type_traits>
#include <utility>
#include <variant>

#include <metrics/log.h>

namespace velmard::aggregator::processing {
namespace {
// A shared vector's control block and the vector itself.
constexpr std::uint64_t kSharedBucketsOverhead = 64;
}  // namespace

std::uint64_t estimated_bytes(const AggregatedTimestamp& snapshot) noexcept {
  // Capacity rather than size, because reserved but unused slots take memory too.
  std::uint64_t bytes = sizeof(AggregatedTimestamp) + snapshot.data.capacity() * sizeof(AggregatedMetric);
  for (const auto& metric : snapshot.data) {
    if (metric.metric_name) bytes += metric.metric_name->size();
    if (const auto* timing = std::get_if<TimingValue>(&metric.kind)) {
      bytes += timing->quantiles.capacity() * sizeof(QuantileValue);
      // Shared by every copy of the snapshot, but counted in each: the copy that stays queued
      // may be the last holder, and the bounds then err on the safe side.
      const auto buckets = timing->buckets.view();
      if (!buckets.empty()) bytes += kSharedBucketsOverhead + buckets.size() * sizeof(TimingBucket);
    }
  }
  return bytes;
}

void detail::ChannelState::wake_receiver_locked() {
  ready.notify_all();
  if (async_wake) {
    // One-shot: the hook is cleared before it runs, so a receiver must arm it again for each wait.
    // It runs with mu held and so must not lock mu; the one set by arm_wake_locked only posts a
    // cancel.
    auto wake = std::move(async_wake);
    async_wake = nullptr;
    wake();
  }
}

namespace {
void warn_queue_dropped(detail::ChannelState& state, std::uint64_t dropped) {
  METRICS_LOG_LIMITED(state.stats.queue_log, spdlog::level::warn,
                      "Backend {} falls behind: dropped its {} oldest queued snapshot(s) (the queue holds at most {} "
                      "snapshots and {} bytes); it takes longer than send_interval to deliver one. Check its peer, "
                      "or raise send_interval or backend_queue_bytes",
                      state.name, dropped, state.limits.snapshots, state.limits.bytes);
}
}  // namespace

// The newest snapshot always stays, even alone beyond the byte bound: a backend gets at least
// the last interval.
void detail::ChannelState::push_locked(AggregatedTimestamp snapshot, std::uint64_t bytes) {
  // The two deques run in parallel, and each removal must pop both. Keeping the size measured at
  // push lets the removal subtract exactly what was added.
  queue.push_back(std::move(snapshot));
  queue_sizes.push_back(bytes);
  queued_bytes += bytes;
}

namespace {
metrics::SharedName counter_name(const std::string& label, std::string_view what) {
  std::string name = "_velmard.backend.";
  name.append(label).append(".").append(what);
  return metrics::make_shared_name(name);
}
}  // namespace

BackendCounterNames::BackendCounterNames(const std::string& label)
    : queue_dropped(counter_name(label, "queue_dropped")),
      backlog_dropped(counter_name(label, "backlog_dropped")),
      discarded(counter_name(label, "discarded")),
      failures(counter_name(label, "failures")) {}

SnapshotChannel make_snapshot_channel(ChannelLimits limits, std::string name, const std::string& label) {
  // The state starts with one sender and a live receiver, so these two constructors adopt it
  // without counting. Further senders must come from copying, or the count would reach zero too
  // early.
  auto state = std::make_shared<detail::ChannelState>(limits, std::move(name), label);
  return SnapshotChannel{SnapshotSender(state), SnapshotReceiver(state)};
}

SnapshotSender::SnapshotSender(const SnapshotSender& other) : restart(other.restart), state_(other.state_) {
  if (state_) {
    const metrics::MutexLock lock(state_->mu);
    ++state_->senders;
  }
}

SnapshotSender& SnapshotSender::operator=(const SnapshotSender& other) {
  // The temporary is counted before the old state is released, so assigning between two senders of
  // one channel goes 2, 3, 2 and never closes it midway.
  if (this != &other) *this = SnapshotSender(other);
  return *this;
}

SnapshotSender& SnapshotSender::operator=(SnapshotSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    restart = std::move(other.restart);
  }
  return *this;
}

SnapshotSender::~SnapshotSender() { release(); }

void SnapshotSender::release() noexcept {
  if (!state_) return;
  {
    const metrics::MutexLock lock(state_->mu);
    if (--state_->senders == 0) state_->wake_receiver_locked();
  }
  // Outside the lock's scope, as this may destroy the state together with its mutex.
  state_.reset();
}

SendStatus SnapshotSender::try_send(AggregatedTimestamp snapshot) {
  const std::uint64_t bytes = estimated_bytes(snapshot);
  std::deque<AggregatedTimestamp> dropped;  // destroyed outside the lock
  bool alive = false;
  {
    auto& s = *state_;
    const metrics::MutexLock lock(s.mu);
    s.push_locked(std::move(snapshot), bytes);
    // With a limit of 100 bytes, queued sizes 40, 30 and 50 total 120; dropping the 40 leaves 80
    // and ends the loop. A lone snapshot of 500 bytes stays.
    while (s.queue.size() > 1 && (s.queue.size() > s.limits.snapshots || s.queued_bytes > s.limits.bytes)) {
      dropped.push_back(std::move(s.queue.front()));
      s.queue.pop_front();
      s.queued_bytes -= s.queue_sizes.front();
      s.queue_sizes.pop_front();
    }
    alive = s.receiver_alive;
    if (alive) s.wake_receiver_locked();
  }
  if (!dropped.empty()) {
    state_->stats.queue_dropped.fetch_add(dropped.size(), std::memory_order_relaxed);
    warn_queue_dropped(*state_, dropped.size());
  }
  // Takes precedence over Displaced; drops made without a receiver are still counted above.
  if (!alive) return SendStatus::Disconnected;
  return dropped.empty() ? SendStatus::Accepted : SendStatus::Displaced;
}

std::optional<SnapshotReceiver> SnapshotSender::reopen() {
  const metrics::MutexLock lock(state_->mu);
  // Test and set share one lock, so two senders cannot both attach a receiver.
  if (state_->receiver_alive) return std::nullopt;
  state_->receiver_alive = true;
  return SnapshotReceiver(state_);
}

bool SnapshotSender::close_and_wait(std::chrono::steady_clock::time_point deadline) {
  // Keeps the state alive for the wait, since release() resets state_. Releasing first matters:
  // this sender's own count would otherwise hold the channel open.
  auto state = state_;
  release();
  if (!state) return true;
  metrics::MutexLock lock(state->mu);
  return state->ready.wait_until(lock, deadline, [&]() REQUIRES(state->mu) { return !state->receiver_alive; });
}

SnapshotReceiver& SnapshotReceiver::operator=(SnapshotReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

SnapshotReceiver::~SnapshotReceiver() { release(); }

// What is queued stays for a receiver that a restart attaches; it goes with the state once
// the last sender has gone too.
void SnapshotReceiver::release() noexcept {
  if (!state_) return;
  {
    const metrics::MutexLock lock(state_->mu);
    state_->receiver_alive = false;
    // Later sends must not post to the executor of a receiver that has gone.
    state_->async_wake = nullptr;
    state_->ready.notify_all();  // a sender may wait for the end (close_and_wait)
  }
  state_.reset();
}

std::optional<AggregatedTimestamp> SnapshotReceiver::take_locked() {
  if (state_->queue.empty()) return std::nullopt;
  std::optional<AggregatedTimestamp> snapshot(std::move(state_->queue.front()));
  state_->queue.pop_front();
  state_->queued_bytes -= state_->queue_sizes.front();
  state_->queue_sizes.pop_front();
  return snapshot;
}

std::optional<AggregatedTimestamp> SnapshotReceiver::receive() {
  metrics::MutexLock lock(state_->mu);
  // Closing does not discard the queue: with two snapshots left, two more calls return them and
  // the third returns nothing.
  state_->ready.wait(lock, [this]() REQUIRES(state_->mu) { return !state_->queue.empty() || state_->senders == 0; });
  return take_locked();
}

bool SnapshotReceiver::wait_closed_until(std::chrono::steady_clock::time_point deadline) {
  metrics::MutexLock lock(state_->mu);
  return state_->ready.wait_until(lock, deadline, [this]() REQUIRES(state_->mu) { return state_->senders == 0; });
}

bool SnapshotReceiver::closed() const {
  const metrics::MutexLock lock(state_->mu);
  // Can be true while snapshots are still queued.
  return state_->senders == 0;
}

}  // namespace velmard::aggregator::processing
