#pragma once
// PendingTimers: the timer values one receive thread took in and has not yet flushed to the
// shared Aggregator, grouped per name at the flush.
//
// A receive thread adds every timer value here instead of recording it in the shared table
// at once, and flushes them when its pending counters go (pending_counters.h: the socket
// has nothing more queued, or enough records), kFlushAge after the first value, or once it
// holds kFlushValues values. A name's values then go into its timer under one table lookup,
// one after the other while the timer's lines are in this thread's cache, instead of one lookup
// and one trip of the timer's lines between threads per value. Each value is bounded as a
// direct record would be; a name the aggregator refuses is counted once per value.
//
// Owned by one receive thread. Each name with values pending keeps a reference to its name,
// so a names holder's sweep does not let go of it. Hot path: add.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <metrics/clock.h>
#include <metrics/shared_name.h>

#include <metrics_server/aggregator/dataset/dataset.h>
#include <metrics_server/aggregator/pending_rounds.h>

namespace velmard::aggregator {

class Aggregator;

class PendingTimers {
 public:
  static constexpr std::size_t kFlushValues = 8192;
  static constexpr std::chrono::milliseconds kFlushAge{20};

  explicit PendingTimers(std::shared_ptr<Aggregator> aggregator, metrics::ClockPtr clock = metrics::system_clock());
  PendingTimers(const PendingTimers&) = delete;
  PendingTimers& operator=(const PendingTimers&) = delete;
  // Flushes what is still pending.
  ~PendingTimers();

  // One value of `count` occurrences for the timer `name` (interned by the caller). `place`
  // is a word the caller's names holder keeps for this name for the pending timers alone (0
  // at first sight). Hot path.
  void add(metrics::HashedName name, std::uint64_t& place, std::uint64_t nanos, std::uint64_t count = 1);

  // Whether the values are due for a flush although more datagrams are queued: the
  // oldest of them waited kFlushAge. (add flushes by itself at kFlushValues.)
  bool due() noexcept;
  // Records every pending value in the aggregator's timers; leaves nothing pending.
  void flush() noexcept;

 private:
  struct Name {
    metrics::SharedName name;
    std::size_t hash = 0;
    std::uint32_t values = 0;  // this round's, then where they start in grouped_
  };
  struct Value {
    std::uint32_t name;  // index into names_
    std::uint64_t nanos;
    std::uint64_t count;
  };

  static_assert(kFlushValues < PendingRounds::kMaxEntries);

  std::shared_ptr<Aggregator> aggregator_;
  metrics::ClockPtr clock_;
  metrics::Clock::MonotonicTime first_at_{};
  std::vector<Name> names_;    // this round's names in order of first sight
  std::vector<Value> values_;  // in order of arrival
  std::vector<dataset::TimerValue> grouped_;  // the flush's values, each name's together
  PendingRounds rounds_;  // a place indexes names_
};

inline void PendingTimers::add(metrics::HashedName name, std::uint64_t& place, std::uint64_t nanos,
                               std::uint64_t count) {
  if (!rounds_.has_entry(place)) {
    place = rounds_.place_of(names_.size());
    names_.push_back(Name{name.name, name.hash, 0});
  }
  const auto index = static_cast<std::uint32_t>(PendingRounds::entry(place));
  ++names_[index].values;
  if (values_.empty()) first_at_ = clock_->monotonic_coarse_now();
  values_.push_back(Value{index, nanos, count});
  if (values_.size() >= kFlushValues) flush();
}

}  // namespace velmard::aggregator
