/*
 * Spreads values over power-of-two buckets cut into equally wide sub-buckets, and derives its
 * statistics from the slots' counts rather than from the values themselves. Recording first makes
 * sure through cover() that the slot exists, then updates the counts, the total and the extremes.
 * used_begin() and used_end() turn those extremes into the bounds of later walks, so an extreme
 * left behind would hide counts from the figures. Growth only appends buckets, which keeps
 * existing indexes valid.
 */
#include "hdr_histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace velmard::aggregator::dataset {
namespace {
constexpr std::uint64_t kMaxValue = std::numeric_limits<std::uint64_t>::max();

std::uint64_t pow10(std::uint8_t exponent) noexcept {
  std::uint64_t result = 1;
  for (std::uint8_t i = 0; i < exponent; ++i) result *= 10;
  return result;
}
}  // namespace

// Out-of-range arguments are adjusted, not rejected: digits are capped at 5, a lowest value of 0
// becomes 1, and the highest is raised to at least twice the lowest. With lowest 1 and 3 digits,
// 2000 values must be told apart, which rounds up to 2048 sub-buckets with a half of 1024, and
// leading_zero_count_base_ becomes 64 - 0 - 10 - 1 = 53.
HdrHistogram::HdrHistogram(std::uint64_t lowest_discernible, std::uint64_t highest_trackable,
                           std::uint8_t significant_digits, bool auto_resize)
    : significant_digits_(std::min<std::uint8_t>(significant_digits, 5)),
      auto_resize_(auto_resize),
      counts_(0),
      lowest_discernible_(std::max<std::uint64_t>(lowest_discernible, 1)),
      initial_highest_(std::max(highest_trackable, 2 * lowest_discernible_)) {
  // Rounds down to a power of two: a lowest discernible value of 10 gives magnitude 3, so the
  // finest slots are 8 wide.
  unit_magnitude_ = static_cast<std::uint32_t>(std::bit_width(lowest_discernible_) - 1);
  unit_magnitude_mask_ = (std::uint64_t{1} << unit_magnitude_) - 1;
  // The smallest power of two that can tell apart 2 * 10^digits values in one bucket.
  const std::uint64_t single_unit_resolution = 2 * pow10(significant_digits_);
  sub_bucket_count_magnitude_ = static_cast<std::uint32_t>(std::bit_width(single_unit_resolution - 1));
  sub_bucket_half_count_magnitude_ = std::max<std::uint32_t>(sub_bucket_count_magnitude_, 1) - 1;
  sub_bucket_count_ = std::uint64_t{1} << (sub_bucket_half_count_magnitude_ + 1);
  sub_bucket_half_count_ = sub_bucket_count_ / 2;
  sub_bucket_mask_ = (sub_bucket_count_ - 1) << unit_magnitude_;
  leading_zero_count_base_ = 64 - unit_magnitude_ - sub_bucket_half_count_magnitude_ - 1;

  // The limit reported at first is the requested one, though the slots may reach further: for
  // 3600000 with lowest 1 and 3 digits, twelve buckets hold values up to 4194303, and cover() goes
  // by the slots.
  highest_trackable_ = initial_highest_;
  bucket_count_ = buckets_to_cover(initial_highest_);
  counts_.grow(slots_for(bucket_count_));
}

HdrHistogram HdrHistogram::with_parameters_of(const HdrHistogram& other) {
  return HdrHistogram(other.lowest_discernible_, other.initial_highest_, other.significant_digits_,
                      other.auto_resize_);
}

// Inverse of index_for(), giving the lowest value of the slot. With a half of 1024 and unit 1,
// index 3000 splits into bucket 2 and remainder 952; that becomes sub-bucket 1976 of bucket 1, so
// the value is 1976 << 1 = 3952.
std::uint64_t HdrHistogram::value_for(std::size_t index) const noexcept {
  std::uint64_t bucket = index >> sub_bucket_half_count_magnitude_;
  std::uint64_t sub_bucket = (index & (sub_bucket_half_count_ - 1)) + sub_bucket_half_count_;
  if (bucket == 0) {
    sub_bucket -= sub_bucket_half_count_;
  } else {
    bucket -= 1;
  }
  return sub_bucket << (bucket + unit_magnitude_);
}

std::uint32_t HdrHistogram::buckets_to_cover(std::uint64_t value) const noexcept {
  std::uint64_t smallest_untrackable = sub_bucket_count_ << unit_magnitude_;
  std::uint32_t buckets = 1;
  while (smallest_untrackable <= value) {
    // Another doubling would overflow 64 bits, so one last bucket is counted for everything up to
    // the maximum.
    if (smallest_untrackable > kMaxValue / 2) return buckets + 1;
    smallest_untrackable <<= 1;
    ++buckets;
  }
  return buckets;
}

std::size_t HdrHistogram::slots_for(std::uint32_t buckets) const noexcept {
  return static_cast<std::size_t>(std::uint64_t{buckets + 1} << sub_bucket_half_count_magnitude_);
}

