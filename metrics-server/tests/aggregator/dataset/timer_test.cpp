#include <velmard/aggregator/dataset/timer.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "timer_value_sets.h"

namespace {

using velmard::aggregator::dataset::HdrHistogram;
using velmard::aggregator::dataset::Timer;

const HdrHistogram kShape(1, 2, 3);

void expect_golden(const velmard::aggregator::TimingValue& got, const velmard_test::GoldenStatistics& want) {
  std::vector<std::uint64_t> values;
  for (std::size_t q = 0; q < got.quantiles.size(); ++q) {
    EXPECT_EQ(got.quantiles[q].quantile, velmard_test::kGoldenQuantiles[q]);
    values.push_back(got.quantiles[q].value);
  }
  velmard_test::expect_golden({got.count, got.min, got.max, got.sum, got.median, got.mean, got.std, values}, want);
}

// Values go through the parked cells and the folds from one thread, then from four threads
// that interleave the same values; both aggregate to the figures of the plain histogram.
TEST(Timer, AggregatesEveryValueSetToTheHistogramsFigures) {
  const auto sets = velmard_test::value_sets();
  const auto& golden = velmard_test::golden_statistics();
  for (unsigned threads : {1u, 4u}) {
    Timer timer(kShape);
    for (std::size_t k = 0; k < sets.size(); ++k) {
      SCOPED_TRACE(std::string(golden[k].name) + " on " + std::to_string(threads) + " threads");
      const auto& values = sets[k].values;
      std::vector<std::thread> writers;
      for (unsigned t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
          for (std::size_t i = t; i < values.size(); i += threads) timer.record(values[i]);
        });
      }
      for (auto& w : writers) w.join();
      const auto aggregated = timer.aggregate(velmard_test::kGoldenQuantiles);
      if (values.empty()) {
        EXPECT_FALSE(aggregated);
        continue;
      }
      ASSERT_TRUE(aggregated);
      expect_golden(*aggregated, golden[k]);
    }
  }
}

// Aggregations that run while threads record: every value lands in exactly one of them.
TEST(Timer, ValuesRecordedDuringAggregationCountOnce) {
  constexpr unsigned kThreads = 4;
  constexpr std::uint64_t kPerThread = 200'000;
  Timer timer(kShape);
  std::atomic<unsigned> running{kThreads};
  std::vector<std::thread> writers;
  for (unsigned t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < kPerThread; ++i) timer.record(t + 1);  // exact slots
      running.fetch_sub(1);
    });
  }
  std::uint64_t count = 0, sum = 0;
  auto take = [&] {
    if (auto value = timer.aggregate({0.5})) {
      count += value->count;
      sum += value->sum;
    }
  };
  while (running.load() != 0) take();
  for (auto& w : writers) w.join();
  take();
  EXPECT_EQ(count, kThreads * kPerThread);
  EXPECT_EQ(sum, kPerThread * (1 + 2 + 3 + 4));
  EXPECT_FALSE(timer.aggregate({0.5})) << "nothing left behind";
}

TEST(Timer, HistogramCopyShowsParkedValuesAndLeavesThem) {
  Timer timer(kShape);
  for (std::uint64_t v = 1; v <= Timer::kParked + 3; ++v) timer.record(v * 1000);  // one fold, three parked
  EXPECT_EQ(timer.histogram().total_count(), Timer::kParked + 3);
  EXPECT_EQ(timer.histogram().max(), kShape.highest_equivalent((Timer::kParked + 3) * 1000));
  const auto aggregated = timer.aggregate({1.0});
  ASSERT_TRUE(aggregated);
  EXPECT_EQ(aggregated->count, Timer::kParked + 3);
  EXPECT_EQ(timer.histogram().total_count(), 0u);
}

TEST(Timer, LargestValueKeepsItsSlot) {
  Timer timer(kShape);
  timer.record(UINT64_MAX);
  timer.record(0);
  const auto aggregated = timer.aggregate({1.0});
  ASSERT_TRUE(aggregated);
  EXPECT_EQ(aggregated->max, UINT64_MAX);
  EXPECT_EQ(aggregated->min, 0u);
  EXPECT_EQ(aggregated->quantiles[0].value, UINT64_MAX);
}

}  // namespace
