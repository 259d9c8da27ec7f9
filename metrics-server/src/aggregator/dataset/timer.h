#pragma once
// Timer: the distribution of one timer name's values (nanoseconds) since the last aggregation.
//
// Lives in the data set's timers table. Any number of dispatching threads record at once
// (under the table's shared lock); the aggregation thread aggregates or copies it with no
// table lock held, and removes it under the exclusive lock once it stayed idle. A value first
// goes into one of the kParked cells that share a cache line with the claim word: one atomic
// add and one store in one line, as cheap as a counter's update. A cell holds the value's
// histogram slot + 1 (0: not written yet), which is all the figures read, so that two bytes
// hold it. Folding the cells into the histogram touches its scattered slots in batches.
//
// The claim rule, said once here and applied through the helpers below:
//  - The claim word holds a round number and the claims made in that round. While the round
//    is open (claims < kParked), the thread whose fetch_add returned claim k owns cell k for
//    this round and writes its slot there.
//  - Exactly one thread makes a round full and so owns the histogram and the cells: the one
//    that took the last cell (it folds all kParked), or one that closed the round on purpose
//    by adding kParked (close_round: aggregate, histogram, a value too large for a cell, a
//    sampled value, a batch of values; it folds the cells claimed before it, waiting for their
//    writes).
//  - Only the owner writes the word other than by fetch_add: once done it opens the next
//    round (next round, no claims) with a release store, after clearing the cells. A thread
//    that finds the round full waits for the round number to change and claims again.
// Why it is safe: fetch_add gives each claim to one thread, so a cell has one writer per round
// and a round one owner; the owner alone reads the cells and touches the histogram, and its
// release store orders the cleared cells before any claim of the next round. A value counts
// in the fold of the round whose cell it took: an aggregate sees it or the next one does.
//
// A batch of one name's values (record_all, from a receive thread that held them back) takes
// the histogram once for all of them: one claim instead of one per value, and their slots
// counted together like a fold's.
//
// Hot paths: record, record_all (no lock; no allocation unless a fold grows the histogram).

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <metrics_server/aggregator/dataset/hdr_histogram.h>
#include <metrics_server/aggregator/snapshot.h>

namespace velmard::aggregator::dataset {

// One timer value and how many times it counts (a sampled timing counts more than once).
struct TimerValue {
  std::uint64_t nanos = 0;
  std::uint64_t count = 1;
};

// Which of a timer's histogram slots its aggregated value carries (TimingValue::buckets):
// none; every non-empty slot; or, with `merge_at` (ascending bounds), one bucket per range of
// values between consecutive bounds (and one beyond the last) that holds any, counting its
// slots and carrying the highest value of its lowest slot. A reader that counts slots toward
// the first bound their lowest value does not exceed, at these bounds or at any subset of
// them, counts the same either way, from a few buckets instead of up to 41,000 slots.
struct SlotPlan {
  bool keep = false;
  std::vector<std::uint64_t> merge_at;  // empty: every slot
};

// The slots of `histogram` that `plan` keeps, as a timer's aggregated value carries them.
std::vector<TimingBucket> slots_of(const HdrHistogram& histogram, const SlotPlan& plan);
// The statistics of `histogram` as a snapshot carries them (quantile values in the order of
// `quantiles`), with the slots `plan` keeps. REQUIRES: not empty.
TimingValue timing_of(const HdrHistogram& histogram, const std::vector<double>& quantiles, const SlotPlan& plan);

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
    park(slot);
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

  // How every timer made from histograms of `reference`'s parameters numbers the slots of
  // values, and the largest slot a batch may carry as a slot (record_all): a receive thread
  // that holds values back keeps two bytes a value instead of sixteen.
  static HdrHistogram::SlotMap slot_map_of(const HdrHistogram& reference) noexcept { return reference.slot_map(); }
  static constexpr std::size_t kLargestBatchedSlot = UINT16_MAX - 1;

  // Records one value of each of `slots` (numbered as slot_map_of numbers them, each at most
  // kLargestBatchedSlot) and every one of `values` as record would, as the owner of one closed
  // round: one claim for the batch. A batch of one goes the way of record.
  void record_all(std::span<const std::uint16_t> slots, std::span<const TimerValue> values);
  void record_all(std::span<const TimerValue> values) { record_all({}, values); }