bool HdrHistogram::grow_to(std::uint64_t value) {
  const std::uint32_t buckets = buckets_to_cover(value);
  if (buckets <= bucket_count_) return false;
  bucket_count_ = buckets;
  counts_.grow(slots_for(buckets));
  // The limit becomes the end of the last slot, often above the value asked for: with a half of
  // 1024 and unit 1, growing for 5000000 gives thirteen buckets and a limit of 8388607.
  highest_trackable_ = highest_equivalent(value_for(counts_.size() - 1));
  return true;
}

bool HdrHistogram::cover(std::uint64_t value) {
  if (index_for(value) < counts_.size()) return true;
  return auto_resize_ && grow_to(value) && index_for(value) < counts_.size();
}

bool HdrHistogram::record_n(std::uint64_t value, std::uint64_t count) {
  if (!cover(value)) return false;
  counts_.add(index_for(value), count);
  total_count_ += count;
  max_value_ = std::max(max_value_, value | unit_magnitude_mask_);
  // Values within the lowest unit share slot 0 with 0 itself. They are left out here because min()
  // and used_begin() detect them by the count of slot 0.
  if (value > unit_magnitude_mask_) {
    min_non_zero_value_ = std::min(min_non_zero_value_, value & ~unit_magnitude_mask_);
  }
  return true;
}

void HdrHistogram::record_slots(std::span<const std::uint16_t> slots) {
  if (slots.empty()) return;
  std::size_t largest = 0, smallest_non_zero = SIZE_MAX;
  for (const std::size_t slot : slots) {
    largest = std::max(largest, slot);
    if (slot != 0) smallest_non_zero = std::min(smallest_non_zero, slot);
  }
  // Indexes rise with values, so covering the largest slot covers the whole batch, and any growth
  // is finished before the counts are touched.
  if (!cover(value_for(largest))) {
    // Some slot lies beyond the range: the careful path, one value at a time.
    for (const std::size_t slot : slots) {
      if (!record(value_for(slot))) (void)record(highest_trackable_);
    }
    return;
  }
  counts_.add_one_each(slots);
  total_count_ += slots.size();
  // The extremes as any value of their slots would leave them: the figures read only slots.
  max_value_ = std::max(max_value_, highest_equivalent(value_for(largest)));
  if (smallest_non_zero != SIZE_MAX) min_non_zero_value_ = std::min(min_non_zero_value_, value_for(smallest_non_zero));
}

void HdrHistogram::reset() noexcept {
  counts_.clear();
  total_count_ = 0;
  max_value_ = 0;
  min_non_zero_value_ = kMaxValue;
}

std::size_t HdrHistogram::used_end() const noexcept {
  if (total_count_ == 0) return 0;
  return std::min(index_for(max_value_) + 1, counts_.size());
}

std::size_t HdrHistogram::used_begin() const noexcept {
  if (total_count_ == 0 || counts_.get(0) != 0) return 0;
  return std::min(index_for(min_non_zero_value_), counts_.size());
}

std::uint64_t HdrHistogram::min() const noexcept {
  if (total_count_ == 0 || counts_.get(0) != 0) return 0;
  return lowest_equivalent(min_non_zero_value_);
}

std::uint64_t HdrHistogram::max() const noexcept {
  return total_count_ == 0 ? 0 : highest_equivalent(max_value_);
}

double HdrHistogram::mean() const noexcept {
  if (total_count_ == 0) return 0.0;
  double total = 0.0;
  counts_.walk_nonzero(used_begin(), used_end(), [&](std::size_t i, std::uint64_t count) {
    total += static_cast<double>(median_equivalent(value_for(i))) * static_cast<double>(count);
    return true;
  });
  return total / static_cast<double>(total_count_);
}

double HdrHistogram::stdev() const noexcept {
  if (total_count_ == 0) return 0.0;
  const double average = mean();
  return std::sqrt(squared_deviations(used_begin(), used_end(), average) / static_cast<double>(total_count_));
}

// Rewrites q in place because quantile_value() later compares it with exactly 0.0. With 10 values,
// q = 0.25 gives ceil(2.5) = 3, and q = 0 gives 0, raised to 1 so that the walk stops at a slot
// that holds something.
std::uint64_t HdrHistogram::quantile_target(double& q) const noexcept {
  if (!(q > 0.0)) q = 0.0;  // negative and NaN read as the lowest quantile
  q = std::min(q, 1.0);
  const double wanted = std::ceil(q * static_cast<double>(total_count_));
  // A large total can round up when converted to double; returning the integer total avoids a cast
  // that could exceed 64 bits.
  const std::uint64_t target =
      wanted >= static_cast<double>(total_count_) ? total_count_ : static_cast<std::uint64_t>(wanted);
  return std::max<std::uint64_t>(target, 1);
}

std::uint64_t HdrHistogram::value_at_quantile(double q) const noexcept {
  if (total_count_ == 0) return 0;
  const std::uint64_t target = quantile_target(q);
  std::uint64_t running = 0;
  std::uint64_t value = max();
  counts_.walk_nonzero(used_begin(), used_end(), [&](std::size_t i, std::uint64_t count) {
    // With counts 3, 5 and 2 and q = 0.5 the target is 5: the running count goes 3, then 8, so the
    // second slot answers and returning false ends the walk.
    running += count;
    if (running < target) return true;
    value = quantile_value(i, q);
    return false;
  });
  return value;
}

