#include "tick.h"

#include <optional>

#include <utility>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <metrics/log.h>

#include <metrics_server/aggregator/aggregator.h>
#include <metrics_server/aggregator/bounds.h>
#include <metrics_server/backends/runner.h>
#include <metrics_server/backends/prometheus_keep.h>
#include <metrics_server/backends/prometheus_series.h>
#include <metrics_server/backends/push_stats.h>

namespace velmard::aggregator {
namespace {

using namespace std::chrono_literals;
// Bounds how long a stop request can go unnoticed during a sleep.
constexpr auto kLightSleepStep = 500ms;
constexpr const char* kReceivedName = "_velmard.aggregator.received";

// Whole seconds since the epoch; a wall clock set before the epoch reads as 0.
std::uint64_t wall_seconds(metrics::Clock& clock) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch());
  return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

// Sleeps until `deadline` in steps of at most 500 ms, stopping early once the flag is set.
void sleep_lightly_until(std::chrono::steady_clock::time_point deadline, const TerminationFlag& terminate,
                         metrics::Clock& clock) {
  // With 1.2 s left this sleeps 500, 500 and 200 ms. The flag is not read again after the last
  // piece, so callers test it themselves.
  while (!terminate->load()) {
    const auto now = clock.monotonic_now();
    if (now + kLightSleepStep < deadline) {
      clock.sleep_for(kLightSleepStep);
      continue;
    }
    if (now < deadline) clock.sleep_for(deadline - now);
    return;
  }
}

// The received counter's name, one shared string for every snapshot.
const metrics::SharedName& received_name() {
  static const metrics::SharedName name = metrics::make_shared_name(kReceivedName);
  return name;
}

const metrics::SharedName& statsd_bad_lines_name() {
  static const metrics::SharedName name = metrics::make_shared_name("_velmard.aggregator.statsd_bad_lines");
  return name;
}

// The bound counters that are not 0, after the received count.
void append_bound_counts(std::vector<AggregatedMetric>& data, const BoundCounts& counts) {
  static const metrics::SharedName long_names = metrics::make_shared_name(kDroppedLongNamesName);
  static const metrics::SharedName new_names = metrics::make_shared_name(kDroppedNewNamesName);
  static const metrics::SharedName clamped = metrics::make_shared_name(kClampedTimerValuesName);
  static const metrics::SharedName tags = metrics::make_shared_name(kDroppedTagsName);
  if (counts.long_names != 0) data.push_back({long_names, CounterValue{counts.long_names}});
  if (counts.new_names != 0) data.push_back({new_names, CounterValue{counts.new_names}});
  if (counts.clamped_timers != 0) data.push_back({clamped, CounterValue{counts.clamped_timers}});
  if (counts.tags != 0) data.push_back({tags, CounterValue{counts.tags}});
}

// Names the Prometheus exposition left out, and keep files it did not revive, since the last
// tick, when there are any.
void append_folded_names(std::vector<AggregatedMetric>& data) {
  static const metrics::SharedName folded = metrics::make_shared_name("_velmard.prometheus.folded_names");
  if (const std::uint64_t count = backends::prometheus::take_folded_names(); count != 0) {
    data.push_back({folded, CounterValue{count}});
  }
  static const metrics::SharedName refused = metrics::make_shared_name("_velmard.prometheus.keep_refused");
  if (const std::uint64_t count = backends::prometheus::take_keep_refusals(); count != 0) {
    data.push_back({refused, CounterValue{count}});
  }
}

// After entries went: tells the names' other holders, and hands the freed heap pages back to
// the system so that resident memory follows the tables down.
void give_back_memory(Aggregator& aggregator, const dataset::Eviction& evicted) {
  SPDLOG_DEBUG("Removed {} idle timer(s) and {} expired gauge(s)", evicted.timers, evicted.gauges);
  aggregator.note_eviction();
#ifdef __GLIBC__
  (void)malloc_trim(0);
#endif
}

}  // namespace

// The messages of the cycle belong to the runner's log target.
namespace processing {
namespace {
void log_snapshot(const AggregatedTimestamp& snapshot) {
  if (spdlog::should_log(spdlog::level::debug)) SPDLOG_DEBUG("Aggregated: {}", debug_text(snapshot));
}
}  // namespace
}  // namespace processing

// Rounds down to a multiple of the interval and adds two intervals: 1003 with an interval of 10
// gives 1020. The result is more than one and at most two intervals ahead, so subtracting now_s
// from it cannot wrap. An interval of 0 would divide by zero.
std::uint64_t first_stamp(std::uint64_t now_s, std::uint64_t whole) { return now_s / whole * whole + 2 * whole; }

AggregatedTimestamp aggregate(Aggregator& aggregator, std::uint64_t timestamp, std::size_t expected_size,
                              bool with_buckets) {
  AggregatedTimestamp snapshot{{}, timestamp};
  auto& data = snapshot.data;
  data.reserve(expected_size);
  auto& set = aggregator.dataset();
  dataset::Eviction evicted;
  evicted.timers = set.aggregate_timers([&](const metrics::SharedName& name, dataset::Timer& timer) {
    auto timing = timer.aggregate(aggregator.quantiles(), with_buckets ? dataset::SlotPlan{true, {}} : aggregator.slot_plan());
    if (!timing) return false;
    data.push_back({name, std::move(*timing)});
    return true;
  });
  set.drain_counters([&](const metrics::SharedName& name, std::uint64_t value) {
    data.push_back({name, CounterValue{value}});
  });
  evicted.gauges = set.aggregate_gauges(aggregator.gauge_lifetime(), [&](const metrics::SharedName& name,
                                                                           std::uint64_t value) {
    data.push_back({name, GaugeValue{value}});
  });
  set.drain_sets([&](const metrics::SharedName& name, std::size_t distinct) {
    data.push_back({name, GaugeValue{distinct}});
  });
  evicted.shrunk = set.take_shrunk();
  data.push_back({received_name(), CounterValue{aggregator.take_metrics_received()}});
  if (auto bad_lines = aggregator.take_statsd_bad_lines()) data.push_back({statsd_bad_lines_name(), CounterValue{*bad_lines}});
  aggregator.losses().take_into(data);
  const BoundCounts bounded = aggregator.take_bound_counts();
  append_bound_counts(data, bounded);
  append_folded_names(data);
  backends::push::append_push_counters(data);
  warn_bound_counts(bounded, aggregator.bounds());
  if (evicted.total() != 0 || evicted.shrunk) give_back_memory(aggregator, evicted);
  return snapshot;
}

