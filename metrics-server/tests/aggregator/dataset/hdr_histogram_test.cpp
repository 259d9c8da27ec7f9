/*
 * Records known values in an HdrHistogram and compares its count, range, mean, deviation, sum,
 * quantiles and slot layout with figures worked out by hand or taken from a golden table. A value
 * is known afterwards only by its slot, so expectations are written in terms of the slot's lowest,
 * median and highest value. The parameterized cases and the golden sets check the single getters
 * and the combined summary against the same figures; the remaining tests cover count widths, range
 * growth, reset, refusal and recording by slot number. Each test builds its own histogram, so they
 * can run in any order.
 */
#include <metrics_server/aggregator/dataset/hdr_histogram.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "timer_value_sets.h"

namespace {

using velmard::aggregator::dataset::HdrHistogram;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The parameters every timer uses: values 0..2047 have slots of their own, 2048..4095 share
// slots of 2, 4096..8191 slots of 4, and so on.
HdrHistogram timer_histogram() { return HdrHistogram(1, 2, 3); }

// One case: the values to record and the figures expected back. Since values sharing a slot can't
// be told apart, these are figures of slots and may differ from those of the raw values.
struct Distribution {
  // Becomes the suffix of the generated test's name, so it must be unique in the suite and hold
  // only letters, digits and underscores.
  std::string name;
  std::vector<std::uint64_t> values;
  // The minimum is the lowest value of the first counted slot and the maximum the highest value of
  // the last one: a lone 5001 gives 5000 and 5003.
  std::uint64_t min, max;
  // Both are taken over slot medians, which is why four different values in one slot have a
  // deviation of 0.
  double mean, stdev;
  // Adds the highest value of the slot for each recorded value, so 1 and 5000 give 1 + 5003 =
  // 5004.
  std::uint64_t sum;
  // Quantile 0 expects the lowest value of its slot, other quantiles the highest. Quantiles above
  // 1 count as 1, as the 7.0 entry shows.
  std::vector<std::pair<double, std::uint64_t>> quantiles;
};

class Statistics : public testing::TestWithParam<Distribution> {};

TEST_P(Statistics, MatchHandComputedValues) {
  const Distribution& d = GetParam();
  HdrHistogram h = timer_histogram();
  for (std::uint64_t v : d.values) ASSERT_TRUE(h.record(v)) << v;

  EXPECT_EQ(h.total_count(), d.values.size());
  EXPECT_EQ(h.min(), d.min);
  EXPECT_EQ(h.max(), d.max);
  EXPECT_DOUBLE_EQ(h.mean(), d.mean);
  // The tolerance is relative for large deviations, yet the added 1 keeps it above zero when the
  // expected deviation is 0.
  EXPECT_NEAR(h.stdev(), d.stdev, 1e-9 * (1 + d.stdev));
  EXPECT_EQ(h.sum_of_highest_equivalents(), d.sum);
  for (auto [q, value] : d.quantiles) EXPECT_EQ(h.value_at_quantile(q), value) << "quantile " << q;

  // The summary gives the same figures in one go, quantiles in the order asked.
  std::vector<double> quantiles;
  // Asked in descending order, so a summary that walks the counts once must still put each answer
  // at the position of its question.
  for (auto it = d.quantiles.rbegin(); it != d.quantiles.rend(); ++it) quantiles.push_back(it->first);
  const HdrHistogram::Summary summary = h.summary(quantiles);
  EXPECT_EQ(summary.count, d.values.size());
  EXPECT_EQ(summary.min, d.min);
  EXPECT_EQ(summary.max, d.max);
  EXPECT_EQ(summary.sum, d.sum);
  EXPECT_EQ(summary.median, h.value_at_quantile(0.5));
  EXPECT_DOUBLE_EQ(summary.mean, d.mean);
  EXPECT_NEAR(summary.stdev, d.stdev, 1e-9 * (1 + d.stdev));
  ASSERT_EQ(summary.quantile_values.size(), quantiles.size());
  for (std::size_t k = 0; k < quantiles.size(); ++k) {
    // Undoes the reversal: with three quantiles, answer 0 belongs to entry 2 and answer 2 to entry
    // 0.
    EXPECT_EQ(summary.quantile_values[k], d.quantiles[d.quantiles.size() - 1 - k].second) << "quantile " << quantiles[k];
  }
}

INSTANTIATE_TEST_SUITE_P(
    HdrHistogram, Statistics,
    testing::Values(
        Distribution{"empty", {}, 0, 0, 0.0, 0.0, 0, {{0.0, 0}, {0.5, 0}, {1.0, 0}}},
        // 0 counts towards count and min; quantile 0.5 of two values is the first of them.
        Distribution{"zero_and_one", {0, 1}, 0, 1, 0.5, 0.5, 1, {{0.0, 0}, {0.5, 0}, {0.51, 1}, {1.0, 1}}},
        Distribution{"only_zero", {0, 0, 0}, 0, 0, 0.0, 0.0, 0, {{0.5, 0}, {1.0, 0}}},
        // Deviations 1.5, 0.5, 0.5, 1.5: variance (2.25 + 0.25) * 2 / 4 = 1.25.
        Distribution{"one_to_four", {1, 2, 3, 4}, 1, 4, 2.5, std::sqrt(1.25), 10,
                     {{0.0, 1}, {0.25, 1}, {0.5, 2}, {0.75, 3}, {0.9, 4}, {1.0, 4}, {7.0, 4}}},
        // 5000..5003 share one slot of 4: lowest 5000, median 5002, highest 5003.
        Distribution{"one_slot_beyond_initial_range", {5001}, 5000, 5003, 5002.0, 0.0, 5003,
                     {{0.0, 5000}, {0.5, 5003}, {1.0, 5003}}},
        Distribution{"whole_slot", {5000, 5001, 5002, 5003}, 5000, 5003, 5002.0, 0.0, 4 * 5003,
                     {{0.25, 5003}, {1.0, 5003}}},
        // Mean (1 + 5002) / 2; both medians lie 2500.5 from it.
        Distribution{"far_apart", {1, 5000}, 1, 5003, 2501.5, 2500.5, 1 + 5003,
                     {{0.0, 1}, {0.5, 1}, {0.500001, 5003}, {1.0, 5003}}},
        // 2048 and 2049 share a slot of 2 (median 2049), 2047 is exact.
        Distribution{"first_shared_slots", {2047, 2048, 2049}, 2047, 2049, (2047.0 + 2049 + 2049) / 3,
                     std::sqrt((std::pow(2047 - (2047.0 + 4098) / 3, 2) + 2 * std::pow(2049 - (2047.0 + 4098) / 3, 2)) / 3),
                     2047 + 2 * 2049, {{0.3, 2047}, {0.34, 2049}, {1.0, 2049}}}),
    [](const auto& p) { return p.param.name; });

// Every statistic, through the summary and through each single figure, equals what the
// dense 64-bit counts gave, also after a reset has returned the pages for reuse.
TEST(HdrHistogram, StatisticsOnValueSetsEqualTheDenseCounts) {
  const auto sets = velmard_test::value_sets();
  const auto& golden = velmard_test::golden_statistics();
  // Sets and golden figures are paired by position, so a length mismatch must stop the test before
  // anything is indexed.
  ASSERT_EQ(sets.size(), golden.size());
  HdrHistogram h = timer_histogram();
  // One histogram serves all sets, so later sets run on a range that earlier ones may have grown.
  // In the second pass even the first set does.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t k = 0; k < sets.size(); ++k) {
      const auto& want = golden[k];
      SCOPED_TRACE(std::string(want.name) + (pass == 0 ? "" : " after reset"));
      h.reset();
      for (std::uint64_t v : sets[k].values) ASSERT_TRUE(h.record(v)) << v;
      const HdrHistogram::Summary s = h.summary(velmard_test::kGoldenQuantiles);
      velmard_test::expect_golden({s.count, s.min, s.max, s.sum, s.median, s.mean, s.stdev, s.quantile_values}, want);

      // Comparing bits instead of a tolerance also catches a change in the order of floating-point
      // operations that alters only the last digit.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(h.mean()), want.mean_bits);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(h.stdev()), want.stdev_bits);
      EXPECT_EQ(h.sum_of_highest_equivalents(), want.sum);
      EXPECT_EQ(h.min(), want.min);
      EXPECT_EQ(h.max(), want.max);
      for (std::size_t q = 0; q < velmard_test::kGoldenQuantiles.size(); ++q) {
        EXPECT_EQ(h.value_at_quantile(velmard_test::kGoldenQuantiles[q]), want.quantile_values[q]) << q;
      }
    }
  }
}

