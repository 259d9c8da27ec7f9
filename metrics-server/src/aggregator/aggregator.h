#pragma once
// Aggregator: the aggregator role's shared state, the data set (dataset/dataset.h) behind one
// dispatch entry point, plus the received count and the bound counters of every tick; and
// AggregatorSink, its SyncSink view for the in-process collector.
//
// Created once and shared by reference counting among the UDP input, the in-process
// collector's worker and the aggregation thread. Any number of threads may dispatch at once;
// dispatch holds at most one table lock (a timer records without a lock of its own). Hot
// path: dispatch.
//
// Two verbs enter a metric: dispatch records it and counts it in metrics_received; record*
// records only, for a receiver that counts a whole datagram's metrics at once with
// count_received (one shared increment per datagram instead of one per metric).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <metrics/clock.h>
#include <metrics/collected_metric.h>
#include <metrics/error.h>
#include <metrics/result.h>

#include <metrics_server/aggregator/bounds.h>
#include <metrics_server/aggregator/dataset/dataset.h>
#include <metrics_server/aggregator/dataset/timer.h>
#include <metrics_server/aggregator/input_losses.h>
#include <metrics_server/collector/sync_sink.h>
#include <metrics_server/daemon/config.h>

namespace velmard::aggregator {

// Percentiles as configured (50 = 50th, 999 = 99.9th) to quantiles: p / 100 up to 100,
// p / 1000 from 101 on. Entries above 1000 are not meaningful; see check_percentiles.
std::vector<double> percentiles_to_quantiles(const std::vector<std::uint16_t>& percentiles);

// Refuses percentile entries above 1000 with a message naming the first one.
metrics::Result<void, metrics::Error> check_percentiles(const std::vector<std::uint16_t>& percentiles);

// Whether any backend of the section renders timers' histogram slots.
bool backends_read_buckets(const Config& config) noexcept;
// What the section's backends read of timers' histograms: nothing; the slots merged at the
// bounds of the Prometheus histograms when only Prometheus endpoints read them (so that a
// snapshot holds a few buckets per timer instead of up to 41,000 slots, and the endpoints
// serve the same); every slot when a push backend builds exponential histograms from them.
dataset::SlotPlan slot_plan_of(const Config& config);

class Aggregator {
 public:
  // The timer histograms' parameters: lowest discernible value 1, 3 significant digits, and
  // an initial highest trackable value of 2: a histogram starts that small and grows its
  // range with the values recorded, so an idle or narrow timer costs little memory.
  static constexpr std::uint64_t kLowestDiscernible = 1;
  static constexpr std::uint64_t kInitialHighestTrackable = 2;
  static constexpr std::uint8_t kSignificantDigits = 3;

  // REQUIRES: every percentile <= 1000 (the configuration loader refuses larger ones).
  // Gauge times come from `clock`.
  static std::shared_ptr<Aggregator> with_gauge_lifetime(std::vector<std::uint16_t> percentiles,
                                                         Nanos gauge_lifetime,
                                                         metrics::ClockPtr clock = metrics::system_clock());

  // The aggregator of a configuration section: its percentiles, gauge lifetime and bounds,
  // with the timer slots its backends read (slot_plan_of).
  static std::shared_ptr<Aggregator> from_config(const Config& config);

  Aggregator(std::vector<std::uint16_t> percentiles, Nanos gauge_lifetime, metrics::ClockPtr clock,
             Bounds bounds = {});
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // Applies one metric to its counter, gauge or timer and counts it in metrics_received.
  // A name longer than the bounds allow, or a new name of a full kind, is dropped and
  // counted; a timer value above the bound is recorded as the bound and counted.
  // Thread-safe; blocks at most while a table lock is held or a timer folds. Hot path.
  void dispatch(const metrics::CollectedMetric& metric) noexcept;
  // The same for a receiver that interned (and so hashed) the name already.
  void dispatch(metrics::HashedName name, metrics::MetricKind kind) noexcept;

  // dispatch without counting in metrics_received (see above). The statsd text input also
  // records what lies beyond the five kinds, bounded like record: a timing that counts `count` times (a sampled timer), and a set
  // member (the hash of its text). Hot path.
  void record(metrics::HashedName name, metrics::MetricKind kind) noexcept;
  void record_timing(metrics::HashedName name, std::uint64_t nanos, std::uint64_t count) noexcept;
  void record_set_member(metrics::HashedName name, std::uint64_t member_hash) noexcept;
  // Counter sums of a receiver that holds its counters back (pending_counters.h), each bounded
  // like as many record calls as it holds records, refusals counted once per record.
  // REQUIRES: no name longer than bounds().max_name_length (the receiver sends those to record
  // and starts no sum for them). Hot path.
  void record_counter_sums(std::span<const dataset::CounterSum> sums) noexcept;
  // The values of one timer held back by a receiver (pending_timers.h): one value of each of
  // `slots` (numbered by timer_slot_map(), of values within max_timer_value) and `values`,
  // each bounded like one record_timing call (`values` may be changed by the clamp). Hot path.
  void record_timings(metrics::HashedName name, std::span<const std::uint16_t> slots,
                      std::span<dataset::TimerValue> values) noexcept;
  // record_timings for the slots and values of many timers at once. `timers` is the caller's
  // to reuse after the call: its order and values may have been changed. Hot path.
  void record_timings_each(std::span<dataset::TimerValues> timers) noexcept;
  // How the timers number the slots of values (dataset::Timer::slot_map_of).
  dataset::HdrHistogram::SlotMap timer_slot_map() const noexcept {
    return dataset::Timer::slot_map_of(dataset_.reference_histogram());
  }
  void count_received(std::uint64_t metrics) noexcept {
    if (metrics != 0) metrics_received_.add(metrics);
  }

