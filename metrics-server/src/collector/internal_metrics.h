#pragma once
// The collector's own counters, reported as ordinary metrics through its sink:
// "_velmard.collector.sent", "_velmard.collector.errors" and "_velmard.collector.discarded",
// "_velmard.collector.refused_names" when name registrations were refused,
// "_velmard.collector.send_failures" when datagrams to the aggregator could not be sent, and,
// when not 0, what the IPC server refused or gave up: "_velmard.collector.refused_queues"
// (queues that could not be created, a full /dev/shm above all),
// "_velmard.collector.dropped_queues" (queues whose object a client resized),
// "_velmard.collector.refused_connections" (peers not allowed, or over the per-user limit),
// and "_velmard.collector.id_collisions" (registrations whose id belongs to another name).
//
// Owned by the collector's worker thread. The discard count comes from the process-wide
// DISCARDED_METRICS, which the queue-processing threads increment and report() takes.
//
// Hot path: record_sent, record_error (one saturating add on a thread-local field).

#include <atomic>
#include <cstdint>
#include <limits>
#include <string_view>

#include <ipc_spsc/counters.h>
#include <metrics/collected_metric.h>
#include <metrics_collector/ipc/process_item.h>
#include <metrics_collector/metrics_map.h>
#include <metrics_collector/ipc/receiver.h>

#include <metrics_server/collector/sync_sink.h>
#include <metrics_server/collector/udp_sink.h>

namespace velmard::collector::internal_metrics {

using metrics_collector::ipc::DISCARDED_METRICS;

inline constexpr std::string_view kSentName = "_velmard.collector.sent";
inline constexpr std::string_view kErrorsName = "_velmard.collector.errors";
inline constexpr std::string_view kDiscardedName = "_velmard.collector.discarded";
inline constexpr std::string_view kRefusedNamesName = "_velmard.collector.refused_names";
inline constexpr std::string_view kSendFailuresName = "_velmard.collector.send_failures";
inline constexpr std::string_view kRefusedQueuesName = "_velmard.collector.refused_queues";
inline constexpr std::string_view kDroppedQueuesName = "_velmard.collector.dropped_queues";
inline constexpr std::string_view kRefusedConnectionsName = "_velmard.collector.refused_connections";
inline constexpr std::string_view kIdCollisionsName = "_velmard.collector.id_collisions";

// A Counter metric with a fixed name whose `add` is the counter's value.
class CounterMetric {
 public:
  explicit CounterMetric(std::string_view name)
      : inner_{metrics::make_shared_name(name), metrics::MetricKind::counter(0)} {}

  void increase() noexcept { increase_by(1); }
  void increase_by(std::uint64_t n) noexcept {
    std::uint64_t& v = inner_.kind.payload;
    v = n > std::numeric_limits<std::uint64_t>::max() - v ? std::numeric_limits<std::uint64_t>::max() : v + n;
  }
  std::uint64_t value() const noexcept { return inner_.kind.payload; }
  void reset() noexcept { inner_.kind.payload = 0; }
  void set_value(std::uint64_t v) noexcept { inner_.kind.payload = v; }
  const metrics::CollectedMetric& inner() const noexcept { return inner_; }

 private:
  metrics::CollectedMetric inner_;
};

class InternalMetrics {
 public:
  // `discarded_source` is the counter of records the channel refused (the process-wide one).
  // `refused_source` counts the name registrations refused for their length.
  explicit InternalMetrics(std::atomic<std::uint64_t>& discarded_source = DISCARDED_METRICS,
                           std::atomic<std::uint64_t>& refused_source =
                               metrics_collector::ipc::receiver::REFUSED_META_NAMES,
                           std::atomic<std::uint64_t>& send_failures_source = udp_sink::UDP_SEND_FAILURES)
      : discarded_source_(&discarded_source), refused_source_(&refused_source),
        send_failures_source_(&send_failures_source) {}

  void record_sent() noexcept { sent_metric_.increase(); }
  void record_error() noexcept { errors_metric_.increase(); }

  // Sends the three counters unless all are 0 and no name was refused and no send failed.
  // "sent" includes the report metrics and restarts at 0, as does "errors"; "discarded"
  // carries the discards since the last report; "refused_names" and "send_failures" follow
  // them when they are not 0. Send errors here change nothing.
  template <SyncSink Sink>
  void report(Sink& sink) {
    const std::uint64_t refused = refused_source_->exchange(0, std::memory_order_relaxed);
    const std::uint64_t failed = send_failures_source_->exchange(0, std::memory_order_relaxed);
    std::uint64_t occasional = 0;  // of the counters sent only when not 0
    for (OccasionalCounter& counter : occasional_) {
      counter.metric.set_value(counter.source->exchange(0, std::memory_order_relaxed));
      if (counter.metric.value() != 0) ++occasional;
    }
    if (sent_metric_.value() == 0 && errors_metric_.value() == 0 &&
        discarded_source_->load(std::memory_order_relaxed) == 0 && refused == 0 && failed == 0 && occasional == 0) {
      return;
    }
    sent_metric_.increase_by(3 + (refused == 0 ? 0 : 1) + (failed == 0 ? 0 : 1) + occasional);
    (void)sink.send(sent_metric_.inner());
    sent_metric_.reset();
    (void)sink.send(errors_metric_.inner());
    errors_metric_.reset();
    discarded_.set_value(discarded_source_->exchange(0, std::memory_order_relaxed));
    (void)sink.send(discarded_.inner());
    if (refused != 0) {
      refused_names_.set_value(refused);
      (void)sink.send(refused_names_.inner());
    }
    if (failed != 0) {
      send_failures_.set_value(failed);
      (void)sink.send(send_failures_.inner());
    }
    for (const OccasionalCounter& counter : occasional_) {
      if (counter.metric.value() != 0) (void)sink.send(counter.metric.inner());
    }
  }

  const CounterMetric& sent_metric() const noexcept { return sent_metric_; }
  const CounterMetric& errors_metric() const noexcept { return errors_metric_; }
  const CounterMetric& discarded() const noexcept { return discarded_; }

 private:
  CounterMetric sent_metric_{kSentName};
  CounterMetric errors_metric_{kErrorsName};
  CounterMetric discarded_{kDiscardedName};
  CounterMetric refused_names_{kRefusedNamesName};
  CounterMetric send_failures_{kSendFailuresName};
  // A process-wide count of something refused, reported when not 0.
  struct OccasionalCounter {
    CounterMetric metric;
    std::atomic<std::uint64_t>* source;
  };
  OccasionalCounter occasional_[4] = {
      {CounterMetric{kRefusedQueuesName}, &ipc_spsc::counters::REFUSED_QUEUES},
      {CounterMetric{kDroppedQueuesName}, &ipc_spsc::counters::DROPPED_QUEUES},
      {CounterMetric{kRefusedConnectionsName}, &ipc_spsc::counters::REFUSED_CONNECTIONS},
      {CounterMetric{kIdCollisionsName}, &metrics_collector::ID_COLLISIONS}};
  std::atomic<std::uint64_t>* discarded_source_;
  std::atomic<std::uint64_t>* refused_source_;
  std::atomic<std::uint64_t>* send_failures_source_;
};

}  // namespace velmard::collector::internal_metrics
