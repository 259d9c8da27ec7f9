/*
 * Carries an unfinished interval from one run to the next through a file in the cache directory.
 * At start-up the file's content is either replayed into the tables, with its counters held back
 * for the first snapshot, or rebuilt as a snapshot to send first. At an orderly stop the
 * aggregator is drained into the same form and written out, and a snapshot is returned when that
 * cannot be done. The interval as read stays in taken_ until the aggregation thread calls
 * take_earlier; before that, give_back can still write it back.
 */
#include "handover.h"

#include <unistd.h>

#include <string_view>
#include <system_error>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include <metrics/log.h>
#include <metrics/seeded_hash.h>
#include <metrics/shared_name.h>

#include <metrics_server/aggregator/aggregator.h>
#include <metrics_server/aggregator/tick.h>
#include <metrics_server/collector/cache_metrics.h>

namespace velmard::aggregator {
namespace {

namespace fs = std::filesystem;

// Rounds down, but never below 1: 2500 ms gives 2 and 400 ms gives 1, so an interval always spans
// at least one stamp.
std::uint64_t whole_seconds(Nanos interval) noexcept {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  return seconds < 1 ? 1 : static_cast<std::uint64_t>(seconds);
}

// Whether the directory exists (made when missing) and this process may create files in it.
bool usable_directory(const fs::path& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) {
    SPDLOG_WARN("Unable to create the cache directory {} ({}): an orderly stop sends the interval in progress short",
                directory.string(), ec.message());
    return false;
  }
  // Creating a file needs both write and search permission on the directory.
  if (::access(directory.c_str(), W_OK | X_OK) != 0) {
    SPDLOG_WARN("The cache directory {} is not writable ({}): an orderly stop sends the interval in progress short",
                directory.string(), metrics::system_error_text(errno));
    return false;
  }
  return true;
}

// The carried timers, gauges and sets into the tables, bounded as any input's metrics are.
void merge_into_tables(const CarryOver& carry, Aggregator& aggregator) {
  std::vector<dataset::TimerValue> values;
  for (const auto& timer : carry.timers) {
    values.clear();
    // A carried timer has slots, not single timings, so a slot with highest 12 and count 3 comes
    // back as three timings of 12.
    for (const auto& slot : timer.slots) values.push_back({slot.highest, slot.count});
    aggregator.record_timings(metrics::make_shared_name(timer.name), {}, values);
  }
  for (const auto& gauge : carry.gauges) {
    aggregator.record(metrics::make_shared_name(gauge.name), metrics::MetricKind::gauge(gauge.value));
  }
  for (const auto& set : carry.sets) {
    const metrics::SharedName name = metrics::make_shared_name(set.name);
    for (const auto member : set.members) aggregator.record_set_member(name, member);
  }
}

struct TextHash {
  std::size_t operator()(std::string_view text) const noexcept {
    return metrics::seeded_hash(text, metrics::process_hash_seed());
  }
};

// Adds each of `counters` to the snapshot's counter of the same name, or appends it.
void add_counters(AggregatedTimestamp& snapshot, const std::vector<CarryOver::Value>& counters) {
  // Maps names to positions rather than pointers, because push_back below may reallocate data.
  boost::unordered_flat_map<std::string_view, std::size_t, TextHash> at;
  for (std::size_t i = 0; i < snapshot.data.size(); ++i) {
    if (std::holds_alternative<CounterValue>(snapshot.data[i].kind)) at.emplace(*snapshot.data[i].metric_name, i);
  }
  for (const auto& counter : counters) {
    if (auto it = at.find(counter.name); it != at.end()) {
      // A carried 5 and a 3 counted in this run leave one counter of 8, not two entries of the
      // same name.
      std::get<CounterValue>(snapshot.data[it->second].kind).value += counter.value;
    } else {
      snapshot.data.push_back({metrics::make_shared_name(counter.name), CounterValue{counter.value}});
    }
  }
}

// The interval in progress as a carried one: every entry of `snapshot` (built with the timers'
// slots) and the sets' members.
CarryOver carry_of(const AggregatedTimestamp& snapshot, std::vector<CarryOver::Set> sets, std::uint64_t start,
                   Nanos interval) {
  CarryOver carry;
  carry.interval_start = start;
  carry.interval_nanos = static_cast<std::uint64_t>(interval.count());
  for (const auto& metric : snapshot.data) {
    std::string name(*metric.metric_name);
    if (const auto* counter = std::get_if<CounterValue>(&metric.kind)) {
      carry.counters.push_back({std::move(name), counter->value});
    } else if (const auto* gauge = std::get_if<GaugeValue>(&metric.kind)) {
      carry.gauges.push_back({std::move(name), gauge->value});
    } else if (const auto* timing = std::get_if<TimingValue>(&metric.kind)) {
      const auto slots = timing->buckets.view();
      carry.timers.push_back({std::move(name), {slots.begin(), slots.end()}});
    }
  }
  carry.sets = std::move(sets);
  return carry;
}

}  // namespace

