#include "timer.h"

#include <algorithm>
#include <limits>
#include <span>
#include <thread>

namespace velmard::aggregator::dataset {
namespace {

// Spins briefly, then yields: what is waited for is a few stores or one fold away, unless
// the thread doing it was preempted.
template <class Done>
void wait_until(Done&& done) noexcept {
  for (unsigned spins = 0; !done(); ++spins) {
    if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace

class Timer::OpenOnExit {
 public:
  OpenOnExit(std::atomic<std::uint64_t>& claim_word, std::uint64_t claim) noexcept
      : claim_word_(claim_word), next_(next_round_opened(claim)) {}
  OpenOnExit(const OpenOnExit&) = delete;
  OpenOnExit& operator=(const OpenOnExit&) = delete;
  // Release: whoever claims a cell of the next round sees it cleared.
  ~OpenOnExit() { claim_word_.store(next_, std::memory_order_release); }

 private:
  std::atomic<std::uint64_t>& claim_word_;
  std::uint64_t next_;
};

class Timer::SlotBatch {
 public:
  explicit SlotBatch(HdrHistogram& histogram) noexcept : histogram_(histogram) {}
  SlotBatch(const SlotBatch&) = delete;
  SlotBatch& operator=(const SlotBatch&) = delete;

  void add(std::uint16_t slot) {
    slots_[size_++] = slot;
    if (size_ == slots_.size()) count();
  }
  // Counts what is gathered in the histogram.
  void count() {
    histogram_.record_slots(std::span(slots_.data(), size_));
    size_ = 0;
  }

 private:
  HdrHistogram& histogram_;
  std::array<std::uint16_t, kBatchSlots> slots_;
  std::size_t size_ = 0;
};

void Timer::wait_for_next_round(std::uint64_t claim) const noexcept {
  wait_until([&] { return round(claim_.load(std::memory_order_acquire)) != round(claim); });
}

void Timer::record_claimed(std::uint64_t claim, std::size_t slot) const {
  for (;;) {
    if (owns_cell(claim)) {
      const std::uint32_t position = claims(claim);
      parked_[position].store(cell_of(slot), std::memory_order_release);
      // The fold waits for three fetches in a row: the histogram's own fields, the directory
      // entries of the round's slots, their counts. The values before it bring the first two
      // closer, one step each, so that each finds the line the step before asked for, and with
      // the directory the count the last fold added to (a timer's values tend to fall where
      // the last ones did: reading it needs no directory entry). Once
      // per round rather than per value: the histogram's lines would otherwise crowd out the
      // claim lines of other timers.
      if (position + kPrepare == kParked) {
        histogram_.prefetch_fields();
      } else if (position + 2 == kParked) {
        histogram_.prefetch_last_counted();
        for (std::uint32_t k = 0; k <= position; ++k) {
          const std::uint16_t cell = parked_[k].load(std::memory_order_relaxed);
          if (cell != kEmptyCell) histogram_.prefetch_slot(slot_in(cell));
        }
      } else if (position + 1 == kParked) {
        fold_and_open(claim, kParked);
      }
      return;
    }
    // The round is full and its owner folds it: claim again in the next one.
    wait_for_next_round(claim);
    claim = claim_.fetch_add(1, std::memory_order_acq_rel);
  }
}

void Timer::record_unparked(std::uint64_t nanos, std::uint64_t count) const {
  const std::uint64_t claim = close_round();
  OpenOnExit open(claim_, claim);
  fold(claims(claim));
  record_owned(nanos, count);
}

std::uint64_t Timer::close_round() const {
  for (;;) {
    // Adding kParked leaves no cell to claim, so no one else can fill this round.
    const std::uint64_t claim = claim_.fetch_add(kParked, std::memory_order_acq_rel);
    if (owns_cell(claim)) return claim;  // this thread made the round full
    wait_for_next_round(claim);
  }
}

void Timer::take_parked(std::uint32_t count, SlotBatch& batch) const {
  for (std::uint32_t k = 0; k < count; ++k) {
    std::uint16_t cell = kEmptyCell;
    wait_until([&] { return (cell = parked_[k].load(std::memory_order_acquire)) != kEmptyCell; });
    parked_[k].store(kEmptyCell, std::memory_order_relaxed);
    batch.add(slot_in(cell));
  }
}

void Timer::fold(std::uint32_t count) const {
  SlotBatch batch(histogram_);
  take_parked(count, batch);
  batch.count();
}

void Timer::record_all(std::span<const std::uint16_t> slots, std::span<const TimerValue> values) {
  if (slots.size() + values.size() <= 1) {
    if (!slots.empty()) park(slots.front());
    if (!values.empty()) record(values.front().nanos, values.front().count);
    return;
  }
  const std::uint64_t claim = close_round();
  OpenOnExit open(claim_, claim);
  SlotBatch batch(histogram_);
  take_parked(claims(claim), batch);
  for (const std::uint16_t slot : slots) batch.add(slot);
  for (const TimerValue& value : values) {
    const std::size_t slot = slot_map_.slot_of(value.nanos);
    if (value.count == 1 && slot <= kLargestParked) {
      batch.add(static_cast<std::uint16_t>(slot));
    } else {
      record_owned(value.nanos, value.count);
    }
  }
  batch.count();
}

void Timer::fold_and_open(std::uint64_t claim, std::uint32_t count) const {
  OpenOnExit open(claim_, claim);
  fold(count);
}

void Timer::record_owned(std::uint64_t nanos, std::uint64_t count) const {
  if (!histogram_.record_n(nanos, count)) {
    (void)histogram_.record_n(histogram_.highest_trackable(), count);
  }
}

std::vector<TimingBucket> slots_of(const HdrHistogram& histogram, const SlotPlan& plan) {
  std::vector<TimingBucket> buckets;
  if (!plan.keep) return buckets;
  if (plan.merge_at.empty()) {
    histogram.for_each_slot([&](std::uint64_t highest, std::uint64_t count) { buckets.push_back({highest, count}); });
    return buckets;
  }
  // Slots come in ascending order: the range of each is found by walking the bounds once.
  const auto& bounds = plan.merge_at;
  std::size_t range = 0;
  std::size_t last_range = bounds.size() + 1;  // none yet
  histogram.for_each_slot([&](std::uint64_t highest, std::uint64_t count) {
    const std::uint64_t lowest = histogram.lowest_equivalent(highest);
    while (range < bounds.size() && bounds[range] < lowest) ++range;
    if (range == last_range) {
      auto& merged = buckets.back().count;
      merged = count > std::numeric_limits<std::uint64_t>::max() - merged ? std::numeric_limits<std::uint64_t>::max()
                                                                           : merged + count;
      return;
    }
    buckets.push_back({highest, count});
    last_range = range;
  });
  return buckets;
}

TimingValue timing_of(const HdrHistogram& histogram, const std::vector<double>& quantiles, const SlotPlan& slots) {
  HdrHistogram::Summary summary = histogram.summary(quantiles);
  TimingValue value;
  value.mean = summary.mean;
  value.std = summary.stdev;
  value.max = summary.max;
  value.min = summary.min;
  value.sum = summary.sum;
  value.count = summary.count;
  value.median = summary.median;
  value.quantiles.reserve(quantiles.size());
  for (std::size_t k = 0; k < quantiles.size(); ++k) value.quantiles.push_back({quantiles[k], summary.quantile_values[k]});
  value.buckets = TimingBuckets(slots_of(histogram, slots));
  return value;
}

std::optional<TimingValue> Timer::aggregate(const std::vector<double>& quantiles, const SlotPlan& slots) {
  const std::uint64_t claim = close_round();
  OpenOnExit open(claim_, claim);
  fold(claims(claim));
  if (histogram_.empty()) return std::nullopt;
  TimingValue value = timing_of(histogram_, quantiles, slots);
  histogram_.reset();
  return value;
}

HdrHistogram Timer::histogram() const {
  const std::uint64_t claim = close_round();
  OpenOnExit open(claim_, claim);
  fold(claims(claim));
  return histogram_;
}

}  // namespace velmard::aggregator::dataset