HdrHistogram::Summary HdrHistogram::summary(const std::vector<double>& quantiles) const {
  Summary out;
  out.quantile_values.assign(quantiles.size(), 0);
  out.count = total_count_;
  if (total_count_ == 0) return out;
  out.min = min();
  out.max = max();

  // Quantiles (the median last) in order of their target counts, answered in one walk.
  struct Wanted {
    std::uint64_t target;
    double q;
    // Points into the Summary being filled, so quantile_values must not be resized once the
    // pointers are taken.
    std::uint64_t* value;
  };
  std::vector<Wanted> wanted;
  wanted.reserve(quantiles.size() + 1);
  for (std::size_t k = 0; k < quantiles.size(); ++k) {
    double q = quantiles[k];
    const std::uint64_t target = quantile_target(q);
    wanted.push_back({target, q, &out.quantile_values[k]});
  }
  double half = 0.5;
  const std::uint64_t median_target = quantile_target(half);
  wanted.push_back({median_target, half, &out.median});
  // With rising targets one cursor is enough for the walk, while the pointers keep the results in
  // the caller's order.
  std::stable_sort(wanted.begin(), wanted.end(), [](const Wanted& a, const Wanted& b) { return a.target < b.target; });

  const std::size_t begin = used_begin(), end = used_end();
  std::size_t next = 0;
  std::uint64_t running = 0;
  double weighted = 0.0;
  counts_.walk_nonzero(begin, end, [&](std::size_t i, std::uint64_t count) {
    running += count;
    const std::uint64_t value = value_for(i);
    weighted += static_cast<double>(median_equivalent(value)) * static_cast<double>(count);
    out.sum += highest_equivalent(value) * count;  // wraps by design
    // One slot can satisfy several targets: if the running count jumps from 3 to 8, targets 4, 5
    // and 8 are all answered here.
    for (; next < wanted.size() && running >= wanted[next].target; ++next) {
      *wanted[next].value = quantile_value(i, wanted[next].q);
    }
    return true;
  });
  out.mean = weighted / static_cast<double>(total_count_);
  out.stdev = std::sqrt(squared_deviations(begin, end, out.mean) / static_cast<double>(total_count_));
  return out;
}

std::uint64_t HdrHistogram::sum_of_highest_equivalents() const noexcept {
  std::uint64_t sum = 0;
  counts_.walk_nonzero(used_begin(), used_end(), [&](std::size_t i, std::uint64_t count) {
    sum += highest_equivalent(value_for(i)) * count;  // wraps by design
    return true;
  });
  return sum;
}

// The mean passed in has to come from the same slots and median values; the callers divide the
// result by the total.
double HdrHistogram::squared_deviations(std::size_t begin, std::size_t end, double mean) const noexcept {
  double deviations = 0.0;
  counts_.walk_nonzero(begin, end, [&](std::size_t i, std::uint64_t count) {
    const double deviation = static_cast<double>(median_equivalent(value_for(i))) - mean;
    deviations += deviation * deviation * static_cast<double>(count);
    return true;
  });
  return deviations;
}

std::uint64_t HdrHistogram::count_at(std::uint64_t value) const noexcept {
  const std::size_t index = index_for(value);
  return index < counts_.size() ? counts_.get(index) : 0;
}

// Slots double in width with each bucket: with 2048 sub-buckets of unit 1, 5000 lies in bucket 2,
// so its slot is 4 wide and spans 5000 to 5003.
std::uint64_t HdrHistogram::size_of_equivalent_range(std::uint64_t value) const noexcept {
  const std::uint32_t bucket = bucket_index(value);
  const std::uint64_t sub_bucket = value >> (bucket + unit_magnitude_);
  const std::uint32_t adjusted = sub_bucket >= sub_bucket_count_ ? bucket + 1 : bucket;
  return std::uint64_t{1} << (unit_magnitude_ + adjusted);
}

std::uint64_t HdrHistogram::lowest_equivalent(std::uint64_t value) const noexcept {
  const std::uint32_t bucket = bucket_index(value);
  const std::uint64_t sub_bucket = value >> (bucket + unit_magnitude_);
  return sub_bucket << (bucket + unit_magnitude_);
}

std::uint64_t HdrHistogram::highest_equivalent(std::uint64_t value) const noexcept {
  // lowest + (size - 1) cannot overflow: the range of the top slot ends at 2^64 - 1.
  return lowest_equivalent(value) + (size_of_equivalent_range(value) - 1);
}

// For a slot of width 4 starting at 5000 this is 5002; for width 1 it is the value itself.
std::uint64_t HdrHistogram::median_equivalent(std::uint64_t value) const noexcept {
  return lowest_equivalent(value) + size_of_equivalent_range(value) / 2;
}

}  // namespace velmard::aggregator::dataset