std::optional<fs::path> carry_over_directory(const Config& config) {
  // A configured directory is used as it is; only the fallback gets a subdirectory.
  if (config.cache_directory) return fs::path(*config.cache_directory);
  auto base = collector::cache_metrics::xdg_cache_home();
  if (!base) {
    SPDLOG_WARN("No cache directory for the interval in progress at a stop: {}", base.error().chain());
    return std::nullopt;
  }
  return *base / "velmard";
}

// For a 10 s interval starting at 120, 120 to 129 merges and 130 sends first. The first comparison
// must come before the subtraction: with a clock at 115, the unsigned difference would wrap
// around.
CarriedInterval place_carried(const CarryOver& carry, std::uint64_t now_s) noexcept {
  const std::uint64_t whole = whole_seconds(Nanos(carry.interval_nanos));
  if (now_s >= carry.interval_start && now_s - carry.interval_start < whole) return CarriedInterval::Merge;
  return CarriedInterval::SendFirst;
}

// The returned object has directory_ set only when the directory is usable, and that alone decides
// whether stop writes a file later. With nothing to take, last_stamp_ stays empty, which
// first_stamp reads as not knowing what the last run sent.
Handover Handover::at_start(std::optional<fs::path> directory, Aggregator& aggregator, Nanos interval,
                            std::uint64_t now_s) {
  Handover handover;
  handover.whole_ = whole_seconds(interval);
  handover.interval_ = interval;
  if (!directory || !usable_directory(*directory)) return handover;
  handover.directory_ = std::move(directory);
  TakenCarryOver taken = take_carry_over(*handover.directory_, static_cast<std::uint64_t>(interval.count()));
  if (taken.refused) {
    SPDLOG_ERROR("{}", taken.refused->chain());
    handover.rejected_ = 1;
  }
  if (!taken.carry) return handover;
  handover.taken_ = std::move(taken.carry);
  const CarryOver& carry = *handover.taken_;
  const std::uint64_t end = carry.interval_start + handover.whole_;
  if (place_carried(carry, now_s) == CarriedInterval::Merge) {
    SPDLOG_INFO("The interval the last run left unfinished goes into the first snapshot, stamped {}", end);
    merge_into_tables(carry, aggregator);
    // Copied, not moved, since give_back may still have to write taken_ back whole. Unlike the
    // other kinds, counters bypass the tables and wait here for complete_first.
    handover.counters_ = carry.counters;
    handover.merged_stamp_ = end;
    // For a carried interval from 120 to 130, the stamp 130 is still to be given, so the latest
    // one given is 120.
    handover.last_stamp_ = carry.interval_start;
  } else {
    SPDLOG_INFO("The interval the last run left unfinished is over: it goes first, stamped {}", end);
    handover.earlier_ = snapshot_of(carry, aggregator, end);
    handover.last_stamp_ = end;
  }
  return handover;
}

// With an interval merged, its end is the answer whatever the clock says by now. With one sent
// first, it is the next boundary strictly after now_s: for a whole of 10, 125 gives 130, and 130
// gives 140.
std::uint64_t Handover::first_stamp(std::uint64_t now_s, std::uint64_t whole) const noexcept {
  if (merged_stamp_) return *merged_stamp_;
  // A run that left its interval for this one sent no snapshot stamped after its stop; any
  // other (a first start, a crash, a stop that could not write) may have sent the next
  // boundary's stamp.
  if (last_stamp_) return now_s / whole * whole + whole;
  return aggregator::first_stamp(now_s, whole);
}

// Does nothing once take_earlier has run or when no interval was taken. taken_ is cleared even
// after a failed write, so a second call does not try again.
void Handover::give_back() {
  if (!taken_ || !directory_) return;
  if (auto written = write_carry_over(*directory_, *taken_); !written) {
    SPDLOG_ERROR("The interval the last run left unfinished is lost: {}", written.error().chain());
  }
  taken_.reset();
}

