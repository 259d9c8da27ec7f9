#pragma once
// HdrHistogram: a High Dynamic Range histogram of unsigned 64-bit values with unsigned 64-bit
// counts, following the published HdrHistogram layout and statistics.
//
// Values are kept to a fixed number of significant decimal digits: every value falls into a
// slot whose equivalent values (lowest..highest) are indistinguishable to the histogram. With
// automatic resizing the trackable range grows to cover every value recorded. The counts live
// in PagedCounts, so memory follows the slots actually used, not the range. A plain value:
// not thread-safe, copy and move freely. Hot path: record (no allocation unless the range
// grows or a page of counts is created or widened).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <metrics_server/aggregator/dataset/paged_counts.h>

namespace velmard::aggregator::dataset {

class HdrHistogram {
 public:
  // REQUIRES: lowest_discernible >= 1, highest_trackable >= 2 * lowest_discernible,
  // 0 <= significant_digits <= 5.
  HdrHistogram(std::uint64_t lowest_discernible, std::uint64_t highest_trackable,
               std::uint8_t significant_digits, bool auto_resize = true);

  // An empty histogram with the parameters `other` was created with (its initial range).
  static HdrHistogram with_parameters_of(const HdrHistogram& other);

  // Adds `count` occurrences of `value`. Returns false (and records nothing) when the value
  // lies beyond the trackable range and the range cannot grow to cover it.
  bool record(std::uint64_t value) { return record_n(value, 1); }
  bool record_n(std::uint64_t value, std::uint64_t count);

  // How values map to slots, in two bytes: enough to find a value's slot without touching
  // the histogram. Every slot's values are indistinguishable to the figures, so recording a
  // slot (record_slots) counts as recording any of its values.
  struct SlotMap {
    std::uint8_t unit_magnitude = 0;
    std::uint8_t sub_bucket_half_count_magnitude = 0;

    std::size_t slot_of(std::uint64_t value) const noexcept {
      const std::uint32_t unit = unit_magnitude, half = sub_bucket_half_count_magnitude;
      const std::uint64_t sub_bucket_mask = ((std::uint64_t{2} << half) - 1) << unit;
      const std::uint32_t bucket = 63 - unit - half - static_cast<std::uint32_t>(std::countl_zero(value | sub_bucket_mask));
      const std::uint64_t sub_bucket = value >> (bucket + unit);
      return static_cast<std::size_t>((std::uint64_t{bucket + 1} << half) + sub_bucket - (std::uint64_t{1} << half));
    }
  };
  SlotMap slot_map() const noexcept {
    return {static_cast<std::uint8_t>(unit_magnitude_), static_cast<std::uint8_t>(sub_bucket_half_count_magnitude_)};
  }

  // Records each of `slots` (numbered as slot_map() numbers them) once, as if a value of that
  // slot were recorded; a slot beyond the trackable range that cannot grow as the highest
  // trackable value. Every slot's count is looked up before any is counted, so that their
  // cache misses overlap. Hot path of the timers' folds.
  void record_slots(std::span<const std::uint16_t> slots);

  // Brings the memory that recording into `slot` will touch closer. May run in any thread
  // while the owner records: it reads only PagedCounts::prefetch_entry's address.
  void prefetch_slot(std::size_t slot) const noexcept { counts_.prefetch_entry(slot); }
  // Brings the count the last batch of slots added to closer (PagedCounts::prefetch_last_counted).
  void prefetch_last_counted() const noexcept { counts_.prefetch_last_counted(); }
  // Brings this object's own fields closer (not the counts). Any thread, any time: it reads
  // nothing.
  void prefetch_fields() const noexcept {
    const auto* first = reinterpret_cast<const char*>(this);
    for (std::size_t offset = 0; offset < sizeof(*this); offset += 64) __builtin_prefetch(first + offset, 0);
  }

  // Clears every count, the total and the recorded extremes; the grown range is kept.
  void reset() noexcept;

  std::uint64_t total_count() const noexcept { return total_count_; }
  bool empty() const noexcept { return total_count_ == 0; }
  // 0 if a 0 was recorded (or nothing at all), otherwise the lowest equivalent value of the
  // smallest value recorded.
  std::uint64_t min() const noexcept;
  // The highest equivalent value of the largest value recorded (0 when empty).
  std::uint64_t max() const noexcept;
  // Over slots: median equivalent value weighted by count, divided by the total (0 when empty).
  double mean() const noexcept;
  // Population standard deviation of the slots' median equivalent values (0 when empty).
  double stdev() const noexcept;
  // q is capped at 1.0; the first slot whose running count reaches ceil(q * total) (at
  // least 1) gives its lowest equivalent value when q is 0, else its highest (0 when empty).
  std::uint64_t value_at_quantile(double q) const noexcept;
  // Calls f(highest equivalent value, count) for every slot whose count is not 0, in
  // ascending order of value.
  template <class F>
  void for_each_slot(F&& f) const {
    counts_.walk_nonzero(used_begin(), used_end(), [&](std::size_t i, std::uint64_t count) {
      f(highest_equivalent(value_for(i)), count);
      return true;
    });
  }
  // Sum over slots of highest equivalent value times count, modulo 2^64.
  std::uint64_t sum_of_highest_equivalents() const noexcept;
  // How many recorded values are equivalent to `value`.
  std::uint64_t count_at(std::uint64_t value) const noexcept;

