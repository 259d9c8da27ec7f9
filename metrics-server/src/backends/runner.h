#pragma once
// The backend runner: one bounded snapshot channel (snapshot_channel.h) and one thread per
// configured backend, and the aggregation thread's delivery to all of them (deliver_to_all).
//
// The aggregation thread owns the SnapshotSenders and offers snapshots with try_send, which
// never blocks. Each backend thread owns its SnapshotReceiver and its backend instance; it
// hands snapshots to the backend one at a time and, while the backend is down, re-initialises
// it at most once every 10 s, only when a snapshot arrives. Meanwhile a push backend (one
// whose configuration has `backlog_bytes`: Graphite, Vector) keeps what it could not deliver
// in its Backlog and sends it in order once the peer is back; the others lose those
// snapshots (counted). A backend that fails unexpectedly (an exception out of its task) is
// logged, counted and started again on the same thread after a back-off, keeping its channel
// and backlog; a backend thread that has gone is started again by deliver_to_all. A backend
// thread ends once every sender of its channel is gone and the queued snapshots are handled.
// Backends never wait for each other: each has its own thread, channel and losses.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <metrics/clock.h>
#include <metrics/error.h>
#include <metrics/log.h>
#include <metrics/rate_limited_log.h>
#include <metrics/result.h>
#include <metrics/thread.h>

#include <metrics_server/aggregator/snapshot.h>
#include <metrics_server/backends/backend.h>
#include <metrics_server/backends/backlog.h>
#include <metrics_server/backends/snapshot_channel.h>
#include <metrics_server/daemon/config.h>

namespace velmard::aggregator::processing {

// A backend that is down is initialised again no sooner than this after its last attempt.
inline constexpr std::chrono::seconds kRetryInterval{10};

// Test seam: set only by test builds of the daemon, before any backend starts. Called with
// the backend's display name before every delivery; a throw stands for an unexpected failure
// of that backend's task.
using FaultHook = void (*)(const char* backend_name);
inline FaultHook backend_fault_hook = nullptr;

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

// How long a backend that failed unexpectedly waits before it starts again: `first`,
// doubling at every failure that follows without a delivery in between, up to `longest`.
struct RestartPacing {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds longest{60000};
};

// Logs each unexpected failure once, counts it and says how long to wait before the restart.
class FailurePacer {
 public:
  explicit FailurePacer(RestartPacing pacing) : pacing_(pacing), next_(pacing.first) {}
  std::chrono::milliseconds failed(const std::string& name, std::exception_ptr failure, BackendStats& stats);
  // A delivery went through: the next failure waits `first` again.
  void delivered() noexcept { next_ = pacing_.first; }

