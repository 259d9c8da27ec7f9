#pragma once
// Worker: the collector thread that moves named metrics from the receiver's channel into the
// sink (UDP sink, in-process aggregator, or both), flushes after `send_interval` of
// idleness and reports its internal metrics through the same sink.
//
// When the channel runs empty the worker sleeps briefly a few times (see idle_sleep), then,
// with a receiver that can wake it, waits until a processing thread offers the next metric:
// an idle worker wakes only for its idle flush and to poll the termination flag (at most
// kLongestIdleWait apart), and a burst after an idle spell wakes it with its first metric.
//
// The worker owns its receiver and its sink; its thread is the only one that touches them.
// When the termination flag is set the worker stops in order (finish): the receiver stops
// accepting clients, the worker keeps moving metrics until every queue has been processed
// and the channel is empty (at most kDrainBound; clients that go on writing are not waited
// for), ends the processing (what stays in a queue is counted as lost by its client), reports its internal metrics a last time, flushes, and waits (at most
// kSendBound) until the sink has sent what it holds. Then it drops both: the receiver's IPC
// side stops and the UDP sink's senders end.
//
// Hot path: step() with a metric waiting (one channel pop, one sink send, two counters).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <metrics/clock.h>
#include <metrics/collected_metric.h>
#include <metrics/log.h>
#include <metrics/thread.h>

#include <metrics_server/collector/internal_metrics.h>
#include <metrics_server/daemon/config.h>
#include <metrics_server/daemon/roles.h>
#include <metrics_server/collector/sync_sink.h>

namespace velmard::collector::worker {

// What the worker drains: pop() yields the next metric or nothing, without blocking.
template <class S>
concept MetricSource = requires(S& s) {
  { s.pop() } -> std::same_as<std::optional<metrics::CollectedMetric>>;
};

using Clock = std::chrono::steady_clock;

// How long the loop sleeps after `idle_steps` steps in a row found the channel empty: 1 ms,
// doubling to kLongestIdleSleep, so that a channel that starts filling is emptied long before
// it is full (the default channel holds about 30 ms of 10 million metrics a second). A source
// that can wake the worker is waited on instead once the sleeps have reached the longest
// (after kSleepsBeforeWaiting of them): a channel that is empty only for a moment between
// records costs no wake-up call, and a source without one is polled at kLongestIdleSleep.
inline constexpr std::chrono::milliseconds kLongestIdleSleep{8};
constexpr std::chrono::milliseconds idle_sleep(std::uint64_t idle_steps) noexcept {
  std::chrono::milliseconds sleep{1};
  for (std::uint64_t step = 1; step < idle_steps && sleep < kLongestIdleSleep; ++step) sleep *= 2;
  return sleep < kLongestIdleSleep ? sleep : kLongestIdleSleep;
}
inline constexpr std::uint64_t kSleepsBeforeWaiting = 4;
static_assert(idle_sleep(kSleepsBeforeWaiting) == kLongestIdleSleep);
// The longest wait on a source: how late the worker may see the termination flag, which the
// signal handler sets without waking anyone.
inline constexpr std::chrono::milliseconds kLongestIdleWait{100};

// A source the worker can wait on: wait_for_metrics(timeout) returns once a metric may be
// there or the time has run out (the IPC receiver).
template <class S>
concept WaitableSource = MetricSource<S> && requires(S& s, std::chrono::nanoseconds timeout) {
  { s.wait_for_metrics(timeout) } -> std::same_as<bool>;
};

// Cold path of step(): the trace message for one collected metric.
void trace_collected(const metrics::CollectedMetric& metric);
bool trace_enabled() noexcept;
[[noreturn]] void fail_to_spawn(const metrics::Error& error);

// A source that can be drained at an orderly stop (the IPC receiver).
template <class S>
concept DrainableSource = MetricSource<S> && requires(S& s) {
  s.stop_accepting();
  { s.queues_empty() } -> std::same_as<bool>;
  s.stop_processing();
};

template <MetricSource Source, SyncSink Sink>
class Worker {
 public:
  // Internal reports are made every this many loop iterations that took a metric.
  static constexpr std::uint64_t kReportEvery = 1000;
  // Bounds of the orderly stop: draining the queues, then sending what the sink holds.
  static constexpr std::chrono::milliseconds kDrainBound{2000};
  static constexpr std::chrono::milliseconds kSendBound{700};

  Worker(Source receiver, Sink endpoint, Clock::time_point started = metrics::system_clock()->monotonic_now())
      : receiver_(std::move(receiver)), endpoint_(std::move(endpoint)), last_sent_(started) {}

