// Exponential histograms from HDR slots: bucket indexes at the exact bounds, the scale lowered
// to the bucket limit, merges across scales, and the quantile error the scale allows.

#include <metrics_server/backends/exp_histogram.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace velmard::aggregator::backends {
namespace {

std::uint64_t total(const ExpHistogram& h) {
  std::uint64_t sum = h.zero_count();
  for (const auto& b : h.buckets()) sum += b.count;
  return sum;
}

TEST(ExpHistogram, IndexesFollowTheUpperInclusiveBounds) {
  struct Case {
    double value;
    int scale;
    std::int32_t index;
  };
  // Bucket i holds (base^i, base^(i+1)]: a power of two is the top of its bucket.
  const Case cases[] = {
      {1, 0, -1},   {2, 0, 0},     {3, 0, 1},       {4, 0, 1},          {4.000001, 0, 2},
      {1, 8, -1},   {2, 8, 255},   {2.0000001, 8, 256}, {1024, 3, 79},   {1025, 3, 80},
      {1, -2, -1},  {16, -2, 0},   {17, -2, 1},     {1e9, 8, 7653},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpHistogram::index_of(c.value, c.scale), c.index) << c.value << " at scale " << c.scale;
    const std::int32_t i = ExpHistogram::index_of(c.value, c.scale);
    EXPECT_LE(c.value, ExpHistogram::upper_bound(i, c.scale));
    EXPECT_GT(c.value, ExpHistogram::upper_bound(i - 1, c.scale));
  }
}

TEST(ExpHistogram, ZeroValuesGoToTheZeroBucketAndCountsAddUp) {
  ExpHistogram h(1000);
  const std::vector<TimingBucket> slots{{0, 3}, {1000, 2}, {1001, 1}, {5000, 4}};
  h.add(slots, 12345);
  EXPECT_EQ(h.zero_count(), 3u);
  EXPECT_EQ(h.count(), 10u);
  EXPECT_EQ(total(h), 10u);
  EXPECT_EQ(h.sum(), 12345);
  EXPECT_EQ(h.scale(), ExpHistogram::kMaxScale);
  // 1000 and 1001 share a bucket at scale 8 (0.27 % wide).
  ASSERT_EQ(h.buckets().size(), 2u);
  EXPECT_EQ(h.buckets()[0].count, 3u);
}

TEST(ExpHistogram, TheScaleDropsUntilTheBucketRangeFitsTheLimit) {
  for (const std::size_t limit : {2u, 10u, 160u, 4000u}) {
    ExpHistogram h(limit);
    std::vector<TimingBucket> slots;
    for (std::uint64_t v = 1000; v <= 100000000; v = v * 11 / 10) slots.push_back({v, 1});
    h.add(slots, 0);
    EXPECT_LE(h.span(), limit) << limit;
    EXPECT_EQ(total(h), slots.size());
    // One step finer would not fit (unless already at the finest scale).
    if (h.scale() < ExpHistogram::kMaxScale) {
      EXPECT_GT(ExpHistogram::index_of(1e8, h.scale() + 1) - ExpHistogram::index_of(1000, h.scale() + 1) + 1,
                static_cast<std::int32_t>(limit));
    }
    // Every value still lies within its bucket after the merges.
    for (const auto& slot : slots) {
      const auto i = ExpHistogram::index_of(static_cast<double>(slot.highest), h.scale());
      EXPECT_TRUE(std::any_of(h.buckets().begin(), h.buckets().end(), [&](const auto& b) { return b.index == i; }));
    }
  }
}

TEST(ExpHistogram, MergeBringsBothToTheCoarserScale) {
  ExpHistogram fine(1000), coarse(4);
  const std::vector<TimingBucket> a{{100, 1}, {200, 1}};
  const std::vector<TimingBucket> b{{100, 1}, {1000000, 1}};
  fine.add(a, 300);
  coarse.add(b, 1000100);
  ASSERT_LT(coarse.scale(), fine.scale());
  ExpHistogram merged = fine;
  merged.merge(coarse);
  EXPECT_EQ(merged.scale(), coarse.scale());
  EXPECT_EQ(merged.count(), 4u);
  EXPECT_EQ(total(merged), 4u);
  EXPECT_EQ(merged.sum(), 1000400);
  // The other way round gives the same buckets.
  ExpHistogram other = coarse;
  other.merge(fine);
  EXPECT_EQ(other.buckets(), merged.buckets());
  EXPECT_EQ(other.scale(), merged.scale());
}

TEST(ExpHistogram, RelativeWidthIsTheBaseLessOne) {
  EXPECT_NEAR(ExpHistogram::relative_width(8), 0.0027112, 1e-6);
  EXPECT_DOUBLE_EQ(ExpHistogram::relative_width(0), 1.0);
  EXPECT_DOUBLE_EQ(ExpHistogram::relative_width(-1), 3.0);
}

}  // namespace
}  // namespace velmard::aggregator::backends
