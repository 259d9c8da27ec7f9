/*
 * Implements a bounded queue between counted senders and one receiver, with all shared state
 * behind one mutex. Senders never wait for room: a full queue or a departed receiver is reported
 * at once. The last sender to go wakes the receiver, which drains what is queued before it sees
 * the end. The receiver's departure in turn wakes a sender waiting in close_and_wait.
 */
#include "snapshot_channel.h"

#include <utility>

namespace velmard::aggregator::processing {

void detail::ChannelState::wake_receiver_locked() {
  ready.notify_one();
  // Cleared before the call, so each registered callback fires once. It runs with the mutex held
  // and must not lock it again.
  if (async_wake) {
    auto wake = std::move(async_wake);
    async_wake = nullptr;
    wake();
  }
}

SnapshotChannel make_snapshot_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState>(capacity);
  return SnapshotChannel{SnapshotSender(state), SnapshotReceiver(state)};
}

SnapshotSender::SnapshotSender(const SnapshotSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
}

SnapshotSender& SnapshotSender::operator=(const SnapshotSender& other) {
  // The temporary is counted before the old state is released: with two handles on one channel the
  // count goes 2, 3, 2 and never touches zero.
  if (this != &other) *this = SnapshotSender(other);
  return *this;
}

SnapshotSender& SnapshotSender::operator=(SnapshotSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

SnapshotSender::~SnapshotSender() { release(); }

void SnapshotSender::release() noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (--state_->senders == 0) state_->wake_receiver_locked();
  }
  // Reset after the lock is gone, since this may destroy the state and its mutex.
  state_.reset();
}

SendStatus SnapshotSender::try_send(AggregatedTimestamp snapshot) {
  std::lock_guard lock(state_->mu);
  // Tested before capacity, so a departed receiver is never reported as Full.
  if (!state_->receiver_alive) return SendStatus::Disconnected;
  if (state_->queue.size() >= state_->capacity) return SendStatus::Full;
  state_->queue.push_back(std::move(snapshot));
  state_->wake_receiver_locked();
  return SendStatus::Accepted;
}

SnapshotReceiver& SnapshotReceiver::operator=(SnapshotReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

SnapshotReceiver::~SnapshotReceiver() { release(); }

void SnapshotReceiver::release() noexcept {
  if (!state_) return;
  std::deque<AggregatedTimestamp> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(state_->mu);
    state_->receiver_alive = false;
    state_->async_wake = nullptr;
    dropped.swap(state_->queue);
    state_->ready.notify_all();  // a sender may wait for the end (close_and_wait)
  }
  state_.reset();
}

bool SnapshotSender::close_and_wait(std::chrono::steady_clock::time_point deadline) {
  // Keeps the state alive for the wait, because release() clears state_. While other senders
  // remain the receiver may run on, and the result is false once the deadline passes.
  auto state = state_;
  release();
  if (!state) return true;
  std::unique_lock lock(state->mu);
  return state->ready.wait_until(lock, deadline, [&] { return !state->receiver_alive; });
}

std::optional<AggregatedTimestamp> SnapshotReceiver::take_locked() {
  if (state_->queue.empty()) return std::nullopt;
  std::optional<AggregatedTimestamp> snapshot(std::move(state_->queue.front()));
  state_->queue.pop_front();
  return snapshot;
}

std::optional<AggregatedTimestamp> SnapshotReceiver::receive() {
  std::unique_lock lock(state_->mu);
  // Closing does not discard the queue: with two snapshots left and no senders, two calls return
  // them and the third returns nullopt.
  state_->ready.wait(lock, [this] { return !state_->queue.empty() || state_->senders == 0; });
  return take_locked();
}

}  // namespace velmard::aggregator::processing