  // One loop iteration: takes one metric and sends it, or, when none is waiting and more
  // than `send_interval` passed since the last idle flush, flushes and reports. `now()`
  // gives the monotonic time; it is read only when the channel is empty. Returns whether a
  // metric was taken.
  template <class Now>
  bool step(Nanos send_interval, Now&& now) {
    if (take_one()) return true;
    const Clock::time_point current = now();
    const auto idle = current > last_sent_ ? current - last_sent_ : Clock::duration::zero();
    if (idle > send_interval) {
      (void)endpoint_.flush();
      last_sent_ = current;
      internal_.report(endpoint_);
    }
    return false;
  }

  // The loop: runs until `termination` is set, sleeping or waiting (see idle_sleep; a wait
  // lasts at most `longest_wait`) while the channel is empty, then finishes.
  void run(Nanos send_interval, const std::atomic<bool>& termination, metrics::Clock& clock,
           std::chrono::nanoseconds longest_wait = kLongestIdleWait) {
    const auto now = [&clock] { return clock.monotonic_now(); };
    std::uint64_t idle_steps = 0;
    while (!termination.load(std::memory_order_relaxed)) {
      if (step(send_interval, now)) {
        idle_steps = 0;
      } else {
        idle(++idle_steps, send_interval, clock, longest_wait);
      }
    }
    finish(clock);
  }

  // After `idle_steps` steps in a row found the channel empty: sleeps on `clock`, or waits on
  // a source that can wake the worker, up to its next idle flush (at most `longest_wait`).
  void idle(std::uint64_t idle_steps, Nanos send_interval, metrics::Clock& clock,
            std::chrono::nanoseconds longest_wait) {
    if constexpr (WaitableSource<Source>) {
      if (idle_steps > kSleepsBeforeWaiting) {
        // The idle flush comes with the first step strictly after send_interval.
        const auto flush = last_sent_ + send_interval + std::chrono::nanoseconds(1);
        const auto until_flush = std::max<Clock::duration>(flush - clock.monotonic_now(), Clock::duration::zero());
        (void)receiver_.wait_for_metrics(std::min<Clock::duration>(until_flush, longest_wait));
        return;
      }
    }
    clock.sleep_for(idle_sleep(idle_steps));
  }

  // The orderly stop (see above); the worker is done afterwards.
  void finish(metrics::Clock& clock) {
    const auto started = clock.monotonic_now();
    if constexpr (DrainableSource<Source>) {
      receiver_.stop_accepting();
      for (;;) {
        // Empty queues first: what they held is in the channel by then, and taken below.
        const bool empty = receiver_.queues_empty();
        while (take_one()) {
        }
        if (empty || clock.monotonic_now() - started >= kDrainBound) break;
        clock.sleep_for(std::chrono::milliseconds(1));
      }
      receiver_.stop_processing();
      while (take_one()) {
      }
    } else {
      while (take_one()) {
      }
    }
    internal_.report(endpoint_);
    (void)endpoint_.flush();
    settle(endpoint_, clock.monotonic_now() + kSendBound);
  }

  // Starts an unnamed thread that owns the worker and runs the loop; the process stops if
  // the thread cannot be created.
  static metrics::JoinHandle spawn(Worker worker, Nanos send_interval, TerminationFlag termination,
                                   metrics::ClockPtr clock = metrics::system_clock(),
                                   std::chrono::nanoseconds longest_wait = kLongestIdleWait) {
    auto owned = std::make_shared<std::optional<Worker>>(std::move(worker));
    auto handle = metrics::spawn_thread("", [owned, send_interval, termination = std::move(termination),
                                             clock = std::move(clock), longest_wait] {
      (*owned)->run(send_interval, *termination, *clock, longest_wait);
      owned->reset();  // release the sink and the receiver on this thread
    });
    if (!handle) fail_to_spawn(handle.error());
    return std::move(handle).value();
  }

  Sink& endpoint() noexcept { return endpoint_; }
  Source& receiver() noexcept { return receiver_; }
  const internal_metrics::InternalMetrics& internal() const noexcept { return internal_; }

 private:
  // Takes one metric, if one is waiting, and sends it.
  bool take_one() {
    ++counter_;  // wraps; counts every iteration, empty or not
    auto metric = receiver_.pop();
    if (!metric) return false;
    if (trace_enabled()) trace_collected(*metric);
    if (endpoint_.send(*metric)) {
      internal_.record_sent();
    } else {
      internal_.record_error();
    }
    if (counter_ % kReportEvery == 0) internal_.report(endpoint_);
    return true;
  }

  Source receiver_;
  Sink endpoint_;
  internal_metrics::InternalMetrics internal_;
  Clock::time_point last_sent_;
  std::uint64_t counter_ = 0;
};

}  // namespace velmard::collector::worker