  // Everything above in two walks over the recorded slots instead of one walk per figure.
  struct Summary {
    std::uint64_t count = 0, min = 0, max = 0, sum = 0, median = 0;
    double mean = 0, stdev = 0;
    std::vector<std::uint64_t> quantile_values;  // one per requested quantile, in order
  };
  Summary summary(const std::vector<double>& quantiles) const;

  std::uint64_t lowest_equivalent(std::uint64_t value) const noexcept;
  std::uint64_t highest_equivalent(std::uint64_t value) const noexcept;
  std::uint64_t median_equivalent(std::uint64_t value) const noexcept;
  std::uint64_t size_of_equivalent_range(std::uint64_t value) const noexcept;
  // Whether two values fall into the same slot.
  bool equivalent(std::uint64_t a, std::uint64_t b) const noexcept {
    return lowest_equivalent(a) == lowest_equivalent(b);
  }

  std::uint64_t lowest_discernible() const noexcept { return lowest_discernible_; }
  std::uint64_t highest_trackable() const noexcept { return highest_trackable_; }
  std::uint8_t significant_digits() const noexcept { return significant_digits_; }
  bool auto_resize() const noexcept { return auto_resize_; }
  // Number of slots currently allocated (grows with the range).
  std::size_t slot_count() const noexcept { return counts_.size(); }
  // Heap bytes held for the counts.
  std::size_t allocated_bytes() const noexcept { return counts_.allocated_bytes(); }

 private:
  std::size_t index_for(std::uint64_t value) const noexcept {
    const std::uint32_t bucket = bucket_index(value);
    const std::uint64_t sub_bucket = value >> (bucket + unit_magnitude_);
    // Bucket 0 uses all its sub-buckets; every later bucket only its upper half.
    const std::uint64_t bucket_base = std::uint64_t{bucket + 1} << sub_bucket_half_count_magnitude_;
    return static_cast<std::size_t>(bucket_base + sub_bucket - sub_bucket_half_count_);
  }
  std::uint64_t value_for(std::size_t index) const noexcept;
  std::uint32_t bucket_index(std::uint64_t value) const noexcept {
    return leading_zero_count_base_ - static_cast<std::uint32_t>(std::countl_zero(value | sub_bucket_mask_));
  }
  std::uint32_t buckets_to_cover(std::uint64_t value) const noexcept;
  std::size_t slots_for(std::uint32_t buckets) const noexcept;
  bool grow_to(std::uint64_t value);
  // Whether `value` has a slot, after growing the range if that is allowed.
  bool cover(std::uint64_t value);
  // The slots that may hold values: from the lowest recorded to one past the highest.
  std::size_t used_begin() const noexcept;
  std::size_t used_end() const noexcept;
  // Sum over the used slots in [begin, end) of count * (median equivalent - mean)^2.
  double squared_deviations(std::size_t begin, std::size_t end, double mean) const noexcept;
  // ceil(q * total) capped to [1, total], with q read as in value_at_quantile.
  std::uint64_t quantile_target(double& q) const noexcept;
  std::uint64_t quantile_value(std::size_t index, double q) const noexcept {
    const std::uint64_t value = value_for(index);
    return q == 0.0 ? lowest_equivalent(value) : highest_equivalent(value);
  }

  // Constant after construction, and all prefetch reads: a line of its own, so that the
  // folds' writes elsewhere never take it away from the threads that prefetch.
  alignas(64) std::uint64_t sub_bucket_count_;
  std::uint64_t sub_bucket_half_count_;
  std::uint64_t sub_bucket_mask_;
  std::uint64_t unit_magnitude_mask_;
  std::uint32_t unit_magnitude_;
  std::uint32_t sub_bucket_count_magnitude_;
  std::uint32_t sub_bucket_half_count_magnitude_;
  std::uint32_t leading_zero_count_base_;
  std::uint8_t significant_digits_;
  bool auto_resize_;

  // Grows with the range; written only when the range grows or a page is created or widened.
  alignas(64) PagedCounts counts_;
  std::uint64_t highest_trackable_;
  std::uint32_t bucket_count_;
  // Constant after construction.
  std::uint64_t lowest_discernible_;
  std::uint64_t initial_highest_;

  // Cleared by reset().
  std::uint64_t total_count_ = 0;
  std::uint64_t max_value_ = 0;                  // largest recorded, low unit bits set
  std::uint64_t min_non_zero_value_ = UINT64_MAX;  // smallest non-zero recorded
};

}  // namespace velmard::aggregator::dataset
