/*
 * Applies metrics to the data set under the configured bounds, and works out from the section
 * which quantiles and histogram slots the snapshots need. Callers of the recording methods get no
 * result: a refused name, a clamped value or a dropped set member shows up only in the counters
 * that the aggregation thread takes. dispatch is record plus the received count, and the timer
 * batches share one bounds check before they reach the data set. from_config sets the slot plan
 * before it hands the aggregator out.
 */
#include "aggregator.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace velmard::aggregator {

std::vector<double> percentiles_to_quantiles(const std::vector<std::uint16_t>& percentiles) {
  std::vector<double> quantiles;
  quantiles.reserve(percentiles.size());
  for (std::uint16_t p : percentiles) {
    // The divisor changes after 100: 50 gives 0.5 and 100 gives 1.0, but 101 gives 0.101 and 999
    // gives 0.999. Order and duplicates are kept, so each quantile sits at the index of its
    // percentile.
    quantiles.push_back(p <= 100 ? static_cast<double>(p) / 100.0 : static_cast<double>(p) / 1000.0);
  }
  return quantiles;
}

metrics::Result<void, metrics::Error> check_percentiles(const std::vector<std::uint16_t>& percentiles) {
  for (std::uint16_t p : percentiles) {
    // 1000 itself passes and becomes the quantile 1.0; an empty list passes too.
    if (p > 1000) {
      return metrics::Err(metrics::Error("Percentile " + std::to_string(p) +
                                         " is out of range: percentiles must be at most 1000"));
    }
  }
  return {};
}

// dataset_ is initialised before bounds_, so its arguments must read the `bounds` parameter and
// not the member.
Aggregator::Aggregator(std::vector<std::uint16_t> percentiles, Nanos gauge_lifetime,
                       metrics::ClockPtr clock, Bounds bounds)
    : dataset_(dataset::HdrHistogram(kLowestDiscernible, kInitialHighestTrackable, kSignificantDigits, true), std::move(clock),
               static_cast<std::size_t>(bounds.max_names_per_kind), bounds.idle_intervals,
               static_cast<std::size_t>(bounds.max_timer_names)),
      quantiles_(percentiles_to_quantiles(percentiles)),
      gauge_lifetime_(gauge_lifetime),
      bounds_(bounds) {}

// A backend type that reads timer slots has to be listed here, otherwise slot_plan_of returns its
// default plan before looking any further. A section without backends gives false.
bool backends_read_buckets(const Config& config) noexcept {
  return std::any_of(config.backends.begin(), config.backends.end(), [](const BackendConfig& backend) {
    return std::holds_alternative<backends::PrometheusConfig>(backend) ||
           std::holds_alternative<backends::RemoteWriteConfig>(backend) ||
           std::holds_alternative<backends::OtlpConfig>(backend);
  });
}

namespace {

bool shows_histograms(backends::TimerExposure exposure) noexcept {
  return exposure != backends::TimerExposure::Summary;
}

// The bounds as the Prometheus backend takes them (a bound of 0 counts as 1 ns).
void add_bounds(std::vector<std::uint64_t>& bounds, const std::vector<Nanos>& durations) {
  // The clamp runs on the signed count before the cast, so a negative duration also becomes 1
  // instead of wrapping to a huge bound.
  for (const auto& d : durations) bounds.push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 1)));
}

}  // namespace

dataset::SlotPlan slot_plan_of(const Config& config) {
  dataset::SlotPlan plan;
  if (!backends_read_buckets(config)) return plan;
  plan.keep = true;
  const bool push_reads_slots = std::any_of(config.backends.begin(), config.backends.end(), [](const BackendConfig& b) {
    return std::holds_alternative<backends::RemoteWriteConfig>(b) || std::holds_alternative<backends::OtlpConfig>(b);
  });
  // keep with an empty merge_at stands for every slot. One push backend decides this for the whole
  // section, whatever bounds its Prometheus entries have.
  if (push_reads_slots) return plan;
  std::vector<std::uint64_t> bounds;
  for (const auto& backend : config.backends) {
    const auto* prometheus = std::get_if<backends::PrometheusConfig>(&backend);
    if (prometheus == nullptr) continue;
    // As the endpoint decides per timer: the entry's exposure, or a rule's.
    const auto exposure = prometheus->timers.value_or(prometheus->cumulative ? backends::TimerExposure::Both
                                                                            : backends::TimerExposure::Summary);
    // The entry's own buckets count only if it shows histograms itself; its rules are still looked
    // at when it does not.
    if (shows_histograms(exposure)) add_bounds(bounds, prometheus->buckets);
    for (const auto& rule : prometheus->timer_rules) {
      // A rule inherits what it leaves out. Under a Summary entry, a rule that asks for Both
      // without buckets of its own adds the entry's buckets.
      if (shows_histograms(rule.timers.value_or(exposure))) add_bounds(bounds, rule.buckets.value_or(prometheus->buckets));
    }
  }
  // unique removes only neighbouring duplicates, hence the sort. Entries with 5 ms, 10 ms and with
  // 10 ms, 50 ms merge to 5'000'000, 10'000'000 and 50'000'000.
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  // Returning `plan` here would be wrong: keep is already set, and without bounds that asks for
  // every slot.
  if (bounds.empty()) return dataset::SlotPlan{};  // summaries only: no slots at all
  plan.merge_at = std::move(bounds);
  return plan;
}

