#pragma once
// Timer: the distribution of one timer name's values (nanoseconds) since the last aggregation.
//
// Lives in the data set's timers table. Any number of dispatching threads record at once
// (under the table's shared lock); the aggregation thread reads and clears it with no table
// lock held, and removes it under the exclusive lock once it stayed idle. A value first goes into one of the parked cells that share a cache line with the
// claim word: one atomic add and one store in one line, as cheap as a counter's update. A cell
// holds the value's histogram slot rather than the value, which is all the figures read (a
// slot's values are indistinguishable to them), so that two bytes hold it and one line parks
// kParked values. The thread whose value fills the cells folds all of them into the
// histogram, so the histogram's scattered slots are touched in batches and never under a lock.
//
// The histogram belongs to whoever made the current round of cells full: the thread that
// took the last cell, or one that closed the round on purpose (aggregate, histogram, a value
// too large for a cell). Others that find the round full wait until it is open again, which
// takes one fold of kParked values.
//
// Hot path: record (no lock; no allocation unless a fold grows the histogram).

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include <metrics_server/aggregator/dataset/hdr_histogram.h>
#include <metrics_server/aggregator/snapshot.h>

namespace velmard::aggregator::dataset {

class Timer {
 public:
  // Cells for slots below 2^16 - 1 (every value of a histogram of up to 3 significant
  // digits in nanoseconds); with the claim word and the slot map they fill one line.
  static constexpr std::uint32_t kParked = 27;

  // An empty timer whose histogram has `reference`'s parameters.
  explicit Timer(const HdrHistogram& reference)
      : slot_map_(reference.slot_map()), histogram_(HdrHistogram::with_parameters_of(reference)) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Records one value; a value the histogram cannot represent is recorded as its highest
  // trackable value. Allocates only when a fold grows the histogram. Inline up to the claim
  // of a cell that is not one of the last kPrepare of its round: no call, no fold.
  void record(std::uint64_t nanos) {
    const std::size_t slot = slot_map_.slot_of(nanos);
    if (slot > kLargestParked) {
      record_unparked(nanos, 1);
      return;
    }
    const std::uint64_t claim = claim_.fetch_add(1, std::memory_order_acq_rel);
    const std::uint32_t position = claims(claim);
    if (position + kPrepare < kParked) {
      parked_[position].store(static_cast<std::uint16_t>(slot + 1), std::memory_order_release);
      return;
    }
    record_claimed(claim, slot);
  }
  // Records `count` occurrences of one value (a sampled timing) in one step, as the owner of
  // a closed round like a value too large to park.
  void record(std::uint64_t nanos, std::uint64_t count) {
    if (count == 1) {
      record(nanos);
    } else {
      record_unparked(nanos, count);
    }
  }

  // The statistics since the last aggregation (quantile values in the order of `quantiles`,
  // median, mean, std, min, max, count, sum of slot highest values), then clears the
  // histogram, keeping its grown range. Nothing when no value was recorded. A value recorded
  // while it runs counts towards this aggregation or the next one, never both. With
  // `with_buckets` the value carries the histogram's non-empty slots too.
  std::optional<TimingValue> aggregate(const std::vector<double>& quantiles, bool with_buckets = false);

  // Whether no value was recorded since the last aggregate. REQUIRES: no recording thread
  // runs (the timers table held exclusively).
  bool quiet() const noexcept { return claims(claim_.load(std::memory_order_acquire)) == 0 && histogram_.empty(); }

  // A copy of the current histogram, parked values included (diagnostics and tests).
  HdrHistogram histogram() const;

 private:
  // The claim word: the round's generation in the upper 32 bits, the claims made in it in the
  // lower 32. Claim k < kParked owns parked_[k] for the round.
  static std::uint64_t generation(std::uint64_t claim) noexcept { return claim >> 32; }
  static std::uint32_t claims(std::uint64_t claim) noexcept { return static_cast<std::uint32_t>(claim); }

  // The last kPrepare cells of a round go the long way, each readying the fold a step
  // further (record_claimed).
  static constexpr std::uint32_t kPrepare = 4;
  static_assert(kPrepare <= kParked);

  // A cell holds slot + 1, so that 0 marks a cell not written yet.
  static constexpr std::size_t kLargestParked = UINT16_MAX - 1;

  // Folds the first `count` cells of the round the caller owns (waiting for claims not
  // written yet) and opens the next round, which gives the histogram up.
  void fold_and_open(std::uint64_t claim, std::uint32_t count) const;
  void fold(std::uint32_t count) const;
  // Closes the current round, waiting while another owner holds the histogram; returns the
  // claim word as it was before closing.
  std::uint64_t close_round() const;
  void record_owned(std::uint64_t nanos, std::uint64_t count = 1) const;
  // The rest of record once `claim` was taken for `slot`: the last kPrepare cells of a round,
  // or a round already full.
  void record_claimed(std::uint64_t claim, std::size_t slot) const;
  // Records `count` of `nanos` as the owner of a closed round, the parked cells folded first.
  void record_unparked(std::uint64_t nanos, std::uint64_t count) const;

  // Written by every recording thread; mutable because reading the histogram folds it.
  alignas(64) mutable std::atomic<std::uint64_t> claim_{0};
  const HdrHistogram::SlotMap slot_map_;  // the histogram's, in the claim line
  mutable std::array<std::atomic<std::uint16_t>, kParked> parked_{};

  mutable HdrHistogram histogram_;  // only by the owner of a full round
};

static_assert(sizeof(std::atomic<std::uint64_t>) + sizeof(HdrHistogram::SlotMap) +
                  Timer::kParked * sizeof(std::atomic<std::uint16_t>) <= 64);

}  // namespace velmard::aggregator::dataset