std::optional<AggregatedTimestamp> Handover::take_earlier() noexcept {
  // Needed in the merged case too, where there is no earlier snapshot to return: from here on the
  // interval must not be written back, or the next start would count it again.
  taken_.reset();
  return std::exchange(earlier_, std::nullopt);
}

void Handover::complete_first(AggregatedTimestamp& snapshot) {
  if (std::exchange(first_done_, true)) return;
  // The refusal count travels as one more counter, so add_counters handles both alike.
  if (rejected_ != 0) counters_.push_back({kCarryOverRejectedName, rejected_});
  if (!counters_.empty()) add_counters(snapshot, counters_);
  counters_ = {};
}

std::optional<AggregatedTimestamp> Handover::stop(Aggregator& aggregator, std::uint64_t stamp,
                                                  std::size_t expected_size) {
  // Besides the case without a directory, a stamp below whole_ is sent at once, as the interval's
  // start, stamp - whole_, would wrap below zero.
  if (!carries() || stamp < whole_) {
    AggregatedTimestamp snapshot = aggregate(aggregator, stamp, expected_size);
    complete_first(snapshot);
    return snapshot;
  }
  // Sets are drained before aggregate runs, because a snapshot gives only a set's size. The next
  // run needs the members themselves, so that one seen in both runs counts once.
  std::vector<CarryOver::Set> sets;
  aggregator.dataset().drain_set_members([&](const metrics::SharedName& name, std::vector<std::uint64_t> members) {
    sets.push_back({std::string(*name), std::move(members)});
  });
  AggregatedTimestamp snapshot = aggregate(aggregator, stamp, expected_size, /*with_buckets=*/true);
  // If this run stops before its first snapshot, the counters it took over are still waiting. They
  // have to join the snapshot before carry_of reads it, or they would be missing from the new
  // file.
  complete_first(snapshot);
  // A stamp of 130 with a whole of 10 gives a start of 120, from which the next run, with the same
  // interval, works out 130 again.
  const CarryOver carry = carry_of(snapshot, std::move(sets), stamp - whole_, interval_);
  auto written = write_carry_over(*directory_, carry);
  if (written) {
    SPDLOG_INFO("The interval in progress waits in {} for the next start", (*directory_ / kCarryOverFileName).string());
    return std::nullopt;
  }
  SPDLOG_WARN("Unable to keep the interval in progress for the next start, sending it now: {}",
              written.error().chain());
  // Rebuilt from carry instead of returning snapshot, which lacks the sets drained above.
  return snapshot_of(carry, aggregator, stamp);
}

AggregatedTimestamp snapshot_of(const CarryOver& carry, const Aggregator& aggregator, std::uint64_t stamp) {
  AggregatedTimestamp snapshot{{}, stamp};
  auto& data = snapshot.data;
  data.reserve(carry.timers.size() + carry.counters.size() + carry.gauges.size() + carry.sets.size());
  for (const auto& timer : carry.timers) {
    // Takes the parameters of this aggregator's reference histogram, so the quantiles come from a
    // histogram laid out like its own.
    auto histogram = dataset::HdrHistogram::with_parameters_of(aggregator.dataset().reference_histogram());
    for (const auto& slot : timer.slots) {
      // A value the histogram refuses is recorded at its highest trackable one, so that the
      // timer's count does not shrink.
      if (!histogram.record_n(slot.highest, slot.count)) (void)histogram.record_n(histogram.highest_trackable(), slot.count);
    }
    // A timer without any recorded value gets no entry.
    if (histogram.empty()) continue;
    data.push_back({metrics::make_shared_name(timer.name),
                    dataset::timing_of(histogram, aggregator.quantiles(), aggregator.slot_plan())});
  }
  for (const auto& counter : carry.counters) data.push_back({metrics::make_shared_name(counter.name), CounterValue{counter.value}});
  for (const auto& gauge : carry.gauges) data.push_back({metrics::make_shared_name(gauge.name), GaugeValue{gauge.value}});
  // A set is reported as a gauge of its size: members 7, 9 and 11 give 3.
  for (const auto& set : carry.sets) data.push_back({metrics::make_shared_name(set.name), GaugeValue{set.members.size()}});
  return snapshot;
}

}  // namespace velmard::aggregator
