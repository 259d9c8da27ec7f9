#pragma once
// The backend runner: one bounded snapshot channel (snapshot_channel.h) and one thread per
// configured backend.
//
// The aggregation thread owns the SnapshotSenders and offers snapshots with try_send, which
// never blocks. Each backend thread owns its SnapshotReceiver and its backend instance; it
// hands snapshots to the backend one at a time and, while the backend is down, discards them
// and re-initialises it at most once every 10 s, only when a snapshot arrives. A backend
// thread ends once every sender of its channel is gone and the queued snapshots are handled.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <metrics/clock.h>
#include <metrics/error.h>
#include <metrics/log.h>
#include <metrics/result.h>
#include <metrics/thread.h>

#include <metrics_server/backends/backend.h>
#include <metrics_server/backends/snapshot_channel.h>
#include <metrics_server/aggregator/snapshot.h>
#include <metrics_server/daemon/config.h>

namespace velmard::aggregator::processing {

// A backend that is down is initialised again no sooner than this after its last attempt.
inline constexpr std::chrono::seconds kRetryInterval{10};

// Remembers the last initialisation attempt and says when the next one may start.
class RetryPacer {
 public:
  explicit RetryPacer(metrics::ClockPtr clock) : clock_(std::move(clock)) {}
  void record_attempt() { last_attempt_ = clock_->monotonic_now(); }
  // At least 10 whole seconds since the last attempt (or no attempt yet).
  bool attempt_due() const {
    return !last_attempt_ ||
           std::chrono::duration_cast<std::chrono::seconds>(clock_->monotonic_now() - *last_attempt_) >= kRetryInterval;
  }

 private:
  metrics::ClockPtr clock_;
  std::optional<metrics::Clock::MonotonicTime> last_attempt_;
};

// A coroutine of a backend ended by an exception.
void log_backend_task_failure(const std::string& name, std::exception_ptr failure);
// Runs `io` until stopped; a handler that throws is logged and the loop goes on.
void run_event_loop(boost::asio::io_context& io, const std::string& name);
// "Unable to spawn an aggregation thread" with the cause.
metrics::Error spawn_failure(const metrics::Error& cause);

template <class B, class E>
void log_init_failure(const E& error) {
  SPDLOG_ERROR("Unable to init backend \"{}\": {}", std::string(B::kName), error.to_error().chain());
}
template <class B>
void log_init_success() {
  SPDLOG_INFO("Backend \"{}\" initialized", std::string(B::kName));
}
template <class B, class E>
void log_send_failure(const E& error) {
  SPDLOG_ERROR("Backend {} returned error while sending: {}", std::string(B::kName), error.to_error().chain());
}

// One initialisation attempt with its log line; errors end here.
template <backends::SyncBackend B>
std::optional<B> init_sync_backend(typename B::Config config) {
  auto result = B::init(std::move(config));
  if (!result) {
    log_init_failure<B>(result.error());
    return std::nullopt;
  }
  log_init_success<B>();
  return std::optional<B>(std::move(*result));
}

template <backends::AsyncBackend B>
boost::asio::awaitable<std::optional<B>> init_async_backend(typename B::Config config) {
  auto result = co_await B::init(std::move(config));
  if (!result) {
    log_init_failure<B>(result.error());
    co_return std::nullopt;
  }
  log_init_success<B>();
  co_return std::optional<B>(std::move(*result));
}

// What one backend thread keeps: its configuration, the live instance or none, and the time
// of the last initialisation attempt. Confined to that thread.
template <class B>
class RunnerState {
 public:
  bool backend_up() const noexcept { return backend_.has_value(); }

 protected:
  RunnerState(typename B::Config config, metrics::ClockPtr clock)
      : config_(std::move(config)), pacer_(std::move(clock)) {}
  // True when the backend is down and 10 s have passed: the attempt starts now.
  bool retry_due() {
    if (backend_ || !pacer_.attempt_due()) return false;
    pacer_.record_attempt();
    return true;
  }
  template <class R>
  void after_send(const R& sent) {
    if (sent) return;
    log_send_failure<B>(sent.error());
    backend_.reset();
  }

