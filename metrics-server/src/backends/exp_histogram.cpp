/*
 * Builds and combines exponential-bucket histograms. Both ways in, add and merge, first bring
 * their input to the object's own scale as a list sorted by index, then hand it to insert_sorted
 * and end with fit_limit. That order matters: insert_sorted compares bare indexes, which mean the
 * same range only at equal scales. The scale only ever goes down, since counts already folded
 * together cannot be split again.
 */
#include "exp_histogram.h"

#include <algorithm>
#include <cmath>

namespace velmard::aggregator::backends {

std::int32_t ExpHistogram::index_of(double value, int scale) noexcept {
  // ceil(log2(value) * 2^scale) - 1, then corrected against the exact bounds, as the
  // logarithm may miss a boundary by one unit in the last place.
  auto index = static_cast<std::int32_t>(std::ceil(std::ldexp(std::log2(value), scale))) - 1;
  // At scale 0 the value 8 gives ceil(3) - 1 = 2, and bucket 2 is (4, 8], so neither correction
  // fires.
  if (value <= upper_bound(index - 1, scale)) --index;
  if (value > upper_bound(index, scale)) ++index;
  return index;
}

double ExpHistogram::upper_bound(std::int32_t index, int scale) noexcept {
  return std::exp2(std::ldexp(static_cast<double>(index) + 1, -scale));
}

double ExpHistogram::relative_width(int scale) noexcept { return std::exp2(std::ldexp(1.0, -scale)) - 1; }

void ExpHistogram::add(std::span<const TimingBucket> slots, std::uint64_t sum) {
  std::vector<Bucket> incoming;
  incoming.reserve(slots.size());
  for (const auto& slot : slots) {
    count_ += slot.count;
    if (slot.highest == 0) {
      zero_count_ += slot.count;
      continue;
    }
    const std::int32_t index = index_of(static_cast<double>(slot.highest), scale_);
    // Slots come in ascending order, so equal indexes are neighbours.
    if (!incoming.empty() && incoming.back().index == index) {
      incoming.back().count += slot.count;
    } else {
      incoming.push_back({index, slot.count});
    }
  }
  sum_ += static_cast<double>(sum);
  insert_sorted(std::move(incoming));
  fit_limit();
}

void ExpHistogram::merge(const ExpHistogram& other) {
  std::vector<Bucket> incoming = other.buckets_;
  int other_scale = other.scale_;
  // The coarser scale wins: own buckets at 8 and others at 6 means two downscale steps here, while
  // a finer `other` has its copy folded below.
  if (other_scale < scale_) downscale(scale_ - other_scale);
  for (; other_scale > scale_; --other_scale) {
    std::vector<Bucket> merged;
    for (const auto& b : incoming) {
      const std::int32_t index = b.index >> 1;
      if (!merged.empty() && merged.back().index == index) {
        merged.back().count += b.count;
      } else {
        merged.push_back({index, b.count});
      }
    }
    incoming = std::move(merged);
  }
  count_ += other.count_;
  zero_count_ += other.zero_count_;
  sum_ += other.sum_;
  insert_sorted(std::move(incoming));
  fit_limit();
}

void ExpHistogram::insert_sorted(std::vector<Bucket> incoming) {
  if (incoming.empty()) return;
  if (buckets_.empty()) {
    buckets_ = std::move(incoming);
    return;
  }
  std::vector<Bucket> merged;
  merged.reserve(buckets_.size() + incoming.size());
  auto a = buckets_.begin(), b = incoming.begin();
  while (a != buckets_.end() || b != incoming.end()) {
    // The end checks come before each dereference. {2:5, 4:1} with {4:3, 7:2} gives {2:5, 4:4,
    // 7:2}.
    if (b == incoming.end() || (a != buckets_.end() && a->index < b->index)) {
      merged.push_back(*a++);
    } else if (a == buckets_.end() || b->index < a->index) {
      merged.push_back(*b++);
    } else {
      merged.push_back({a->index, a->count + b->count});
      ++a;
      ++b;
    }
  }
  buckets_ = std::move(merged);
}

void ExpHistogram::downscale(int by) {
  for (; by > 0 && scale_ > kMinScale; --by) {
    std::size_t out = 0;
    // Folds in place: `out` never passes `i`, so no unread bucket is overwritten. Indexes 3, 4, 5
    // become 1, 2, 2, and the last two share one entry.
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      const std::int32_t index = buckets_[i].index >> 1;  // floor: (base^i, base^(i+1)] halves into i / 2
      if (out > 0 && buckets_[out - 1].index == index) {
        buckets_[out - 1].count += buckets_[i].count;
      } else {
        buckets_[out++] = {index, buckets_[i].count};
      }
    }
    buckets_.resize(out);
    --scale_;
  }
}

std::size_t ExpHistogram::span() const noexcept {
  return buckets_.empty() ? 0 : static_cast<std::size_t>(buckets_.back().index - buckets_.front().index) + 1;
}

// Indexes 0 to 299 under a limit of 160 take one step, to 0 to 149. Indexes -1 and 0 never fold
// together, as -1 >> 1 stays -1, so with a limit of 1 only the kMinScale check ends the loop.
void ExpHistogram::fit_limit() {
  while (span() > max_buckets_ && scale_ > kMinScale) downscale(1);
}

}  // namespace velmard::aggregator::backends
