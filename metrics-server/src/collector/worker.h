#pragma once
// Worker: the collector thread that moves named metrics from the receiver's channel into the
// sink (UDP sink, in-process aggregator, or both), flushes after `send_interval` of
// idleness and reports its internal metrics through the same sink.
//
// The worker owns its receiver and its sink; its thread is the only one that touches them.
// Leaving the loop (termination flag) drops both: the receiver's IPC side stops and the UDP
// sink's senders end.
//
// Hot path: step() with a metric waiting (one channel pop, one sink send, two counters).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <metrics/collected_metric.h>
#include <metrics/log.h>
#include <metrics/thread.h>

#include <velmard/collector/internal_metrics.h>
#include <velmard/daemon/config.h>
#include <velmard/daemon/roles.h>
#include <velmard/collector/sync_sink.h>

namespace velmard::collector::worker {

// What the worker drains: pop() yields the next metric or nothing, without blocking.
template <class S>
concept MetricSource = requires(S& s) {
  { s.pop() } -> std::same_as<std::optional<metrics::CollectedMetric>>;
};

using Clock = std::chrono::steady_clock;

// Cold path of step(): the trace message for one collected metric.
void trace_collected(const metrics::CollectedMetric& metric);
bool trace_enabled() noexcept;
[[noreturn]] void fail_to_spawn(const metrics::Error& error);

template <MetricSource Source, SyncSink Sink>
class Worker {
 public:
  // Internal reports are made every this many loop iterations that took a metric.
  static constexpr std::uint64_t kReportEvery = 1000;

  Worker(Source receiver, Sink endpoint, Clock::time_point started = Clock::now())
      : receiver_(std::move(receiver)), endpoint_(std::move(endpoint)), last_sent_(started) {}

  // One loop iteration: takes one metric and sends it, or, when none is waiting and more
  // than `send_interval` passed since the last idle flush, flushes and reports. `now()`
  // gives the monotonic time; it is read only when the channel is empty. Returns whether a
  // metric was taken.
  template <class Now>
  bool step(Nanos send_interval, Now&& now) {
    ++counter_;  // wraps; counts every iteration, empty or not
    if (auto metric = receiver_.pop()) {
      if (trace_enabled()) trace_collected(*metric);
      if (endpoint_.send(*metric)) {
        internal_.record_sent();
      } else {
        internal_.record_error();
      }
      if (counter_ % kReportEvery == 0) internal_.report(endpoint_);
      return true;
    }
    const Clock::time_point current = now();
    const auto idle = current > last_sent_ ? current - last_sent_ : Clock::duration::zero();
    if (idle > send_interval) {
      (void)endpoint_.flush();
      last_sent_ = current;
      internal_.report(endpoint_);
    }
    return false;
  }

  // The loop: runs until `termination` is set, sleeping 1 ms whenever the channel is empty.
  void run(Nanos send_interval, const std::atomic<bool>& termination) {
    while (!termination.load(std::memory_order_relaxed)) {
      if (!step(send_interval, &Clock::now)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Starts an unnamed thread that owns the worker and runs the loop; the process stops if
  // the thread cannot be created.
  static metrics::JoinHandle spawn(Worker worker, Nanos send_interval, TerminationFlag termination) {
    auto owned = std::make_shared<std::optional<Worker>>(std::move(worker));
    auto handle = metrics::spawn_thread("", [owned, send_interval, termination = std::move(termination)] {
      (*owned)->run(send_interval, *termination);
      owned->reset();  // release the sink and the receiver on this thread
    });
    if (!handle) fail_to_spawn(handle.error());
    return std::move(handle).value();
  }

  Sink& endpoint() noexcept { return endpoint_; }
  Source& receiver() noexcept { return receiver_; }
  const internal_metrics::InternalMetrics& internal() const noexcept { return internal_; }

 private:
  Source receiver_;
  Sink endpoint_;
  internal_metrics::InternalMetrics internal_;
  Clock::time_point last_sent_;
  std::uint64_t counter_ = 0;
};

}  // namespace velmard::collector::worker