  // Lines of the statsd text input that were refused. Once report_statsd_bad_lines() was
  // called (the statsd input is configured), every snapshot carries their count as
  // "_velmard.aggregator.statsd_bad_lines", 0 included.
  void report_statsd_bad_lines() noexcept { statsd_input_.store(true, std::memory_order_relaxed); }
  void count_statsd_bad_line() noexcept { statsd_bad_lines_.add(1); }
  // The count since the last take, reset to 0; nothing while the statsd input is off.
  std::optional<std::uint64_t> take_statsd_bad_lines() noexcept {
    if (!statsd_input_.load(std::memory_order_relaxed)) return std::nullopt;
    return statsd_bad_lines_.take();
  }

  // What the inputs lost before their metrics got here (input_losses.h).
  InputLosses& losses() noexcept { return losses_; }

  const Bounds& bounds() const noexcept { return bounds_; }
  // What the bounds refused or changed since the last take; for the aggregation thread.
  BoundCounts take_bound_counts() noexcept { return bound_counters_.take(); }
  BoundCounts bound_counts() const noexcept { return bound_counters_.load(); }
  // Metrics an input dropped for their tags (see Bounds::tags).
  void count_dropped_tags(std::uint64_t metrics = 1) noexcept { bound_counters_.dropped_tags(metrics); }

  // Grows whenever an aggregation removed entries, so that holders of names (the UDP
  // receiver's names holder) know when to let go of the names nobody else holds.
  std::uint64_t eviction_epoch() const noexcept { return eviction_epoch_.load(std::memory_order_relaxed); }
  // Called by the aggregation thread after a pass that removed entries or gave memory back.
  void note_eviction() noexcept { eviction_epoch_.fetch_add(1, std::memory_order_relaxed); }

  dataset::DataSet& dataset() noexcept { return dataset_; }
  const dataset::DataSet& dataset() const noexcept { return dataset_; }
  // One per configured percentile, in configuration order.
  const std::vector<double>& quantiles() const noexcept { return quantiles_; }
  Nanos gauge_lifetime() const noexcept { return gauge_lifetime_; }
  // Whether snapshots carry every timer's histogram slots (TimingValue::buckets): only when
  // some backend reads them, since they cost an allocation per timer and tick. Set before
  // the aggregation thread starts.
  bool keep_timer_buckets() const noexcept { return slot_plan_.keep; }
  void set_keep_timer_buckets(bool keep) noexcept { slot_plan_ = dataset::SlotPlan{keep, {}}; }
  // Which slots, precisely (slot_plan_of).
  const dataset::SlotPlan& slot_plan() const noexcept { return slot_plan_; }
  void set_slot_plan(dataset::SlotPlan plan) noexcept { slot_plan_ = std::move(plan); }

  // dispatch calls since the last take (inspection only).
  std::uint64_t metrics_received() const noexcept { return metrics_received_.load(); }
  // Returns the dispatch calls since the last take and resets the count to 0; every call is
  // counted by exactly one take. For the aggregation thread.
  std::uint64_t take_metrics_received() noexcept { return metrics_received_.take(); }

  // The inputs still handing metrics over; an orderly stop waits for them (feeds.h).
  const std::shared_ptr<Feeds>& feeds() const noexcept { return feeds_; }

 private:
  // Whether a timer's `slots` slotted values and `values` may go in under its name's length
  // (counted as long otherwise); clamps the values over the largest one taken, counting each.
  bool within_timer_bounds(const metrics::SharedName& name, std::size_t slots,
                           std::span<dataset::TimerValue> values) noexcept;

  std::shared_ptr<Feeds> feeds_ = std::make_shared<Feeds>();
  dataset::DataSet dataset_;
  std::vector<double> quantiles_;
  Nanos gauge_lifetime_;
  const Bounds bounds_;
  dataset::ShardedCounter metrics_received_;
  BoundCounters bound_counters_;
  std::atomic<std::uint64_t> eviction_epoch_{0};
  dataset::ShardedCounter statsd_bad_lines_;
  std::atomic<bool> statsd_input_{false};
  InputLosses losses_;
  dataset::SlotPlan slot_plan_;
};

// The SyncSink view of a shared Aggregator for the in-process collector: send dispatches
// and never fails, flush does nothing. Owned by the collector's worker thread; it is one of
// the aggregator's feeds until it goes, so that the last snapshot of an orderly stop waits
// for the collector's last records.
class AggregatorSink {
 public:
  using Error = metrics::Error;

  explicit AggregatorSink(std::shared_ptr<Aggregator> aggregator) noexcept
      : aggregator_(std::move(aggregator)), feed_(open_feed(aggregator_->feeds())) {}

  metrics::Result<void, Error> send(const metrics::CollectedMetric& metric) {
    aggregator_->dispatch(metric);
    return {};
  }
  metrics::Result<void, Error> flush() { return {}; }

  const std::shared_ptr<Aggregator>& aggregator() const noexcept { return aggregator_; }

 private:
  std::shared_ptr<Aggregator> aggregator_;
  Feeds::Feed feed_;
};

static_assert(SyncSink<AggregatorSink>);

}  // namespace velmard::aggregator