 private:
  RestartPacing pacing_;
  std::chrono::milliseconds next_;
};

// A supervisor itself ended by an exception (its backend then stays stopped until
// deliver_to_all starts its thread again).
void log_backend_task_failure(const std::string& name, std::exception_ptr failure);
// Runs `io` until stopped; a handler that throws is logged and the loop goes on.
void run_event_loop(boost::asio::io_context& io, const std::string& name);
// "Unable to spawn an aggregation thread" with the cause.
metrics::Error spawn_failure(const metrics::Error& cause);
// A snapshot that a backend without a backlog could not deliver: counted, logged rate-limited.
void count_lost(BackendStats& stats, const std::string& name, const AggregatedTimestamp& snapshot, bool down);
// A snapshot that the peer refused for good: counted, logged rate-limited.
void count_refused(BackendStats& stats, const std::string& name, const AggregatedTimestamp& snapshot);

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

// Whether a snapshot whose delivery failed with `error` may go out later: a backend's error
// says so with retryable() (a peer that refused the data itself); by default it may.
template <class E>
bool worth_retrying(const E& error) {
  if constexpr (requires { { error.retryable() } -> std::convertible_to<bool>; }) {
    return error.retryable();
  } else {
    return true;
  }
}

// A backend that sends a snapshot in several requests and can start from any metric: the
// runner keeps its progress in the backlog so that a retry sends only what was not accepted.
template <class B>
concept ResumableSend = requires(B& b, const AggregatedTimestamp& snapshot, std::size_t& delivered) {
  { b.send(snapshot, delivered) } -> std::same_as<decltype(b.send(snapshot))>;
};

// The backlog bound of a push backend's configuration; 0 for the others.
template <class C>
std::uint64_t backlog_bytes_of(const C& config) {
  if constexpr (requires { { config.backlog_bytes } -> std::convertible_to<std::uint64_t>; }) {
    return config.backlog_bytes;
  } else {
    return 0;
  }
}

template <class C>
std::unique_ptr<Backlog> make_backlog(const C& config, BackendStats& stats, const std::string& name) {
  const std::uint64_t bound = backlog_bytes_of(config);
  return bound == 0 ? nullptr : std::make_unique<Backlog>(bound, stats, name);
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

// What one backend incarnation keeps: its configuration, the live instance or none, the time
// of the last initialisation attempt, and the backend's losses and backlog (which outlive
// the incarnation). Confined to the backend thread.
template <class B>
class RunnerState {
 public:
  bool backend_up() const noexcept { return backend_.has_value(); }

 protected:
  RunnerState(typename B::Config config, metrics::ClockPtr clock, BackendStats& stats, Backlog* backlog)
      : config_(std::move(config)), pacer_(std::move(clock)), stats_(stats), backlog_(backlog) {}
  // True when the backend is down and 10 s have passed: the attempt starts now.
  bool retry_due() {
    if (backend_ || !pacer_.attempt_due()) return false;
    pacer_.record_attempt();
    return true;
  }
  static void fault_point() {
    if (backend_fault_hook != nullptr) backend_fault_hook(B::kName);
  }
  // A backend without backlog: the snapshot went out, or is lost.
  template <class R>
  void after_send(const R& sent, const AggregatedTimestamp& snapshot) {
    if (sent) return;
    log_send_failure<B>(sent.error());
    backend_.reset();
    count_lost(stats_, B::kName, snapshot, false);
  }
  // A push backend: the oldest kept snapshot went out (and leaves the backlog), or stays for
  // the next instance unless the peer refused it for good.
  template <class R>
  void after_backlog_send(const R& sent) {
    if (!sent) {
      log_send_failure<B>(sent.error());
      backend_.reset();
      if (worth_retrying(sent.error())) return;
      count_refused(stats_, B::kName, backlog_->front());
    }
    backlog_->pop();
  }

  typename B::Config config_;
  std::optional<B> backend_;
  RetryPacer pacer_;
  BackendStats& stats_;
  Backlog* backlog_;  // null: no backlog
};

// A blocking backend's runner; the constructor makes the first attempt.
template <backends::SyncBackend B>
class SyncRunner : public RunnerState<B> {
 public:
  SyncRunner(typename B::Config config, metrics::ClockPtr clock, BackendStats& stats, Backlog* backlog = nullptr)
      : RunnerState<B>(std::move(config), std::move(clock), stats, backlog) {
    this->backend_ = init_sync_backend<B>(this->config_);
    this->pacer_.record_attempt();
  }
  // Handles one arrived snapshot: re-initialise if down and due, then send it (with what the
  // backlog kept before it), keep it, or drop it.
  void deliver(AggregatedTimestamp snapshot) {
    if (this->retry_due()) this->backend_ = init_sync_backend<B>(this->config_);
    if (this->backlog_ == nullptr) {
      if (!this->backend_) return count_lost(this->stats_, B::kName, snapshot, true);
      this->fault_point();
      this->after_send(this->backend_->send(snapshot), snapshot);
      return;
    }
    this->backlog_->push(std::move(snapshot));
    while (this->backend_ && !this->backlog_->empty()) {
      this->fault_point();
      this->after_backlog_send(this->backend_->send(this->backlog_->front()));
    }
  }
};

// The same for an asynchronous backend; start() makes the first attempt.
template <backends::AsyncBackend B>
class AsyncRunner : public RunnerState<B> {
 public:
  AsyncRunner(typename B::Config config, metrics::ClockPtr clock, BackendStats& stats, Backlog* backlog = nullptr)
      : RunnerState<B>(std::move(config), std::move(clock), stats, backlog) {}
  boost::asio::awaitable<void> start() {
    this->backend_ = co_await init_async_backend<B>(this->config_);
    this->pacer_.record_attempt();
  }
  // The channel has closed and every snapshot is handled: a backend that serves what it holds
  // (Prometheus) may do so once more before its event loop goes.
  boost::asio::awaitable<void> finish() {
    if constexpr (requires(B& b) { { b.finish() } -> std::same_as<boost::asio::awaitable<void>>; }) {
      if (this->backend_) co_await this->backend_->finish();
    }
  }
  boost::asio::awaitable<void> deliver(AggregatedTimestamp snapshot) {
    if (this->retry_due()) this->backend_ = co_await init_async_backend<B>(this->config_);
    if (this->backlog_ == nullptr) {
      if (!this->backend_) co_return count_lost(this->stats_, B::kName, snapshot, true);
      this->fault_point();
      this->after_send(co_await this->backend_->send(snapshot), snapshot);
      co_return;
    }
    this->backlog_->push(std::move(snapshot));
    while (this->backend_ && !this->backlog_->empty()) {
      this->fault_point();
      this->after_backlog_send(co_await send_oldest());
    }
  }

 private:
  auto send_oldest() {
    if constexpr (ResumableSend<B>) {
      return this->backend_->send(this->backlog_->front(), this->backlog_->front_delivered());
    } else {
      return this->backend_->send(this->backlog_->front());
    }
  }
};

// The receive-and-send loop of a blocking backend, with its restarts: returns once the
// channel is closed and drained, or when the backend fails again while the channel was
// already closed (an orderly stop does not wait for a backend that keeps failing).
template <backends::SyncBackend B>
class SyncSupervisor {
 public:
  // Makes the first initialisation attempt in the calling thread.
  SyncSupervisor(typename B::Config config, SnapshotReceiver receiver, metrics::ClockPtr clock, RestartPacing pacing)
      : config_(std::move(config)),
        receiver_(std::move(receiver)),
        clock_(std::move(clock)),
        backlog_(make_backlog(config_, receiver_.stats(), B::kName)),
        pacer_(pacing) {
    try {
      runner_.emplace(config_, clock_, receiver_.stats(), backlog_.get());
    } catch (...) {
      first_failure_ = std::current_exception();
    }
  }

  void run() {
    for (;;) {
      const bool closed_before = receiver_.closed();
      std::exception_ptr failure = std::exchange(first_failure_, nullptr);
      bool delivering = false;
      if (!failure) {
        try {
          if (!runner_) runner_.emplace(config_, clock_, receiver_.stats(), backlog_.get());
          while (auto snapshot = receiver_.receive()) {
            delivering = true;
            runner_->deliver(std::move(*snapshot));
            delivering = false;
            pacer_.delivered();
          }
          break;
        } catch (...) {
          failure = std::current_exception();
        }
      }
      runner_.reset();
      if (delivering && !backlog_) receiver_.stats().discarded.fetch_add(1, std::memory_order_relaxed);
      const auto delay = pacer_.failed(B::kName, failure, receiver_.stats());
      if (closed_before) break;
      receiver_.wait_closed_until(metrics::system_clock()->monotonic_now() + delay);  // a real wait: the real clock
    }
    runner_.reset();
    if (backlog_) backlog_->abandon();
  }

 private:
  typename B::Config config_;
  SnapshotReceiver receiver_;
  metrics::ClockPtr clock_;
  std::unique_ptr<Backlog> backlog_;
  FailurePacer pacer_;
  std::optional<SyncRunner<B>> runner_;
  std::exception_ptr first_failure_;
};

// The same for an asynchronous backend, on its thread's event loop.
template <backends::AsyncBackend B>
boost::asio::awaitable<void> supervise_async_backend(typename B::Config config, SnapshotReceiver& receiver,
                                                     metrics::ClockPtr clock, RestartPacing pacing) {
  auto backlog = make_backlog(config, receiver.stats(), B::kName);
  FailurePacer pacer(pacing);
  for (;;) {
    const bool closed_before = receiver.closed();
    std::exception_ptr failure;
    bool delivering = false;
    try {
      AsyncRunner<B> runner(config, clock, receiver.stats(), backlog.get());
      co_await runner.start();
      while (auto snapshot = co_await receiver.async_receive()) {
        delivering = true;
        co_await runner.deliver(std::move(*snapshot));
        delivering = false;
        pacer.delivered();
      }
      co_await runner.finish();
      break;
    } catch (...) {
      failure = std::current_exception();
    }
    if (delivering && !backlog) receiver.stats().discarded.fetch_add(1, std::memory_order_relaxed);
    const auto delay = pacer.failed(B::kName, failure, receiver.stats());
    if (closed_before) break;
    // A real wait, so the real clock.
    const auto until = metrics::system_clock()->monotonic_now() + delay;
    while (metrics::system_clock()->monotonic_now() < until && !co_await receiver.async_wait_closed_until(until)) {
    }
  }
  if (backlog) backlog->abandon();
}

// Body of an asynchronous backend's thread: its own single-threaded event loop, torn down
// (with every task the backend started on it) once the supervisor returns.
template <backends::AsyncBackend B>
void async_backend_thread(typename B::Config config, SnapshotReceiver receiver, metrics::ClockPtr clock,
                          RestartPacing pacing) {
  SnapshotReceiver rx = std::move(receiver);  // outlives the loop and the frames on it
  std::optional<boost::asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::system_error& e) {
    SPDLOG_ERROR("{}", metrics::Error("Unable to build a current-thread runtime",
                                      metrics::system_error(e.code().value())).chain());
    return;
  }
  boost::asio::co_spawn(*io, supervise_async_backend<B>(std::move(config), rx, std::move(clock), pacing),
                        [&io](std::exception_ptr failure) {
                          if (failure) log_backend_task_failure(B::kName, failure);
                          io->stop();
                        });
  run_event_loop(*io, B::kName);
}

// Starts the thread of an asynchronous backend, named after its display name.
template <backends::AsyncBackend B>
metrics::Result<void, metrics::Error> spawn_async_backend(typename B::Config config, SnapshotReceiver receiver,
                                                          metrics::ClockPtr clock = metrics::system_clock(),
                                                          RestartPacing pacing = {}) {
  auto rx = std::make_shared<SnapshotReceiver>(std::move(receiver));
  auto spawned = metrics::spawn_thread(std::string(B::kName), [config = std::move(config), rx, clock, pacing]() mutable {
    async_backend_thread<B>(std::move(config), std::move(*rx), std::move(clock), pacing);
  });
  if (!spawned) return metrics::Err(spawn_failure(spawned.error()));
  return {};
}

// First initialisation in the calling thread, then the blocking loop on an unnamed thread.
template <backends::SyncBackend B>
metrics::Result<void, metrics::Error> spawn_sync_backend(typename B::Config config, SnapshotReceiver receiver,
                                                         metrics::ClockPtr clock = metrics::system_clock(),
                                                         RestartPacing pacing = {}) {
  auto supervisor = std::make_shared<SyncSupervisor<B>>(std::move(config), std::move(receiver), std::move(clock), pacing);
  auto spawned = metrics::spawn_thread("", [supervisor]() mutable {
    supervisor->run();
    supervisor.reset();  // the channel's receiver and the instance go with the thread
  });
  if (!spawned) return metrics::Err(spawn_failure(spawned.error()));
  return {};
}

// The restart of a backend thread that has gone, kept with its channel's senders.
struct SnapshotSender::Restart {
  // Starts a new backend thread on `receiver`; fails only when no thread can be created.
  std::function<metrics::Result<void, metrics::Error>(SnapshotReceiver receiver)> spawn;
  metrics::ClockPtr clock = metrics::system_clock();
  RestartPacing pacing;
  std::chrono::milliseconds delay = pacing.first;
  std::optional<metrics::Clock::MonotonicTime> not_before;
};

// The aggregation thread's delivery: appends every backend's losses since the previous
// snapshot to `snapshot` (as "_velmard.backend.<label>.<loss>", those that are not 0), then
// offers a copy to every sender in order, never waiting and never skipping one. A backend
// whose thread has gone keeps its copy queued and is started again, at once the first time,
// then no sooner than its back-off allows.
void deliver_to_all(AggregatedTimestamp snapshot, std::vector<SnapshotSender>& senders);

// The label of each `backends` entry in its counters' names: its kind ("graphite", "csv",
// "prometheus", "vector_dev"), with "_2", "_3"... for later entries of the same kind.
std::vector<std::string> backend_labels(const std::vector<BackendConfig>& backends);

// Creates the channel of one `backends` entry, starts its backend thread and returns the
// sending end. Fails only when the thread cannot be created.
metrics::Result<SnapshotSender, metrics::Error> spawn_backend_sender(const BackendConfig& config,
                                                                     const std::string& label = "backend",
                                                                     ChannelLimits limits = {});

}  // namespace velmard::aggregator::processing
