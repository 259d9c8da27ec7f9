#pragma once
// PendingTimers: the timer values one receive thread took in and has not yet flushed to the
// shared Aggregator, grouped per name at the flush.
//
// A receive thread adds every timer value here instead of recording it in the shared table
// at once, and flushes them when its pending counters go (pending_counters.h: the socket
// has nothing more queued, or enough records), kFlushAge after the first value, or once it
// holds kFlushValues values. A name's values then go into its timer under one table lookup,
// one after the other while the timer's lines are in this thread's cache, instead of one lookup
// and one trip of the timer's lines between threads per value. A value of one occurrence within
// the bound is held as its histogram slot, numbered as every timer numbers it (two bytes, with
// its name's index in four); the others (sampled values, values beyond the bound) whole. Each
// value is bounded as a direct record would be; a name the aggregator refuses is counted once
// per value.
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
  static constexpr std::size_t kFlushValues = 32768;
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
    // This round's slots and whole values, then where each name's end in the grouped arrays.
    std::uint32_t slots = 0;
    std::uint32_t values = 0;
  };
  // A slotted value: its name's index in the upper 16 bits, its slot in the lower 16.
  using Slotted = std::uint32_t;
  struct Value {
    std::uint32_t name;  // index into names_
    std::uint64_t nanos;
    std::uint64_t count;
  };

  // A round holds at most kFlushValues names, so that a name's index fits beside a slot.
  static_assert(kFlushValues <= std::size_t{1} << 16);
  static_assert(kFlushValues < PendingRounds::kMaxEntries);

  // Timers handed to the aggregator at once: their names are fetched ahead of the hand-over
  // and let go of right after it, while their lines are still in this thread's cache.
  static constexpr std::size_t kFlushChunk = 256;

  // A name's first value in this round: its entry in names_.
  void start_name(metrics::HashedName name, std::uint64_t& place);
  // A value held whole (sampled, or beyond the bound).
  void add_whole(std::uint32_t index, std::uint64_t nanos, std::uint64_t count);

  std::shared_ptr<Aggregator> aggregator_;
  metrics::ClockPtr clock_;
  dataset::HdrHistogram::SlotMap slot_map_;
  std::uint64_t max_timer_value_;
  metrics::Clock::MonotonicTime first_at_{};
  std::size_t held_ = 0;          // slots and values of this round
  std::vector<Name> names_;       // this round's names in order of first sight
  std::vector<Slotted> slotted_;  // in order of arrival
  std::vector<Value> values_;     // in order of arrival
  // The flush's slots and values, each name's together; they keep their room.
  std::vector<std::uint16_t> grouped_slots_;
  std::vector<dataset::TimerValue> grouped_values_;
  std::vector<dataset::TimerValues> timers_;  // the flush's names with their slots and values
  PendingRounds rounds_;  // a place indexes names_
};

inline void PendingTimers::add(metrics::HashedName name, std::uint64_t& place, std::uint64_t nanos,
                               std::uint64_t count) {
  if (!rounds_.has_entry(place)) start_name(name, place);
  const auto index = static_cast<std::uint32_t>(PendingRounds::entry(place));
  if (held_++ == 0) first_at_ = clock_->monotonic_coarse_now();
  const std::size_t slot = slot_map_.slot_of(nanos);
  if (count == 1 && nanos <= max_timer_value_ && slot <= dataset::Timer::kLargestBatchedSlot) [[likely]] {
    ++names_[index].slots;
    slotted_.push_back(index << 16 | static_cast<std::uint32_t>(slot));
  } else {
    add_whole(index, nanos, count);
  }
  if (held_ >= kFlushValues) flush();
}

}  // namespace velmard::aggregator
