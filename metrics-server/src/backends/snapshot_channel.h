#pragma once
// The snapshot channel between the aggregation thread and one backend thread: bounded in
// snapshots and in bytes, many senders, one receiver at a time, and the backend's loss
// counters (BackendStats), which both ends share.
//
// The aggregation thread owns the SnapshotSenders and offers snapshots with try_send, which
// never blocks and never refuses: when the channel is over either bound its oldest snapshots
// go (counted), so a slow backend loses old data first and always gets the newest. The
// backend thread owns the SnapshotReceiver and takes snapshots blocking (receive) or from a
// coroutine (async_receive). The channel closes when the last sender goes. When the receiver
// goes (its thread ended) the queue is kept: a sender may attach a new receiver (reopen) for
// a restarted backend thread, which then gets what waited. Every field of the shared state
// is guarded by its mutex (checked: see GUARDED_BY below); the counters are atomics.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <metrics/mutex.h>
#include <metrics/rate_limited_log.h>
#include <metrics/shared_name.h>

#include <metrics_server/aggregator/snapshot.h>
#include <metrics_server/daemon/config.h>

namespace velmard::aggregator::processing {

inline constexpr std::size_t kBackendChannelCapacity = 1024;

// Accepted: queued. Displaced: queued, and the oldest snapshots went to make room (counted in
// BackendStats::queue_dropped). Disconnected: queued, but no backend thread takes from the
// channel (it ended); it waits for a receiver that reopen() attaches.
enum class SendStatus { Accepted, Displaced, Disconnected };

struct ChannelLimits {
  std::size_t snapshots = kBackendChannelCapacity;
  std::uint64_t bytes = backends::kDefaultQueueBytes;
};

// What one copy of `snapshot` holds on the heap, near enough to bound memory by: its list,
// the quantile lists and histogram buckets of its timers, and the text of its names. Names and
// buckets are shared (with the data set, with the other backends' copies) but counted in full
// in every copy, since a queued copy may be the last holder: the estimate errs high.
std::uint64_t estimated_bytes(const AggregatedTimestamp& snapshot) noexcept;

// The losses of one backend, written by whichever thread saw them and taken (reset) by the
// aggregation thread, which reports them in the next snapshot. Relaxed atomics.
struct BackendStats {
  std::atomic<std::uint64_t> queue_dropped{0};    // oldest queued snapshots dropped (slow backend)
  std::atomic<std::uint64_t> backlog_dropped{0};  // oldest kept snapshots dropped (peer down too long)
  std::atomic<std::uint64_t> discarded{0};        // lost while down without a backlog, or refused by the peer
  std::atomic<std::uint64_t> failures{0};         // unexpected failures, each followed by a restart

  // Rate-limited warnings, one per cause, so that each says what to change.
  metrics::RateLimitedLog queue_log{std::chrono::seconds(60)};
  metrics::RateLimitedLog backlog_log{std::chrono::seconds(60)};
  metrics::RateLimitedLog discard_log{std::chrono::seconds(60)};
};

// The internal counters of one backend: "_velmard.backend." + label + ".queue_dropped" and so
// on, the label naming the entry ("graphite", or "graphite_2" for the second Graphite entry).
struct BackendCounterNames {
  explicit BackendCounterNames(const std::string& label);
  metrics::SharedName queue_dropped, backlog_dropped, discarded, failures;
};

namespace detail {
// Shared by the senders and the receiver of a channel.
struct ChannelState {
  ChannelState(ChannelLimits lim, std::string display_name, const std::string& label)
      : limits(lim), name(std::move(display_name)), counter_names(label) {}
  void wake_receiver_locked() REQUIRES(mu);
  void push_locked(AggregatedTimestamp snapshot, std::uint64_t bytes) REQUIRES(mu);

  const ChannelLimits limits;
  const std::string name;                       // the backend's display name, for log lines
  const BackendCounterNames counter_names;
  BackendStats stats;
  metrics::Mutex mu;
  metrics::CondVar ready;                       // blocking receiver waits here
  std::deque<AggregatedTimestamp> queue GUARDED_BY(mu);        
  std::deque<std::uint64_t> queue_sizes GUARDED_BY(mu);        // estimated_bytes of each queued
  std::uint64_t queued_bytes GUARDED_BY(mu) = 0;
  std::size_t senders GUARDED_BY(mu) = 1;
  bool receiver_alive GUARDED_BY(mu) = true;
  std::function<void()> async_wake GUARDED_BY(mu);             // set while an async receive waits
};
}  // namespace detail

class SnapshotReceiver;

// Sending end; copies count as further senders. Used by the aggregation thread.
class SnapshotSender {
 public:
  explicit SnapshotSender(std::shared_ptr<detail::ChannelState> state) noexcept : state_(std::move(state)) {}
  SnapshotSender(const SnapshotSender& other);
  SnapshotSender& operator=(const SnapshotSender& other);
  SnapshotSender(SnapshotSender&& other) noexcept = default;
  SnapshotSender& operator=(SnapshotSender&& other) noexcept;
  ~SnapshotSender();