void deliver(AggregatedTimestamp snapshot, std::vector<processing::SnapshotSender>& senders) {
  processing::deliver_to_all(std::move(snapshot), senders);
}

namespace {

// The stamps of one run: the interval boundary the wall clock reads, but never one at or
// before the previous stamp. A wall clock set back (by hand, or by a time service stepping
// it) would otherwise repeat stamps or move them back, which backends take as a restart or
// drop as out of order; the stamps then go on one interval apart until the wall clock has
// caught up.
class StampSequence {
 public:
  StampSequence(std::uint64_t whole, std::optional<std::uint64_t> last) : whole_(whole), last_(last) {}
  std::uint64_t next(std::uint64_t wall_stamp) noexcept {
    if (last_ && wall_stamp <= *last_) wall_stamp = *last_ + whole_;
    last_ = wall_stamp;
    return wall_stamp;
  }

 private:
  std::uint64_t whole_;
  std::optional<std::uint64_t> last_;
};

// What the orderly stop sends: the snapshot of a boundary whose tick is due (the interval
// ended, `due` being the earliest stamp the next tick takes), then what the handover leaves
// of the interval in progress (nothing when it went to the next process). After a due tick
// that interval has only just begun; it goes to the next process all the same, so that the
// next start knows no later stamp was sent.
std::vector<AggregatedTimestamp> last_snapshots(Aggregator& aggregator, std::uint64_t wall, std::uint64_t whole,
                                                std::uint64_t due, std::size_t expected_size, StampSequence& stamps,
                                                Handover& handover) {
  std::vector<AggregatedTimestamp> out;
  const std::uint64_t boundary = wall - wall % whole;
  const bool tick_due = boundary >= due;
  if (tick_due) {
    out.push_back(aggregate(aggregator, stamps.next(boundary), expected_size));
    handover.complete_first(out.back());
    if (!handover.carries()) return out;
  }
  if (auto left = handover.stop(aggregator, stamps.next(boundary + whole), expected_size)) out.push_back(std::move(*left));
  return out;
}

// The orderly stop of run_aggregation (see there).
void finish_aggregation(Aggregator& aggregator, std::vector<processing::SnapshotSender> senders, std::uint64_t whole,
                        metrics::Clock& clock, std::size_t expected_size, StopBounds bounds, StampSequence& stamps,
                        std::uint64_t due, Handover& handover) {
  // The waits below are real (condition variables), so their deadlines come from the real clock.
  const auto stop_began = metrics::system_clock()->monotonic_now();
  if (!aggregator.feeds()->wait_released(stop_began + bounds.inputs)) {
    SPDLOG_WARN("{} input(s) did not hand over their last metrics in time; the last snapshot goes without them",
                aggregator.feeds()->held());
  }
  for (auto& snapshot : last_snapshots(aggregator, wall_seconds(clock), whole, due, expected_size, stamps, handover)) {
    processing::log_snapshot(snapshot);
    deliver(std::move(snapshot), senders);
  }
  std::size_t unfinished = 0;
  for (auto& sender : senders) unfinished += sender.close_and_wait(stop_began + bounds.backends) ? 0 : 1;
  if (unfinished > 0) SPDLOG_WARN("{} backend(s) did not deliver the last snapshot in time", unfinished);
}

}  // namespace

void run_aggregation(Aggregator& aggregator, std::vector<processing::SnapshotSender> senders, Nanos interval,
                     const TerminationFlag& terminate, metrics::Clock& clock, StopBounds bounds, Handover handover) {
  const auto whole = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(interval).count());
  if (auto earlier = handover.take_earlier()) {
    processing::log_snapshot(*earlier);
    deliver(std::move(*earlier), senders);
  }
  const std::uint64_t now_s = wall_seconds(clock);
  const std::uint64_t first = handover.first_stamp(now_s, whole);
  if (first > now_s) sleep_lightly_until(clock.monotonic_now() + std::chrono::seconds(first - now_s), terminate, clock);

  auto start = clock.monotonic_now();
  std::uint32_t k = 1;
  std::size_t last_size = 0;
  StampSequence stamps(whole, handover.last_stamp());
  std::uint64_t due = first;  // the earliest stamp of the next tick
  while (!terminate->load()) {
    if (k == UINT32_MAX) {
      start = clock.monotonic_now();
      k = 1;
    }
    const std::uint64_t wall = wall_seconds(clock);
    AggregatedTimestamp snapshot = aggregate(aggregator, stamps.next(wall - wall % whole), last_size);
    handover.complete_first(snapshot);
    due = snapshot.timestamp + whole;
    last_size = snapshot.data.size();
    processing::log_snapshot(snapshot);
    deliver(std::move(snapshot), senders);
    sleep_lightly_until(start + interval * k, terminate, clock);
    ++k;
  }
  finish_aggregation(aggregator, std::move(senders), whole, clock, last_size, bounds, stamps, due, handover);
}

}  // namespace velmard::aggregator
