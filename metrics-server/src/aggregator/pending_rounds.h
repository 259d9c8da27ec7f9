#pragma once
// PendingRounds: the one home of the place rule, which tells a receive thread's pending
// counters and pending timers (pending_counters.h, pending_timers.h) where a name stands in
// the entries they hold back this round.
//
// A place is the word a names holder keeps beside a name for one owner (names_holder.h:
// counter_place, timer_place). It is in one of two states:
//   - no entry this round: kFirstSight (0, a name never seen), or a place made in an earlier
//     round; the owner then starts an entry and stores place_of(its index);
//   - entry i of this round: the round in the upper bits, i in the lower kIndexBits; entry(place)
//     gives i back.
// A flush clears the owner's entries and calls next(), which turns every place into "no entry
// this round" at once, without visiting them. Rounds start at 1, so kFirstSight never names
// an entry; 2^40 rounds do not wrap in the life of a process. Owned by one receive thread.

#include <cstddef>
#include <cstdint>

namespace velmard::aggregator {

class PendingRounds {
 public:
  static constexpr int kIndexBits = 24;
  static constexpr std::size_t kMaxEntries = std::size_t{1} << kIndexBits;
  // The place a names holder gives a name at first sight.
  static constexpr std::uint64_t kFirstSight = 0;

  // Whether `place` is "entry i of this round" (else: no entry this round).
  bool has_entry(std::uint64_t place) const noexcept { return place >> kIndexBits == round_; }
  // The place of entry `index` of this round. REQUIRES: index < kMaxEntries.
  std::uint64_t place_of(std::size_t index) const noexcept { return (round_ << kIndexBits) | index; }
  // The entry a place of this round names. REQUIRES: has_entry(place).
  static std::size_t entry(std::uint64_t place) noexcept {
    return static_cast<std::size_t>(place & (kMaxEntries - 1));
  }
  // Starts the next round, after a flush: no place has an entry in it yet.
  void next() noexcept { ++round_; }

 private:
  std::uint64_t round_ = 1;
};

}  // namespace velmard::aggregator