// Counts past 8, 16 and 32 bits move their page to wider counts without disturbing the
// slots beside them.
TEST(HdrHistogram, CountsGrowPastEveryWidth) {
  HdrHistogram h = timer_histogram();
  ASSERT_TRUE(h.record_n(64, 7));  // same page as 65, other slot
  std::uint64_t expected = 0;
  // The running totals are 200, 300, 70'300, 8'590'004'892 and 8'590'004'897. The second, third
  // and fourth outgrow 8, 16 and 32 bits; the last adds to a count that is already wide.
  for (std::uint64_t n : {std::uint64_t{200}, std::uint64_t{100}, std::uint64_t{70'000},
                          std::uint64_t{1} << 33, std::uint64_t{5}}) {
    ASSERT_TRUE(h.record_n(65, n));
    expected += n;
    EXPECT_EQ(h.count_at(65), expected);
    EXPECT_EQ(h.count_at(64), 7u);
    EXPECT_EQ(h.count_at(66), 0u);
  }
  EXPECT_EQ(h.total_count(), expected + 7);
  EXPECT_EQ(h.value_at_quantile(0.0), 64u);
  // Only 7 of the more than 8 billion counts lie at 64, so a count cut to a narrower width could
  // move this quantile.
  EXPECT_EQ(h.value_at_quantile(0.5), 65u);
  EXPECT_EQ(h.summary({1.0}).quantile_values, std::vector<std::uint64_t>{65});
}

TEST(HdrHistogram, EquivalentValueRanges) {
  const HdrHistogram h = timer_histogram();
  struct Case {
    std::uint64_t value, lowest, highest, median, size;
  };
  // For 1'000'000, eleven bits of precision leave slots of 512: 1953 * 512 = 999'936 is the
  // lowest, adding 511 gives the highest and adding 256 the median. For the largest value,
  // computing the end of the slot as lowest plus size would wrap to 0, so the case guards that
  // edge.
  for (const Case& c : {Case{0, 0, 0, 0, 1}, Case{1, 1, 1, 1, 1}, Case{2047, 2047, 2047, 2047, 1},
                        Case{2048, 2048, 2049, 2049, 2}, Case{2049, 2048, 2049, 2049, 2},
                        Case{4097, 4096, 4099, 4098, 4}, Case{1'000'000, 999'936, 1'000'447, 1'000'192, 512},
                        Case{kMax, kMax - ((std::uint64_t{1} << 53) - 1), kMax, kMax - ((std::uint64_t{1} << 52) - 1),
                             std::uint64_t{1} << 53}}) {
    EXPECT_EQ(h.lowest_equivalent(c.value), c.lowest) << c.value;
    EXPECT_EQ(h.highest_equivalent(c.value), c.highest) << c.value;
    EXPECT_EQ(h.median_equivalent(c.value), c.median) << c.value;
    EXPECT_EQ(h.size_of_equivalent_range(c.value), c.size) << c.value;
  }
  EXPECT_TRUE(h.equivalent(2048, 2049));
  // Adjacent values can still fall in different slots: 2050 starts the next pair.
  EXPECT_FALSE(h.equivalent(2049, 2050));
}

TEST(HdrHistogram, RangeGrowsWithRecordedValuesAndSurvivesReset) {
  HdrHistogram h = timer_histogram();
  EXPECT_EQ(h.highest_trackable(), 2u);
  EXPECT_EQ(h.slot_count(), 2048u);  // bucket 0 plus half a bucket, as the layout needs

  ASSERT_TRUE(h.record(2047));
  EXPECT_EQ(h.slot_count(), 2048u) << "2047 fits the initial slots";

  // Two doublings, from 2048 past 4096 to 8192, each add 1024 slots, hence 4096 slots and a top of
  // 8191.
  ASSERT_TRUE(h.record(5000));
  EXPECT_EQ(h.slot_count(), 4096u);
  EXPECT_EQ(h.highest_trackable(), 8191u);

  ASSERT_TRUE(h.record(kMax));
  EXPECT_EQ(h.max(), kMax);
  EXPECT_EQ(h.highest_trackable(), kMax);
  EXPECT_EQ(h.value_at_quantile(1.0), kMax);
  EXPECT_EQ(h.count_at(kMax), 1u);

  const std::size_t grown = h.slot_count();
  h.reset();
  EXPECT_EQ(h.total_count(), 0u);
  EXPECT_EQ(h.min(), 0u);
  EXPECT_EQ(h.max(), 0u);
  EXPECT_EQ(h.count_at(5000), 0u);
  // Reset empties the counts but keeps the grown range.
  EXPECT_EQ(h.slot_count(), grown);

  ASSERT_TRUE(h.record(7));
  EXPECT_EQ(h.min(), 7u) << "the minimum starts afresh";
  EXPECT_EQ(h.max(), 7u) << "the maximum starts afresh";
  EXPECT_EQ(h.value_at_quantile(0.5), 7u);
}

TEST(HdrHistogram, CountsAndNewHistogramsFromParameters) {
  HdrHistogram h = timer_histogram();
  ASSERT_TRUE(h.record_n(3, 5));
  ASSERT_TRUE(h.record(9));
  // Recorded to push the range beyond its configured start, so that the check on the new histogram
  // can tell the two apart.
  ASSERT_TRUE(h.record(100'000));
  EXPECT_EQ(h.total_count(), 7u);
  EXPECT_EQ(h.count_at(3), 5u);
  // The seven values in order are five 3s, 9 and 100'000, so 5/7 must land on the fifth. Rounding
  // that nudged the rank past 5 would return 9.
  EXPECT_EQ(h.value_at_quantile(5.0 / 7), 3u);
  EXPECT_EQ(h.value_at_quantile(6.0 / 7), 9u);

  const HdrHistogram fresh = HdrHistogram::with_parameters_of(h);
  EXPECT_EQ(fresh.total_count(), 0u);
  EXPECT_EQ(fresh.highest_trackable(), 2u) << "created with the configured range, not the grown one";
  EXPECT_EQ(fresh.slot_count(), 2048u);
  EXPECT_EQ(fresh.significant_digits(), 3);
  EXPECT_EQ(fresh.lowest_discernible(), 1u);
}

TEST(HdrHistogram, WithoutAutoResizeValuesBeyondTheSlotsAreRefused) {
  HdrHistogram h(1, 2, 3, /*auto_resize=*/false);
  EXPECT_TRUE(h.record(2047));
  // A refused value must leave no trace, so the count and maximum below still describe 2047 alone.
  EXPECT_FALSE(h.record(2048));
  EXPECT_EQ(h.total_count(), 1u);
  EXPECT_EQ(h.max(), 2047u);
}

TEST(HdrHistogram, CoarserUnitKeepsSmallValuesInSlotZero) {
  // Lowest discernible 1000 gives units of 512: values below 512 are indistinguishable from 0.
  HdrHistogram h(1000, 1'000'000, 2);
  ASSERT_TRUE(h.record(5000));
  // 5000 lies in unit 9, which starts at 9 * 512 = 4608.
  EXPECT_EQ(h.min(), 4608u);
  ASSERT_TRUE(h.record(511));
  EXPECT_EQ(h.min(), 0u);
  EXPECT_EQ(h.total_count(), 2u);
  // 5500 lies in unit 10, from 5120 to 5631.
  EXPECT_EQ(h.lowest_equivalent(5500), 5120u);
  EXPECT_EQ(h.size_of_equivalent_range(5500), 512u);
}

// A timer parks slots instead of values: recording the slots its slot map gives must leave
// every figure, the counts and the grown range as recording the values did, for coarser
// units and other precisions too, and clamp where the values were clamped.
TEST(HdrHistogram, RecordingSlotsEqualsRecordingTheirValues) {
  struct Shape {
    const char* name;
    HdrHistogram histogram;
  };
  // The closing 2048 and 0 repeat earlier values after the largest one, so slots counted before
  // the range grew must still be found and added to.
  const std::vector<std::uint64_t> values = {0,       1,          511,     512,      2047,    2048,    4097,
                                             99'999,  1'000'000,  123'457, 7,        1u << 30, 5'000'000'000,
                                             kMax / 3, kMax - 1,  kMax,    2048,     0};
  for (Shape shape : {Shape{"timers", timer_histogram()}, Shape{"units of 512", HdrHistogram(1000, 1'000'000, 2)},
                      Shape{"no digits", HdrHistogram(1, 2, 0)}, Shape{"fixed range", HdrHistogram(1, 100'000, 3, false)}}) {
    SCOPED_TRACE(shape.name);
    HdrHistogram by_value = shape.histogram, by_slot = shape.histogram;
    // Taken before anything is recorded, yet it must number values far beyond the initial range
    // just as the grown histogram does.
    const HdrHistogram::SlotMap map = shape.histogram.slot_map();
    std::vector<std::uint16_t> slots;
    for (std::uint64_t v : values) {
      // The fixed range refuses the largest values; recording its highest trackable value instead
      // reproduces the clamping expected of the slot map.
      if (!by_value.record(v)) {
        ASSERT_TRUE(by_value.record(by_value.highest_trackable()));
      }
      // Slots travel as 16-bit numbers, so the cast below loses nothing. With three digits, the
      // full range needs 2048 + 53 * 1024 = 56'320 slots, which fits.
      ASSERT_LE(map.slot_of(v), UINT16_MAX) << v;
      slots.push_back(static_cast<std::uint16_t>(map.slot_of(v)));
    }
    by_slot.record_slots(std::span(slots.data(), 5));  // two folds, as a timer's rounds would
    // For the timer shape the first five values stay within the initial 2048 slots, so this second
    // call has to grow the range from slot numbers alone.
    by_slot.record_slots(std::span(slots).subspan(5));
    EXPECT_EQ(by_slot.slot_count(), by_value.slot_count());
    EXPECT_EQ(by_slot.highest_trackable(), by_value.highest_trackable());
    const std::vector<double> quantiles = {0.0, 0.25, 0.5, 0.9, 0.999, 1.0};
    const HdrHistogram::Summary a = by_value.summary(quantiles), b = by_slot.summary(quantiles);
    EXPECT_EQ(b.count, a.count);
    EXPECT_EQ(b.min, a.min);
    EXPECT_EQ(b.max, a.max);
    EXPECT_EQ(b.sum, a.sum);
    EXPECT_EQ(b.median, a.median);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(b.mean), std::bit_cast<std::uint64_t>(a.mean));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(b.stdev), std::bit_cast<std::uint64_t>(a.stdev));
    EXPECT_EQ(b.quantile_values, a.quantile_values);
    for (std::uint64_t v : values) EXPECT_EQ(by_slot.count_at(v), by_value.count_at(v)) << v;
  }
}

}  // namespace