  // Queues `snapshot`, never blocking; see SendStatus.
  SendStatus try_send(AggregatedTimestamp snapshot);
  // A new receiver for a channel whose receiver has gone, keeping what is queued; nothing
  // while a receiver is still there.
  std::optional<SnapshotReceiver> reopen();
  // Drops this sender (the channel closes with the last one) and waits until the receiver
  // is gone, that is until its backend thread has handled every queued snapshot and ended,
  // or `deadline` passes. True when the receiver is gone.
  bool close_and_wait(std::chrono::steady_clock::time_point deadline);

  BackendStats& stats() const noexcept { return state_->stats; }
  const std::string& name() const noexcept { return state_->name; }
  const BackendCounterNames& counter_names() const noexcept { return state_->counter_names; }

  // The restart of this channel's backend thread, set by whoever started it; see
  // deliver_to_all (runner.h).
  struct Restart;
  std::shared_ptr<Restart> restart;

 private:
  void release() noexcept;
  std::shared_ptr<detail::ChannelState> state_;
};

// Receiving end, owned by one backend thread.
class SnapshotReceiver {
 public:
  explicit SnapshotReceiver(std::shared_ptr<detail::ChannelState> state) noexcept : state_(std::move(state)) {}
  SnapshotReceiver(const SnapshotReceiver&) = delete;
  SnapshotReceiver& operator=(const SnapshotReceiver&) = delete;
  SnapshotReceiver(SnapshotReceiver&& other) noexcept = default;
  SnapshotReceiver& operator=(SnapshotReceiver&& other) noexcept;
  ~SnapshotReceiver();

  // The next snapshot, or nothing once every sender is gone and the queue is empty.
  std::optional<AggregatedTimestamp> receive();
  // The same, suspending the calling coroutine instead of blocking its thread.
  // REQUIRES: the coroutine's executor is run by a single thread.
  boost::asio::awaitable<std::optional<AggregatedTimestamp>> async_receive();
  // Waits until `deadline`, or until the channel is closed (every sender gone), whichever
  // comes first; true when closed. The coroutine form may also return early on a new
  // snapshot (the caller checks the time again).
  bool wait_closed_until(std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<bool> async_wait_closed_until(std::chrono::steady_clock::time_point deadline);
  bool closed() const;

  BackendStats& stats() const noexcept { return state_->stats; }
  const std::string& name() const noexcept { return state_->name; }

 private:
  std::optional<AggregatedTimestamp> take_locked() REQUIRES(state_->mu);
  void release() noexcept;
  // Arms `timer` to be cancelled by the next wake of the receiver. REQUIRES: mu held.
  void arm_wake_locked(const std::shared_ptr<boost::asio::steady_timer>& timer) REQUIRES(state_->mu);
  std::shared_ptr<detail::ChannelState> state_;
};

struct SnapshotChannel {
  SnapshotSender sender;
  SnapshotReceiver receiver;
};
SnapshotChannel make_snapshot_channel(ChannelLimits limits = {}, std::string name = "backend",
                                      const std::string& label = "backend");
inline SnapshotChannel make_snapshot_channel(std::size_t capacity) {
  return make_snapshot_channel(ChannelLimits{capacity, backends::kDefaultQueueBytes});
}

// ----- inline definitions -----

inline boost::asio::awaitable<std::optional<AggregatedTimestamp>> SnapshotReceiver::async_receive() {
  namespace asio = boost::asio;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  // Whatever happens to this frame, no sender may post to this executor afterwards.
  struct ClearWake {
    detail::ChannelState& state;
    ~ClearWake() {
      const metrics::MutexLock lock(state.mu);
      state.async_wake = nullptr;
    }
  } clear{*state_};
  for (;;) {
    {
      const metrics::MutexLock lock(state_->mu);
      if (auto snapshot = take_locked()) co_return snapshot;
      if (state_->senders == 0) co_return std::nullopt;
      arm_wake_locked(timer);
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    timer->expires_at(asio::steady_timer::time_point::max());
  }
}

inline boost::asio::awaitable<bool> SnapshotReceiver::async_wait_closed_until(
    std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
  struct ClearWake {
    detail::ChannelState& state;
    ~ClearWake() {
      const metrics::MutexLock lock(state.mu);
      state.async_wake = nullptr;
    }
  } clear{*state_};
  {
    const metrics::MutexLock lock(state_->mu);
    if (state_->senders == 0) co_return true;
    arm_wake_locked(timer);
  }
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return closed();
}

inline void SnapshotReceiver::arm_wake_locked(const std::shared_ptr<boost::asio::steady_timer>& timer) {
  namespace asio = boost::asio;
  // The cancel is posted, so it runs only after this coroutine is suspended in the wait.
  state_->async_wake = [weak = std::weak_ptr<asio::steady_timer>(timer), executor = timer->get_executor()] {
    asio::post(executor, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  };
}

}  // namespace velmard::aggregator::processing
