#pragma once
// PushSeries: what the push backends keep per series between snapshots, so that counters go
// out as running totals and timers as cumulative histograms: both only grow, and a receiver
// reads a drop (velmard restarted) as the counter reset it is.
//
// Every held series goes out with every snapshot, updated or not, so that a receiver does
// not see an idle counter go stale; a series that saw no update for `idle_intervals`
// snapshots (the aggregator's own idle rule) is forgotten, so that memory follows the names
// in use rather than every name seen since start, and a name that comes back starts again
// from 0 (a reset, with a new start).
//
// Keyed by the snapshot's name (tags included). Totals saturate at 2^64 - 1 instead of
// wrapping. Owned by one backend instance, confined to its thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <metrics_server/aggregator/snapshot.h>
#include <metrics_server/backends/exp_histogram.h>

namespace velmard::aggregator::backends::push {

// A timer's interval as an exponential histogram; a timer whose slots the snapshot does not
// carry counts its values at its maximum.
ExpHistogram interval_histogram(const TimingValue& timing, std::size_t max_buckets);

class PushSeries {
 public:
  struct Counter {
    std::uint64_t total = 0;
    std::uint64_t start = 0;      // begin()'s start of the snapshot that created it
    std::uint64_t last_tick = 0;  // the last snapshot that updated it
  };
  struct Timer {
    ExpHistogram histogram;
    std::uint64_t start = 0;
    std::uint64_t last_tick = 0;
  };
  using CounterVisit = std::function<void(std::string_view name, const Counter&)>;
  using TimerVisit = std::function<void(std::string_view name, const Timer&)>;

  PushSeries(std::size_t max_buckets, std::uint64_t idle_intervals)
      : max_buckets_(max_buckets), idle_intervals_(idle_intervals > 0 ? idle_intervals : 1) {}

  // A new snapshot; series it creates carry `start` (the caller's notion of when they began).
  void begin(std::uint64_t start) noexcept {
    ++tick_;
    start_ = start;
  }
  // The running total of `name` once `amount` is added.
  const Counter& add_counter(std::string_view name, std::uint64_t amount);
  // The cumulative histogram of `name` once this interval's values are added.
  const Timer& add_timing(std::string_view name, const TimingValue& timing);
  // Ends the snapshot: forgets the series idle for idle_intervals snapshots, then visits
  // every held series this snapshot did not update, so that the caller sends it again.
  void end(const CounterVisit& counter, const TimerVisit& timer);

  std::size_t size() const noexcept { return counters_.size() + timers_.size(); }

 private:
  std::size_t max_buckets_;
  std::uint64_t idle_intervals_;
  std::uint64_t tick_ = 0;
  std::uint64_t start_ = 0;
  std::map<std::string, Counter, std::less<>> counters_;
  std::map<std::string, Timer, std::less<>> timers_;
};

}  // namespace velmard::aggregator::backends::push
