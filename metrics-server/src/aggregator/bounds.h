#pragma once
// Bounds: the limits that keep the aggregator's memory finite whatever its senders do, and
// BoundCounters, what the limits refused or changed since the last aggregation.
//
// Anything that can reach the UDP port or the collector's socket chooses the names and
// values the aggregator keeps, so every table has a ceiling: names longer than
// max_name_length are dropped, a kind's table takes no new name once it holds
// max_names_per_kind (timers: max_timer_names, as each holds a histogram), and timer values above max_timer_value are recorded as that value.
// Entries that saw no update for idle_intervals aggregations are removed (gauges once they
// outlive the gauge lifetime instead), and their memory is given back.
//
// Bounds is a plain value, constant once the Aggregator is built. BoundCounters is written
// by any dispatching thread and taken by the aggregation thread, which reports non-zero
// counts as the internal counters named below and in one warning per count and tick.
// Hot path: the counters' add (one relaxed increment on a per-thread slot, drops only).

#include <cstdint>
#include <string_view>

#include <metrics/tagged_name.h>

#include <metrics_server/aggregator/dataset/read_mostly_lock.h>
#include <metrics_server/daemon/config.h>

namespace velmard::aggregator {

struct Bounds {
  std::uint64_t max_name_length = 1024;
  std::uint64_t max_names_per_kind = 1000000;
  std::uint64_t max_timer_names = 10000;  // the timers' own, lower, name bound
  std::uint64_t max_timer_value = 604'800'000'000'000;  // seven days in nanoseconds
  std::uint32_t idle_intervals = 10;
  metrics::TagLimits tags;  // checked by the inputs, where tags are read
  std::uint64_t max_set_members = 10000;  // distinct members per statsd set and interval

  static Bounds from(const Config& config) noexcept;
};

// Internal counters, reported in a snapshot beside "_velmard.aggregator.received" in the
// ticks in which they are not 0.
inline constexpr std::string_view kDroppedLongNamesName = "_velmard.aggregator.dropped_long_names";
inline constexpr std::string_view kDroppedNewNamesName = "_velmard.aggregator.dropped_new_names";
inline constexpr std::string_view kClampedTimerValuesName = "_velmard.aggregator.clamped_timer_values";
inline constexpr std::string_view kDroppedTagsName = "_velmard.aggregator.dropped_tags";

struct BoundCounts {
  std::uint64_t long_names = 0;     // metrics dropped: name longer than max_name_length
  std::uint64_t new_names = 0;      // metrics dropped: their kind's table was full
  std::uint64_t clamped_timers = 0;  // timer values recorded as max_timer_value
  std::uint64_t tags = 0;           // metrics dropped: too many tags, a tag too long or malformed
  friend bool operator==(const BoundCounts&, const BoundCounts&) = default;
};

class BoundCounters {
 public:
  void long_name(std::uint64_t metrics = 1) noexcept { long_names_.add(metrics); }
  void new_name(std::uint64_t metrics = 1) noexcept { new_names_.add(metrics); }
  void clamped_timer() noexcept { clamped_timers_.add(1); }
  void dropped_tags(std::uint64_t metrics = 1) noexcept { tags_.add(metrics); }

  // The counts since the previous take, leaving 0 behind.
  BoundCounts take() noexcept {
    return {long_names_.take(), new_names_.take(), clamped_timers_.take(), tags_.take()};
  }
  // The counts so far, without resetting them (inspection).
  BoundCounts load() const noexcept {
    return {long_names_.load(), new_names_.load(), clamped_timers_.load(), tags_.load()};
  }

 private:
  dataset::ShardedCounter long_names_;
  dataset::ShardedCounter new_names_;
  dataset::ShardedCounter clamped_timers_;
  dataset::ShardedCounter tags_;
};

// The warnings for non-zero counts of one tick, at most one line per count.
void warn_bound_counts(const BoundCounts& counts, const Bounds& bounds);

}  // namespace velmard::aggregator