  // The statistics since the last aggregation (quantile values in the order of `quantiles`,
  // median, mean, std, min, max, count, sum of slot highest values), then clears the
  // histogram, keeping its grown range. Nothing when no value was recorded. A value recorded
  // while it runs counts towards this aggregation or the next one, never both. The value
  // carries the histogram's slots as `slots` asks (none by default).
  std::optional<TimingValue> aggregate(const std::vector<double>& quantiles, const SlotPlan& slots);
  std::optional<TimingValue> aggregate(const std::vector<double>& quantiles, bool with_buckets = false) {
    return aggregate(quantiles, SlotPlan{with_buckets, {}});
  }

  // Whether no value was recorded since the last aggregate. REQUIRES: no recording thread
  // runs (the timers table held exclusively).
  bool quiet() const noexcept { return claims(claim_.load(std::memory_order_acquire)) == 0 && histogram_.empty(); }

  // A copy of the current histogram, parked values included (diagnostics and tests).
  HdrHistogram histogram() const;

  // How many values wait in the parked cells of the current round (tests). REQUIRES: no
  // recording thread runs.
  std::uint32_t parked() const noexcept { return std::min(claims(claim_.load(std::memory_order_acquire)), kParked); }

 private:
  // The claim word: the round in the upper 32 bits, the claims made in it in the lower 32.
  static constexpr int kRoundShift = 32;
  static std::uint64_t round(std::uint64_t claim) noexcept { return claim >> kRoundShift; }
  static std::uint32_t claims(std::uint64_t claim) noexcept { return static_cast<std::uint32_t>(claim); }
  // Whether `claim` (a fetch_add's result) owns a cell: the round was open.
  static bool owns_cell(std::uint64_t claim) noexcept { return claims(claim) < kParked; }
  // The word that opens the round after `claim`'s: the next round, no claims yet.
  static std::uint64_t next_round_opened(std::uint64_t claim) noexcept { return (round(claim) + 1) << kRoundShift; }
  // Waits until the owner of `claim`'s full round opened the next one.
  void wait_for_next_round(std::uint64_t claim) const noexcept;
  // Opens the next round when the owner of a full one is done, however it leaves.
  class OpenOnExit;

  // One value of `slot` (at most kLargestParked) into the cell its claim gives. Inline up to
  // the claim of a cell that is not one of the last kPrepare of its round.
  void park(std::size_t slot) {
    const std::uint64_t claim = claim_.fetch_add(1, std::memory_order_acq_rel);
    const std::uint32_t position = claims(claim);
    if (position + kPrepare < kParked) {  // an open round's cell, not one of the last kPrepare
      parked_[position].store(cell_of(slot), std::memory_order_release);
      return;
    }
    record_claimed(claim, slot);
  }

  // The last kPrepare cells of a round go the long way, each readying the fold a step
  // further (record_claimed).
  static constexpr std::uint32_t kPrepare = 4;
  static_assert(kPrepare <= kParked);

  // A cell holds slot + 1, so that kEmptyCell marks a cell not written yet.
  static constexpr std::size_t kLargestParked = kLargestBatchedSlot;
  static constexpr std::uint16_t kEmptyCell = 0;
  static std::uint16_t cell_of(std::size_t slot) noexcept { return static_cast<std::uint16_t>(slot + 1); }
  static std::uint16_t slot_in(std::uint16_t cell) noexcept { return static_cast<std::uint16_t>(cell - 1); }

  // Slots on their way into the histogram, counted kBatchSlots at a time (record_slots looks
  // every slot of a batch up before it counts any).
  class SlotBatch;
  static constexpr std::size_t kBatchSlots = 64;
  static_assert(kParked <= kBatchSlots);

  // Folds the first `count` cells of the round the caller owns (waiting for claims not
  // written yet) and opens the next round, which gives the histogram up.
  void fold_and_open(std::uint64_t claim, std::uint32_t count) const;
  void fold(std::uint32_t count) const;
  // Takes the slots of the first `count` cells into `batch` and clears the cells, waiting for
  // claims not written yet. REQUIRES: the caller owns the round.
  void take_parked(std::uint32_t count, SlotBatch& batch) const;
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
