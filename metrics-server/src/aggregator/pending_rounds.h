#pragma once
// PendingRounds: which round of a receive thread's held-back state a name's place word belongs
// to (pending_counters.h, pending_timers.h).
//
// A place, the word a names holder keeps beside a name, holds the round in its upper bits and
// the index of the name's entry in this round's vector in its lower kIndexBits; a place of an
// earlier round (or 0, a name's first sight) means the name has no entry yet in this one.
// Starting a round after a hand-over invalidates every place at once, without visiting
// them. 2^40 rounds: no wrap in the life of a process. Owned by one receive thread.

#include <cstddef>
#include <cstdint>

namespace velmard::aggregator {

class PendingRounds {
 public:
  static constexpr int kIndexBits = 24;
  static constexpr std::size_t kMaxEntries = std::size_t{1} << kIndexBits;

  bool current(std::uint64_t place) const noexcept { return place >> kIndexBits == round_; }
  // The place of entry `index` in this round. REQUIRES: index < kMaxEntries.
  std::uint64_t place_of(std::size_t index) const noexcept { return (round_ << kIndexBits) | index; }
  static std::size_t index(std::uint64_t place) noexcept {
    return static_cast<std::size_t>(place & (kMaxEntries - 1));
  }
  void next() noexcept { ++round_; }

 private:
  std::uint64_t round_ = 1;
};

}  // namespace velmard::aggregator
