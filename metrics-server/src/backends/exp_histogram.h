#pragma once
// ExpHistogram: a timer's values in base-2 exponential buckets, the form that Prometheus
// native histograms and OTLP exponential histograms share, built from the HDR histogram's
// slots of a snapshot.
//
// Buckets follow the OTLP convention: at scale s the base is 2^(2^-s) and bucket i holds the
// values in (base^i, base^(i+1)]; a Prometheus schema s bucket has index i + 1. Zero values
// go to the zero bucket. The scale starts at kMaxScale, whose buckets (0.27 % wide) are
// about as fine as a 3-digit HDR histogram, and is lowered (two buckets merged into one each
// step) until the buckets from the lowest populated one to the highest number at most
// `max_buckets`: OTLP sends that whole range, empty buckets included. A plain value,
// confined to its owner.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <metrics_server/aggregator/snapshot.h>

namespace velmard::aggregator::backends {

class ExpHistogram {
 public:
  static constexpr int kMaxScale = 8;   // the finest schema Prometheus takes
  static constexpr int kMinScale = -4;  // the coarsest

  struct Bucket {
    std::int32_t index = 0;
    std::uint64_t count = 0;
    friend bool operator==(const Bucket&, const Bucket&) = default;
  };

  // REQUIRES: max_buckets >= 1.
  explicit ExpHistogram(std::size_t max_buckets) : max_buckets_(max_buckets) {}

  // Adds a snapshot's slots: each slot's values are counted in the bucket of its highest
  // value (HDR's own reading of a slot), then the scale is lowered as far as the bucket
  // limit asks. Also adds `sum` to the running sum.
  void add(std::span<const TimingBucket> slots, std::uint64_t sum);
  // Adds another histogram's buckets (of any scale) and sum.
  void merge(const ExpHistogram& other);

  int scale() const noexcept { return scale_; }
  std::uint64_t zero_count() const noexcept { return zero_count_; }
  std::uint64_t count() const noexcept { return count_; }
  double sum() const noexcept { return sum_; }
  // Populated buckets by ascending index, none of them empty.
  const std::vector<Bucket>& buckets() const noexcept { return buckets_; }
  bool empty() const noexcept { return count_ == 0; }
  // Buckets from the lowest populated to the highest, empty ones included.
  std::size_t span() const noexcept;

  // The index of `value` (> 0) at `scale`.
  static std::int32_t index_of(double value, int scale) noexcept;
  // The upper bound of bucket `index` at `scale`: base^(index + 1).
  static double upper_bound(std::int32_t index, int scale) noexcept;
  // The largest ratio between a value and the bound a quantile estimate may give for it
  // within one bucket: base - 1 (0.0027 at scale 8).
  static double relative_width(int scale) noexcept;

 private:
  void insert_sorted(std::vector<Bucket> incoming);
  void downscale(int by);
  void fit_limit();

  std::size_t max_buckets_;
  int scale_ = kMaxScale;
  std::uint64_t zero_count_ = 0;
  std::uint64_t count_ = 0;
  double sum_ = 0;
  std::vector<Bucket> buckets_;
};

}  // namespace velmard::aggregator::backends