  typename B::Config config_;
  std::optional<B> backend_;
  RetryPacer pacer_;
};

// A blocking backend's runner; the constructor makes the first attempt.
template <backends::SyncBackend B>
class SyncRunner : public RunnerState<B> {
 public:
  SyncRunner(typename B::Config config, metrics::ClockPtr clock) : RunnerState<B>(std::move(config), std::move(clock)) {
    this->backend_ = init_sync_backend<B>(this->config_);
    this->pacer_.record_attempt();
  }
  // Handles one arrived snapshot: re-initialise if down and due, then send it or drop it.
  void deliver(const AggregatedTimestamp& snapshot) {
    if (this->retry_due()) this->backend_ = init_sync_backend<B>(this->config_);
    if (this->backend_) this->after_send(this->backend_->send(snapshot));
  }
};

// The same for an asynchronous backend; start() makes the first attempt.
template <backends::AsyncBackend B>
class AsyncRunner : public RunnerState<B> {
 public:
  AsyncRunner(typename B::Config config, metrics::ClockPtr clock) : RunnerState<B>(std::move(config), std::move(clock)) {}
  boost::asio::awaitable<void> start() {
    this->backend_ = co_await init_async_backend<B>(this->config_);
    this->pacer_.record_attempt();
  }
  boost::asio::awaitable<void> deliver(const AggregatedTimestamp& snapshot) {
    if (this->retry_due()) this->backend_ = co_await init_async_backend<B>(this->config_);
    if (this->backend_) this->after_send(co_await this->backend_->send(snapshot));
  }
};

// The receive-and-send loops; they return once the channel is closed and drained.
template <backends::SyncBackend B>
void run_sync_backend(SyncRunner<B>& runner, SnapshotReceiver& receiver) {
  while (auto snapshot = receiver.receive()) runner.deliver(*snapshot);
}

template <backends::AsyncBackend B>
boost::asio::awaitable<void> run_async_backend(typename B::Config config, SnapshotReceiver receiver,
                                               metrics::ClockPtr clock) {
  AsyncRunner<B> runner(std::move(config), std::move(clock));
  co_await runner.start();
  while (auto snapshot = co_await receiver.async_receive()) co_await runner.deliver(*snapshot);
}

// Body of an asynchronous backend's thread: its own single-threaded event loop, torn down
// (with every task the backend started on it) once run_async_backend returns.
template <backends::AsyncBackend B>
void async_backend_thread(typename B::Config config, SnapshotReceiver receiver, metrics::ClockPtr clock) {
  std::optional<boost::asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::system_error& e) {
    SPDLOG_ERROR("{}", metrics::Error("Unable to build a current-thread runtime",
                                      metrics::system_error(e.code().value())).chain());
    return;
  }
  boost::asio::co_spawn(*io, run_async_backend<B>(std::move(config), std::move(receiver), std::move(clock)),
                        [&io](std::exception_ptr failure) {
                          if (failure) log_backend_task_failure(B::kName, failure);
                          io->stop();
                        });
  run_event_loop(*io, B::kName);
}

// Starts the thread of an asynchronous backend, named after its display name.
template <backends::AsyncBackend B>
metrics::Result<void, metrics::Error> spawn_async_backend(typename B::Config config, SnapshotReceiver receiver,
                                                          metrics::ClockPtr clock = metrics::system_clock()) {
  auto rx = std::make_shared<SnapshotReceiver>(std::move(receiver));
  auto spawned = metrics::spawn_thread(std::string(B::kName), [config = std::move(config), rx, clock]() mutable {
    async_backend_thread<B>(std::move(config), std::move(*rx), std::move(clock));
  });
  if (!spawned) return metrics::Err(spawn_failure(spawned.error()));
  return {};
}

// First initialisation in the calling thread, then the blocking loop on an unnamed thread.
template <backends::SyncBackend B>
metrics::Result<void, metrics::Error> spawn_sync_backend(typename B::Config config, SnapshotReceiver receiver,
                                                         metrics::ClockPtr clock = metrics::system_clock()) {
  auto runner = std::make_shared<SyncRunner<B>>(std::move(config), std::move(clock));
  auto rx = std::make_shared<SnapshotReceiver>(std::move(receiver));
  auto spawned = metrics::spawn_thread("", [runner, rx]() mutable {
    run_sync_backend<B>(*runner, *rx);
    rx.reset();  // the channel closes before the instance goes
    runner.reset();
  });
  if (!spawned) return metrics::Err(spawn_failure(spawned.error()));
  return {};
}

// Creates the channel of one `backends` entry, starts its backend thread and returns the
// sending end. Fails only when the thread cannot be created.
metrics::Result<SnapshotSender, metrics::Error> spawn_backend_sender(const BackendConfig& config);

}  // namespace velmard::aggregator::processing