std::shared_ptr<Aggregator> Aggregator::from_config(const Config& config) {
  auto aggregator = std::make_shared<Aggregator>(config.percentiles_list, config.gauge_lifetime,
                                                 metrics::system_clock(), Bounds::from(config));
  // Set while no other thread can hold the aggregator, as the plan is a plain member without a
  // lock.
  aggregator->set_slot_plan(slot_plan_of(config));
  return aggregator;
}

std::shared_ptr<Aggregator> Aggregator::with_gauge_lifetime(std::vector<std::uint16_t> percentiles,
                                                            Nanos gauge_lifetime, metrics::ClockPtr clock) {
  // Leaves the bounds and the slot plan at their defaults.
  return std::make_shared<Aggregator>(std::move(percentiles), gauge_lifetime, std::move(clock));
}

void Aggregator::dispatch(const metrics::CollectedMetric& metric) noexcept { dispatch(metric.name, metric.kind); }

void Aggregator::dispatch(metrics::HashedName name, metrics::MetricKind kind) noexcept {
  // Counted before the bounds are applied, so metrics that record drops are included.
  metrics_received_.add(1);
  record(name, kind);
}

void Aggregator::record(metrics::HashedName name, metrics::MetricKind kind) noexcept {
  // A name of exactly max_name_length bytes is still accepted.
  if (name.name->size() > bounds_.max_name_length) {
    bound_counters_.long_name();
    return;
  }
  std::uint64_t payload = kind.payload;
  // Starts as true so that an unhandled tag is not counted as a refused new name.
  bool kept = true;
  switch (kind.tag) {
    case metrics::MetricKind::Counter: kept = dataset_.counter_add(name, payload); break;
    case metrics::MetricKind::Gauge: kept = dataset_.gauge_update(name, payload); break;
    case metrics::MetricKind::GaugeAdd: kept = dataset_.gauge_add(name, payload); break;
    case metrics::MetricKind::GaugeSub: kept = dataset_.gauge_sub(name, payload); break;
    case metrics::MetricKind::Timing:
      // Clamping does not replace the name check: a value over the bound under a refused new name
      // adds to both counters.
      if (payload > bounds_.max_timer_value) {
        payload = bounds_.max_timer_value;
        bound_counters_.clamped_timer();
      }
      kept = dataset_.timer_record(name, payload);
      break;
    default: break;  // no valid producer sends other tags; they are counted and ignored
  }
  if (!kept) bound_counters_.new_name();
}

void Aggregator::record_counter_sums(std::span<const dataset::CounterSum> sums) noexcept {
  // The data set returns how many records it refused, not how many sums, and that number goes into
  // the count unchanged.
  if (const std::uint64_t refused = dataset_.counter_add_all(sums)) bound_counters_.new_name(refused);
}

void Aggregator::record_timing(metrics::HashedName name, std::uint64_t nanos, std::uint64_t count) noexcept {
  // The value lives on this stack frame, so the clamp may write to it through the span of one.
  dataset::TimerValue value{nanos, count};
  record_timings(name, {}, std::span(&value, 1));
}

void Aggregator::record_timings(metrics::HashedName name, std::span<const std::uint16_t> slots,
                                std::span<dataset::TimerValue> values) noexcept {
  if (!within_timer_bounds(name.name, slots.size(), values)) return;
  // The batch of one timer is kept or refused as a whole: 3 slots and 2 values under a refused
  // name count as 5.
  if (!dataset_.timer_record_all(name, slots, values)) bound_counters_.new_name(slots.size() + values.size());
}

void Aggregator::record_timings_each(std::span<dataset::TimerValues> timers) noexcept {
  std::size_t kept = 0;
  for (dataset::TimerValues& timer : timers) {
    // Compacts the accepted timers to the front in place. `kept` never runs ahead of the timer
    // being read, so no unread entry is overwritten: with A, B, C and too long a name for B, the
    // span becomes A, C, C and the first 2 are recorded.
    if (within_timer_bounds(*timer.name, timer.slots.size(), timer.values)) timers[kept++] = timer;
  }
  if (const std::uint64_t refused = dataset_.timer_record_each(timers.first(kept))) bound_counters_.new_name(refused);
}

// Besides answering, it changes `values` in place, so it has to run before they are handed to the
// data set. Slots are only counted here, since their numbers already stand for values within the
// bound.
bool Aggregator::within_timer_bounds(const metrics::SharedName& name, std::size_t slots,
                                     std::span<dataset::TimerValue> values) noexcept {
  if (name->size() > bounds_.max_name_length) {
    bound_counters_.long_name(slots + values.size());
    return false;
  }
  for (dataset::TimerValue& value : values) {
    if (value.nanos > bounds_.max_timer_value) {
      value.nanos = bounds_.max_timer_value;
      // Adds one per entry, however many times that entry's value counts.
      bound_counters_.clamped_timer();
    }
  }
  return true;
}

void Aggregator::record_set_member(metrics::HashedName name, std::uint64_t member_hash) noexcept {
  if (name.name->size() > bounds_.max_name_length) {
    bound_counters_.long_name();
    return;
  }
  // A refused name and a refused member are kept apart: the first is a bound count like that of
  // other kinds, the second goes to the input losses.
  switch (dataset_.set_insert(name, member_hash, bounds_.max_set_members)) {
    case dataset::SetInsert::Taken: break;
    case dataset::SetInsert::NameRefused: bound_counters_.new_name(); break;
    case dataset::SetInsert::MemberRefused: losses_.add(Loss::SetMembersDropped); break;
  }
}

}  // namespace velmard::aggregator
