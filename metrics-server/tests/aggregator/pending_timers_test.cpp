#include <metrics_server/aggregator/pending_timers.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <metrics/names_holder.h>

#include <metrics_server/aggregator/aggregator.h>
#include <metrics_server/aggregator/pending_metrics.h>

namespace velmard::aggregator {
namespace {

using namespace std::chrono_literals;
using dataset::HdrHistogram;

class PendingTimersTest : public testing::Test {
 protected:
  explicit PendingTimersTest(Bounds bounds = {})
      : aggregator_(std::make_shared<Aggregator>(std::vector<std::uint16_t>{50, 99}, 300s, clock_, bounds)),
        direct_(std::make_shared<Aggregator>(std::vector<std::uint16_t>{50, 99}, 300s, clock_, bounds)) {}

  // One value through the pending timers, and the same value straight into `direct_`.
  void add(const std::string& name, std::uint64_t nanos, std::uint64_t count = 1) {
    const auto interned = names_.intern_tagged(name);
    pending_.add(interned.name, interned.timer_place, nanos, count);
    direct_->record_timing(interned.name, nanos, count);
  }
  static std::optional<HdrHistogram::Summary> summary(Aggregator& aggregator, const std::string& name) {
    const auto histogram = aggregator.dataset().timer_histogram(name);
    if (!histogram) return std::nullopt;
    return histogram->summary({0.5, 0.99});
  }
  void expect_as_recorded_directly(const std::string& name) {
    SCOPED_TRACE(name);
    const auto held = summary(*aggregator_, name), direct = summary(*direct_, name);
    ASSERT_EQ(held.has_value(), direct.has_value());
    if (!held) return;
    EXPECT_EQ(held->count, direct->count);
    EXPECT_EQ(held->min, direct->min);
    EXPECT_EQ(held->max, direct->max);
    EXPECT_EQ(held->sum, direct->sum);
    EXPECT_EQ(held->median, direct->median);
    EXPECT_EQ(held->quantile_values, direct->quantile_values);
  }

  // The bound counts of the held-back values, expected equal to those of `direct_`.
  BoundCounts expect_bound_counts_as_recorded_directly() {
    const BoundCounts held = aggregator_->bound_counts(), direct = direct_->bound_counts();
    EXPECT_EQ(held.long_names, direct.long_names);
    EXPECT_EQ(held.new_names, direct.new_names);
    EXPECT_EQ(held.clamped_timers, direct.clamped_timers);
    return held;
  }

  std::shared_ptr<metrics::ManualClock> clock_ =
      std::make_shared<metrics::ManualClock>(metrics::Clock::WallTime{}, metrics::Clock::MonotonicTime{} + 1s);
  std::shared_ptr<Aggregator> aggregator_;
  std::shared_ptr<Aggregator> direct_;
  metrics::MetricNamesHolder names_;
  PendingTimers pending_{aggregator_, clock_};
};

TEST_F(PendingTimersTest, ValuesReachTheirTimersAtTheFlushAsIfRecordedOneByOne) {
  const std::vector<std::string> names = {"t0", "t1", "t2", "t3", "t4", "t5", "t6"};
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i < 3000; ++i) {
    add(names[i % names.size()], random() % 10'000'000);
    if (i % 500 == 0) add("sampled", 1'000'000, 10);
  }
  // Held as slots or whole, side by side in one name: the ends of the range, the bound and
  // beyond it, sampled values.
  const std::uint64_t bound = Bounds{}.max_timer_value;
  for (const std::uint64_t nanos : {std::uint64_t{0}, std::uint64_t{1}, bound - 1, bound, bound + 1, UINT64_MAX}) {
    add("edges", nanos);
    add("edges", nanos, 3);
  }
  EXPECT_FALSE(summary(*aggregator_, "t0")) << "nothing before the flush";
  pending_.flush();
  for (const auto& name : names) expect_as_recorded_directly(name);
  expect_as_recorded_directly("sampled");
  expect_as_recorded_directly("edges");
  EXPECT_EQ(aggregator_->bound_counts().clamped_timers, direct_->bound_counts().clamped_timers);

