#pragma once
// The snapshot channel between the aggregation thread and one backend thread: bounded, many
// senders, one receiver.
//
// The aggregation thread owns the SnapshotSenders and offers snapshots with try_send, which
// never blocks. The backend thread owns the SnapshotReceiver and takes snapshots blocking
// (receive) or from a coroutine (async_receive). The channel closes when the last sender or
// the receiver goes. Every field of the shared state is guarded by its mutex.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <metrics_server/aggregator/snapshot.h>

namespace velmard::aggregator::processing {

inline constexpr std::size_t kBackendChannelCapacity = 1024;
enum class SendStatus { Accepted, Full, Disconnected };

namespace detail {
// Shared by the senders and the one receiver of a channel.
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  void wake_receiver_locked();

  const std::size_t capacity;
  std::mutex mu;
  std::condition_variable ready;                // blocking receiver waits here
  std::deque<AggregatedTimestamp> queue;        // guarded by mu
  std::size_t senders = 1;                      // guarded by mu
  bool receiver_alive = true;                   // guarded by mu
  std::function<void()> async_wake;             // guarded by mu; set while an async receive waits
};
}  // namespace detail

// Sending end; copies count as further senders. Used by the aggregation thread.
class SnapshotSender {
 public:
  explicit SnapshotSender(std::shared_ptr<detail::ChannelState> state) noexcept : state_(std::move(state)) {}
  SnapshotSender(const SnapshotSender& other);
  SnapshotSender& operator=(const SnapshotSender& other);
  SnapshotSender(SnapshotSender&& other) noexcept = default;
  SnapshotSender& operator=(SnapshotSender&& other) noexcept;
  ~SnapshotSender();

  // Never blocks: Full when `capacity` snapshots wait, Disconnected once the receiver is gone.
  SendStatus try_send(AggregatedTimestamp snapshot);
  // Drops this sender (the channel closes with the last one) and waits until the receiver
  // is gone, that is until its backend thread has handled every queued snapshot and ended,
  // or `deadline` passes. True when the receiver is gone.
  bool close_and_wait(std::chrono::steady_clock::time_point deadline);

 private:
  void release() noexcept;
  std::shared_ptr<detail::ChannelState> state_;
};

// Receiving end, owned by one backend thread. Dropping it disconnects the channel.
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

 private:
  std::optional<AggregatedTimestamp> take_locked();
  void release() noexcept;
  std::shared_ptr<detail::ChannelState> state_;
};

struct SnapshotChannel {
  SnapshotSender sender;
  SnapshotReceiver receiver;
};
SnapshotChannel make_snapshot_channel(std::size_t capacity = kBackendChannelCapacity);

// ----- inline definitions -----

inline boost::asio::awaitable<std::optional<AggregatedTimestamp>> SnapshotReceiver::async_receive() {
  namespace asio = boost::asio;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  // Whatever happens to this frame, no sender may post to this executor afterwards.
  struct ClearWake {
    detail::ChannelState& state;
    ~ClearWake() {
      std::lock_guard lock(state.mu);
      state.async_wake = nullptr;
    }
  } clear{*state_};
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (auto snapshot = take_locked()) co_return snapshot;
      if (state_->senders == 0) co_return std::nullopt;
      // The cancel is posted, so it runs only after this coroutine is suspended in the wait.
      state_->async_wake = [weak = std::weak_ptr<asio::steady_timer>(timer),
                            executor = timer->get_executor()] {
        asio::post(executor, [weak] {
          if (auto t = weak.lock()) t->cancel();
        });
      };
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    timer->expires_at(asio::steady_timer::time_point::max());
  }
}

}  // namespace velmard::aggregator::processing
