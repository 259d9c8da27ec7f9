#include <metrics_server/aggregator/dataset/timer.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <span>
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
// that interleave the same values; each time one value at a time, and in batches of varying
// length (record_all) while every other thread records one at a time. All aggregate to the
// figures of the plain histogram.
TEST(Timer, AggregatesEveryValueSetToTheHistogramsFigures) {
  const auto sets = velmard_test::value_sets();
  const auto& golden = velmard_test::golden_statistics();
  // Writer t takes values t, t + threads, ...; a batching writer hands over runs of 1 to 69,
  // every other value as its slot.
  const auto slot_map = Timer::slot_map_of(kShape);
  auto write = [&](Timer& timer, const std::vector<std::uint64_t>& values, unsigned t, unsigned threads, bool batches) {
    std::vector<std::uint16_t> slots;
    std::vector<velmard::aggregator::dataset::TimerValue> whole;
    std::size_t length = 1;
    for (std::size_t i = t; i < values.size(); i += threads) {
      if (!batches) {
        timer.record(values[i]);
        continue;
      }
      const std::size_t slot = slot_map.slot_of(values[i]);
      if (i % 2 == 0 && slot <= Timer::kLargestBatchedSlot) {
        slots.push_back(static_cast<std::uint16_t>(slot));
      } else {
        whole.push_back({values[i], 1});
      }
      if (slots.size() + whole.size() == length) {
        timer.record_all(slots, whole);
        slots.clear();
        whole.clear();
        length = length % 69 + 1;
      }
    }
    timer.record_all(slots, whole);
  };
  for (const bool batches : {false, true}) for (unsigned threads : {1u, 4u}) {
    Timer timer(kShape);
    for (std::size_t k = 0; k < sets.size(); ++k) {
      SCOPED_TRACE(std::string(golden[k].name) + " on " + std::to_string(threads) + " threads" +
                   (batches ? ", in batches" : ""));
      const auto& values = sets[k].values;
      std::vector<std::thread> writers;
      for (unsigned t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] { write(timer, values, t, threads, batches && t == 0); });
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

// Figures of `got` against a plain histogram that recorded the same values.
void expect_same_figures(const HdrHistogram& got, const HdrHistogram& want) {
  const std::vector<double> quantiles{0.0, 0.25, 0.5, 0.9, 0.99, 1.0};
  const auto a = got.summary(quantiles), b = want.summary(quantiles);
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.min, b.min);
  EXPECT_EQ(a.max, b.max);
  EXPECT_EQ(a.sum, b.sum);
  EXPECT_EQ(a.median, b.median);
  EXPECT_EQ(a.mean, b.mean);
  EXPECT_EQ(a.stdev, b.stdev);
  EXPECT_EQ(a.quantile_values, b.quantile_values);
}

// Every way into a timer (parked values at every position of a round, counted values, values
// too large for a cell) and every point at which the histogram is read give the figures of a
// plain histogram fed the same values.
TEST(Timer, EveryRecordingPathCountsLikeAPlainHistogram) {
  struct Record {
    std::uint64_t value, count;
  };
  struct Case {
    const char* name;
    std::uint8_t digits;
    std::vector<Record> records;
  };
  std::vector<Case> cases;
  {
    Case c{"one at a time over several rounds", 3, {}};
    for (std::uint64_t k = 0; k < 3 * Timer::kParked + 5; ++k) c.records.push_back({1000 + 37 * k, 1});
    cases.push_back(std::move(c));
  }
  {
    Case c{"counted values between parked ones", 3, {}};
    for (std::uint64_t k = 0; k < 4 * Timer::kParked; ++k) c.records.push_back({500 + 11 * k, k % 10 == 9 ? 7u : 1u});
    cases.push_back(std::move(c));
  }
  {
    // Five digits number slots beyond what a cell holds from about 2^26 on.
    Case c{"values too large to park among parked ones", 5, {}};
    for (std::uint64_t k = 0; k < 3 * Timer::kParked; ++k) {
      c.records.push_back({k % 5 == 4 ? (std::uint64_t{1} << 40) + k : 100 + k, 1});
    }
    cases.push_back(std::move(c));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HdrHistogram shape(1, 2, c.digits);
    HdrHistogram plain = HdrHistogram::with_parameters_of(shape);
    // A reading closes the round, so each length of the sequence gets a timer of its own:
    // the reading then comes after each position of a round in turn.
    for (std::size_t length = 1; length <= c.records.size(); ++length) {
      SCOPED_TRACE("read after " + std::to_string(length) + " records");
      ASSERT_TRUE(plain.record_n(c.records[length - 1].value, c.records[length - 1].count));
      Timer prefix(shape);
      for (std::size_t k = 0; k < length; ++k) prefix.record(c.records[k].value, c.records[k].count);
      expect_same_figures(prefix.histogram(), plain);
    }
    Timer timer(shape);
    for (const auto& r : c.records) timer.record(r.value, r.count);
    const auto aggregated = timer.aggregate({0.5});
    ASSERT_TRUE(aggregated);
    EXPECT_EQ(aggregated->count, plain.total_count());
    EXPECT_EQ(aggregated->sum, plain.sum_of_highest_equivalents());
    EXPECT_FALSE(timer.aggregate({0.5})) << "nothing left behind";
    // The same records as batches of every length, after a few parked values.
    for (std::size_t length = 1; length <= c.records.size(); length += 7) {
      SCOPED_TRACE("in batches of " + std::to_string(length));
      Timer batched(shape);
      std::vector<velmard::aggregator::dataset::TimerValue> values;
      for (const auto& r : c.records) values.push_back({r.value, r.count});
      const std::size_t parked = std::min<std::size_t>(values.size(), 3);
      for (std::size_t k = 0; k < parked; ++k) batched.record(values[k].nanos, values[k].count);
      for (std::size_t k = parked; k < values.size(); k += length) {
        batched.record_all(std::span(values).subspan(k, std::min(length, values.size() - k)));
      }
      expect_same_figures(batched.histogram(), plain);
    }
  }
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

namespace {

// The buckets are the histogram's non-empty slots in ascending order, with the slots' highest
// equivalent values; parked, sampled and unparked values all count; only asked for.
TEST(Timer, BucketsAreTheNonEmptySlotsInOrder) {
  Timer timer(kShape);
  const std::vector<std::uint64_t> values{5, 1, 5, 3'000, 0, 1'000'000, 3'001, 7'000'000'000'000};
  for (std::uint64_t v : values) timer.record(v);
  timer.record(40'000, 3);
  HdrHistogram plain(1, 2, 3);
  for (std::uint64_t v : values) (void)plain.record(v);
  (void)plain.record_n(40'000, 3);
  std::vector<velmard::aggregator::TimingBucket> want;
  plain.for_each_slot([&](std::uint64_t highest, std::uint64_t count) { want.push_back({highest, count}); });
  ASSERT_EQ(want.size(), 7u) << "3000 and 3001 share a slot";
  EXPECT_EQ(want[0].highest, 0u);
  EXPECT_EQ(want[2].highest, 5u);
  EXPECT_EQ(want[2].count, 2u);

  const auto aggregated = timer.aggregate({0.5}, true);
  ASSERT_TRUE(aggregated);
  const auto got = aggregated->buckets.view();
  ASSERT_EQ(std::vector(got.begin(), got.end()), want);
  std::uint64_t total = 0;
  for (const auto& bucket : got) total += bucket.count;
  EXPECT_EQ(total, aggregated->count);

  timer.record(5);
  const auto plain_aggregate = timer.aggregate({0.5});
  ASSERT_TRUE(plain_aggregate);
  EXPECT_TRUE(plain_aggregate->buckets.empty()) << "no buckets unless asked for";
  EXPECT_TRUE(timer.histogram().empty()) << "the buckets were of the aggregated values only";
}

// The claim rule of timer.h as a table, on one thread: each case is a sequence of steps, and
// after each the values still parked in the open round, whether the timer is quiet, and for an
// aggregate or a copy the count it shows (0: an aggregate that gives nothing).
TEST(Timer, ClaimRoundsParkFoldAndOpenAsTheRuleSays) {
  enum class Op { Record, Sampled, Batch, Aggregate, Copy };
  struct Step {
    Op op;
    std::uint64_t times;  // Record: values recorded; Sampled: the sample's count; Batch: its values
    std::uint32_t parked;
    bool quiet;
    std::uint64_t count;  // Aggregate, Copy
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  constexpr std::uint32_t K = Timer::kParked;
  const std::vector<Case> cases = {
      {"values short of a full round wait parked; a copy folds them and keeps them",
       {{Op::Record, 5, 5, false, 0}, {Op::Copy, 0, 0, false, 5}, {Op::Aggregate, 0, 0, true, 5}}},
      {"the thread that takes the last cell folds the round and opens the next",
       {{Op::Record, K - 1, K - 1, false, 0}, {Op::Record, 1, 0, false, 0}, {Op::Aggregate, 0, 0, true, K}}},
      {"the last cells of a round take the long way and still count",
       {{Op::Record, K - 4, K - 4, false, 0},
        {Op::Record, 2, K - 2, false, 0},
        {Op::Record, 1, K - 1, false, 0},
        {Op::Record, 1, 0, false, 0},
        {Op::Aggregate, 0, 0, true, K}}},
      {"a value past a full round claims a cell of the next one",
       {{Op::Record, K + 1, 1, false, 0}, {Op::Aggregate, 0, 0, true, K + 1}}},
      {"a sampled value closes the round on purpose and folds what was parked first",
       {{Op::Record, 3, 3, false, 0}, {Op::Sampled, 10, 0, false, 0}, {Op::Aggregate, 0, 0, true, 13}}},
      {"an aggregate takes every value once",
       {{Op::Record, 4, 4, false, 0}, {Op::Aggregate, 0, 0, true, 4}, {Op::Aggregate, 0, 0, true, 0}}},
      {"a batch closes the round once, folds what was parked and counts every value of it",
       {{Op::Record, 3, 3, false, 0}, {Op::Batch, 2 * K + 5, 0, false, 0}, {Op::Record, 2, 2, false, 0},
        {Op::Aggregate, 0, 0, true, 2 * K + 10}}},
      {"a batch of one value parks it like a single value",
       {{Op::Batch, 1, 1, false, 0}, {Op::Batch, 0, 1, false, 0}, {Op::Aggregate, 0, 0, true, 1}}},
      {"rounds keep opening after many folds",
       {{Op::Record, 10 * K + 3, 3, false, 0}, {Op::Aggregate, 0, 0, true, 10 * K + 3}, {Op::Record, 1, 1, false, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Timer timer(kShape);
    EXPECT_TRUE(timer.quiet());
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      SCOPED_TRACE("step " + std::to_string(k));
      const Step& step = c.steps[k];
      switch (step.op) {
        case Op::Record:
          for (std::uint64_t i = 0; i < step.times; ++i) timer.record(1000 + i);
          break;
        case Op::Sampled:
          timer.record(1000, step.times);
          break;
        case Op::Batch: {  // the odd values as slots, the even ones whole
          std::vector<std::uint16_t> slots;
          std::vector<velmard::aggregator::dataset::TimerValue> whole;
          for (std::uint64_t i = 0; i < step.times; ++i) {
            if (i % 2 == 1) {
              slots.push_back(static_cast<std::uint16_t>(Timer::slot_map_of(kShape).slot_of(1000 + i)));
            } else {
              whole.push_back({1000 + i, 1});
            }
          }
          timer.record_all(slots, whole);
          break;
        }
        case Op::Aggregate: {
          const auto value = timer.aggregate({0.5});
          EXPECT_EQ(value ? value->count : 0u, step.count);
          break;
        }
        case Op::Copy:
          EXPECT_EQ(timer.histogram().total_count(), step.count);
          break;
      }
      EXPECT_EQ(timer.parked(), step.parked);
      EXPECT_EQ(timer.quiet(), step.quiet);
    }
  }
}

}  // namespace