  add("t0", 5);  // a name of an earlier round starts afresh
  pending_.flush();
  pending_.flush();
  expect_as_recorded_directly("t0");
}

TEST_F(PendingTimersTest, FlushedOnceTheOldestWaitedLongEnoughOrAtTheValueBound) {
  EXPECT_FALSE(pending_.due()) << "nothing pending";
  clock_->advance(1h);
  add("a", 1);
  clock_->advance(PendingTimers::kFlushAge - 1ms);
  EXPECT_FALSE(pending_.due()) << "the age counts from the first pending value";
  clock_->advance(1ms);
  EXPECT_TRUE(pending_.due());
  pending_.flush();
  EXPECT_FALSE(pending_.due());

  for (std::size_t i = 1; i < PendingTimers::kFlushValues; ++i) add("b", 1);
  EXPECT_FALSE(summary(*aggregator_, "b"));
  add("b", 1);
  ASSERT_TRUE(summary(*aggregator_, "b")) << "the bound on pending values flushes at once";
  EXPECT_EQ(summary(*aggregator_, "b")->count, PendingTimers::kFlushValues);
}

class ManyNamesPendingTimersTest : public PendingTimersTest {
 protected:
  static Bounds roomy() {
    Bounds bounds;
    bounds.max_timer_names = 2 * PendingTimers::kFlushValues;
    return bounds;
  }
  ManyNamesPendingTimersTest() : PendingTimersTest(roomy()) {}
};

// As many names as a round holds values, each with a value of its own: every one keeps its
// own, the last as the first.
TEST_F(ManyNamesPendingTimersTest, EveryNameOfAFullRoundKeepsItsValue) {
  auto nth = [](std::size_t i) { return std::to_string(i).append(".n"); };
  for (std::size_t i = 0; i < PendingTimers::kFlushValues; ++i) add(nth(i), 1000 * i);
  for (const std::size_t i : {std::size_t{0}, std::size_t{1}, PendingTimers::kFlushValues - 1}) {
    SCOPED_TRACE(i);
    const auto held = summary(*aggregator_, nth(i));
    ASSERT_TRUE(held) << "flushed at the bound";
    EXPECT_EQ(held->count, 1u);
    EXPECT_EQ(held->max, summary(*direct_, nth(i))->max);
  }
}

TEST_F(PendingTimersTest, PendingMetricsFlushTimersWithTheReceivedCount) {
  {
    PendingMetrics pending(aggregator_, clock_);
    const auto interned = names_.intern_tagged("both");  // a counter and a timer of one name
    pending.add_counter(interned, 3);
    pending.add_timer(interned, 1000);
    pending.count_received(2);
    pending.flush_if_due();
    EXPECT_EQ(aggregator_->metrics_received(), 0u) << "not due yet";
  }
  EXPECT_EQ(aggregator_->dataset().counter_value("both"), 3u);
  ASSERT_TRUE(summary(*aggregator_, "both"));
  EXPECT_EQ(summary(*aggregator_, "both")->count, 1u);
  EXPECT_EQ(aggregator_->metrics_received(), 2u);
}

class BoundedPendingTimersTest : public PendingTimersTest {
 protected:
  static Bounds tight() {
    Bounds bounds;
    bounds.max_name_length = 8;
    bounds.max_timer_names = 1;
    bounds.max_timer_value = 1000;
    return bounds;
  }
  BoundedPendingTimersTest() : PendingTimersTest(tight()) {}
};

TEST_F(BoundedPendingTimersTest, EveryValueIsBoundedAndCountedAsARecordOfItsOwnWouldBe) {
  add("too.long.name", 1);
  add("too.long.name", 1);
  add("first", 5000);
  add("first", 10);
  for (int i = 0; i < 3; ++i) add("second", 1);
  pending_.flush();
  const BoundCounts held = expect_bound_counts_as_recorded_directly();
  EXPECT_EQ(held.long_names, 2u);
  EXPECT_EQ(held.new_names, 3u);
  EXPECT_EQ(held.clamped_timers, 1u);
  expect_as_recorded_directly("first");
  EXPECT_FALSE(summary(*aggregator_, "second"));
}


class ManyBoundedNamesPendingTimersTest : public PendingTimersTest {
 protected:
  static Bounds bounds() {
    Bounds bounds;
    bounds.max_name_length = 12;
    bounds.max_timer_names = 600;
    bounds.max_timer_value = 900'000;
    return bounds;
  }
  ManyBoundedNamesPendingTimersTest() : PendingTimersTest(bounds()) {}
};

// A flush hands its timers over in chunks and looks them up in blocks: over many names, some
// too long and some beyond the table's bound, known and new mixed, every histogram and every
// bound count comes out as the values recorded one by one would make them.
TEST_F(ManyBoundedNamesPendingTimersTest, ComeOutAsRecordedOneByOneAcrossChunksAndTheBound) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < 1000; ++i) {
    names.push_back(i % 11 == 5 ? "too.long.name." + std::to_string(i) : "m." + std::to_string(i));
  }
  std::mt19937_64 random(11);
  for (std::size_t i = 0; i < 300; ++i) add(names[i], 1000 + i);
  pending_.flush();  // the first names are known from here on
  for (std::size_t i = 0; i < 4000; ++i) {
    const std::size_t k = i % 3 == 0 ? random() % 300 : random() % names.size();
    add(names[k], random() % 1'000'000, 1 + i % 4 / 3);  // sampled values as well
  }
  pending_.flush();
  const BoundCounts held = expect_bound_counts_as_recorded_directly();
  EXPECT_GT(held.new_names, 0u);
  EXPECT_GT(held.long_names, 0u);
  EXPECT_GT(held.clamped_timers, 0u);
  for (const auto& name : names) expect_as_recorded_directly(name);
}

}  // namespace
}  // namespace velmard::aggregator
