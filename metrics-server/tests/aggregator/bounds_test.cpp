/*
 * Checks the limits in Bounds by feeding an Aggregator that has deliberately small ones and
 * looking at what a tick gives. The fixture builds the aggregator over a manual clock, dispatches
 * metrics into it and flattens each snapshot into a map, in which the aggregator's own loss
 * counters are looked up too. A test has to call make first, since the aggregator pointer starts
 * out null. Tables, idle counts and gauge ages carry over from one tick to the next, so the order
 * of dispatches and ticks is part of each test. The last test needs no fixture and covers only the
 * conversion from the configuration.
 */
#include <metrics_server/aggregator/bounds.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <metrics_server/aggregator/aggregator.h>
#include <metrics_server/aggregator/aggregation_task.h>

#include "log_capture.h"

namespace velmard::aggregator {
namespace {

using namespace std::chrono_literals;
using metrics::MetricKind;

class BoundsTest : public testing::Test {
 protected:
  // The gauges' monotonic clock, moved by hand in whole seconds.
  void clock_at(std::int64_t seconds) {
    // Seconds count from a fixed origin one hour after the baseline, not from the previous call:
    // clock_at(9) followed by clock_at(10) advances the clock by one second.
    clock_->set_monotonic(dataset::BASELINE() + std::chrono::hours(1) + std::chrono::seconds(seconds));
  }
  void SetUp() override { clock_at(0); }

  void make(Bounds bounds, Nanos gauge_lifetime = 300s) {
    // The clock is shared, not copied, so clock_at keeps moving the aggregator's time after this
    // call.
    aggregator_ = std::make_shared<Aggregator>(std::vector<std::uint16_t>{}, gauge_lifetime, clock_, bounds);
  }
  void dispatch(const std::string& name, MetricKind kind) {
    aggregator_->dispatch(metrics::CollectedMetric{metrics::make_shared_name(name), kind});
  }
  // "name:kind" -> value (counters and gauges), count (timers) of one tick.
  std::map<std::string, std::uint64_t> tick() {
    std::map<std::string, std::uint64_t> out;
    for (const auto& m : aggregate(*aggregator_, 0).data) {
      // Picks one letter by the variant's index: 0 is a counter, 1 a gauge, 2 a timer, so gauge
      // "a" becomes "a:g". The letter keeps kinds that share a name apart; reordering the
      // variant's alternatives would mix up the keys.
      const std::string key = std::string(*m.metric_name) + ":" + "cgt"[m.kind.index()];
      if (const auto* c = std::get_if<CounterValue>(&m.kind)) out[key] = c->value;
      if (const auto* g = std::get_if<GaugeValue>(&m.kind)) out[key] = g->value;
      if (const auto* t = std::get_if<TimingValue>(&m.kind)) out[key] = t->count;
    }
    return out;
  }
  std::uint64_t internal(const std::map<std::string, std::uint64_t>& snapshot, std::string_view name) {
    const auto it = snapshot.find(std::string(name) + ":c");
    // A counter missing from the snapshot reads as 0. Tests that care about the difference look at
    // the map itself.
    return it == snapshot.end() ? 0 : it->second;
  }

  std::shared_ptr<metrics::ManualClock> clock_ = std::make_shared<metrics::ManualClock>();
  std::shared_ptr<Aggregator> aggregator_;
};

TEST_F(BoundsTest, NamesLongerThanTheBoundAreDroppedForEveryKindAndCounted) {
  Bounds bounds;
  bounds.max_name_length = 8;
  make(bounds);
  velmard_test::LogCapture logs;
  // Eight bytes equal the bound and pass, nine exceed it: the bound is inclusive.
  const std::string at_limit(8, 'a');
  const std::string too_long(9, 'b');
  // Five metrics per name. The three gauge operations update the same gauge, so the accepted name
  // yields three keys, while the long one adds five drops.
  for (const auto& kind : {MetricKind::counter(1), MetricKind::gauge(1), MetricKind::gauge_add(1),
                           MetricKind::gauge_sub(1), MetricKind::timing({1})}) {
    dispatch(at_limit, kind);
    dispatch(too_long, kind);
  }
  const auto first = tick();
  EXPECT_EQ(first.count(at_limit + ":c"), 1u);
  EXPECT_EQ(first.count(at_limit + ":g"), 1u);
  EXPECT_EQ(first.count(at_limit + ":t"), 1u);
  for (const auto& [key, value] : first) EXPECT_EQ(key.find(too_long), std::string::npos) << key;
  EXPECT_EQ(internal(first, kDroppedLongNamesName), 5u);
  EXPECT_EQ(internal(first, "_velmard.aggregator.received"), 10u) << "dropped metrics are still received";
  EXPECT_EQ(logs.count("Dropped 5 metric(s) whose name is longer than 8 bytes"), 1u);

  // A quiet tick reports no drop counter and logs nothing more.
  const auto quiet = tick();
  EXPECT_EQ(quiet.count(std::string(kDroppedLongNamesName) + ":c"), 0u);
  EXPECT_EQ(logs.count("whose name is longer"), 1u);
}

TEST_F(BoundsTest, AFullKindRefusesNewNamesButKeepsUpdatingKnownOnesAndOtherKinds) {
  Bounds bounds;
  bounds.max_names_per_kind = 2;
  make(bounds);
  velmard_test::LogCapture logs;
  // "a" and "b" fill the two places; "c" and "d" are the two refusals counted below.
  for (const char* name : {"a", "b", "c", "d"}) dispatch(name, MetricKind::gauge(1));
  // Its name is already in the full table, so the update is taken and the value becomes 7.
  dispatch("a", MetricKind::gauge(7));
  for (const char* name : {"c", "d"}) dispatch(name, MetricKind::counter(3));  // another table
  EXPECT_EQ(aggregator_->dataset().gauge_count(), 2u);
  const auto first = tick();
  EXPECT_EQ(first.at("a:g"), 7u);
  EXPECT_EQ(first.count("b:g"), 1u);
  EXPECT_EQ(first.count("c:g") + first.count("d:g"), 0u);
  // Both names were refused as gauges but are accepted as counters, 3 each.
  EXPECT_EQ(first.at("c:c") + first.at("d:c"), 6u);
  EXPECT_EQ(internal(first, kDroppedNewNamesName), 2u);
  EXPECT_EQ(logs.count("Dropped 2 metric(s) of new names: their kind already holds 2 names"), 1u);

  // Counters leave the table at every tick, so the next tick has room for new ones again.
  for (const char* name : {"x", "y", "z"}) dispatch(name, MetricKind::counter(1));
  // Three new names for two places leave one dropped.
  EXPECT_EQ(internal(tick(), kDroppedNewNamesName), 1u);
}

// With one place for timers and three for other kinds, the gauges a, b and c all fit, while the
// timers b and c are refused.
TEST_F(BoundsTest, TimersHaveTheirOwnLowerNameBound) {
  Bounds bounds;
  bounds.max_names_per_kind = 3;
  bounds.max_timer_names = 1;
  make(bounds);
  for (const char* name : {"a", "b", "c"}) {
    dispatch(name, MetricKind::timing({1000}));
    dispatch(name, MetricKind::gauge(1));
  }
  // Updates the one timer held, so it adds nothing to the two drops.
  dispatch("a", MetricKind::timing({2000}));
  EXPECT_EQ(aggregator_->dataset().gauge_count(), 3u);
  const auto first = tick();
  EXPECT_EQ(first.count("a:t"), 1u);
  EXPECT_EQ(first.count("b:t") + first.count("c:t"), 0u);
  EXPECT_EQ(internal(first, kDroppedNewNamesName), 2u);
}

TEST_F(BoundsTest, TimerValuesAboveTheBoundAreRecordedAsTheBoundAndCounted) {
  Bounds bounds;
  bounds.max_timer_value = 1'000'000;  // 1 ms
  make(bounds);
  velmard_test::LogCapture logs;
  // The second value equals the bound and is recorded unchanged. The last two exceed it, so all
  // four are recorded but only two count as clamped.
  for (const std::uint64_t value : {std::uint64_t{5}, std::uint64_t{1'000'000}, std::uint64_t{1'000'001},
                                    std::numeric_limits<std::uint64_t>::max()}) {
    dispatch("t", MetricKind::timing({value}));
  }
  const auto histogram = aggregator_->dataset().timer_histogram("t");
  ASSERT_TRUE(histogram);
  EXPECT_EQ(histogram->total_count(), 4u);
  // The histogram groups nearby values, so its maximum is the top of the group holding the bound
  // and may differ from the bound itself.
  EXPECT_EQ(histogram->max(), histogram->highest_equivalent(1'000'000));
  // The histogram grew only as far as the bound: its memory follows the bound, not the input.
  auto reference = dataset::HdrHistogram::with_parameters_of(aggregator_->dataset().reference_histogram());
  reference.record(1'000'000);
  EXPECT_EQ(histogram->slot_count(), reference.slot_count());

  const auto snapshot = tick();
  EXPECT_EQ(snapshot.at("t:t"), 4u);
  EXPECT_EQ(internal(snapshot, kClampedTimerValuesName), 2u);
  EXPECT_EQ(logs.count("Recorded 2 timer value(s) above 1000000 ns as 1000000 ns"), 1u);
}

TEST_F(BoundsTest, TimersWithoutValuesForTheIdleIntervalsAreRemoved) {
  Bounds bounds;
  bounds.idle_intervals = 3;
  make(bounds);
  dispatch("busy", MetricKind::timing({1}));
  dispatch("idle", MetricKind::timing({1}));
  const std::uint64_t epoch = aggregator_->eviction_epoch();
  // "idle" has a value in this tick, so its idle count begins with the next one.
  EXPECT_EQ(tick().count("idle:t"), 1u);
  // Two ticks without values stay below the limit of three, and both timers must still be held.
  for (int i = 0; i < 2; ++i) {
    dispatch("busy", MetricKind::timing({1}));
    tick();
    EXPECT_EQ(aggregator_->dataset().timer_count(), 2u) << "idle for " << i + 1 << " tick(s)";
  }
  dispatch("busy", MetricKind::timing({1}));
  tick();  // the third tick in a row without values for "idle"
  EXPECT_FALSE(aggregator_->dataset().timer_histogram("idle"));
  EXPECT_TRUE(aggregator_->dataset().timer_histogram("busy"));
  // A removal must move the epoch forward.
  EXPECT_GT(aggregator_->eviction_epoch(), epoch);

  // A removed timer comes back with its next value.
  dispatch("idle", MetricKind::timing({9}));
  EXPECT_EQ(tick().at("idle:t"), 1u);
}

TEST_F(BoundsTest, GaugesAreRemovedOnceTheyOutliveTheirLifetime) {
  make(Bounds{}, 10s);
  dispatch("g", MetricKind::gauge(5));
  dispatch("kept", MetricKind::gauge(1));
  clock_at(9);
  // Restarts the age of "kept" at 9 s, while "g" was last updated at 0 s.
  dispatch("kept", MetricKind::gauge(2));
  EXPECT_EQ(tick().at("g:g"), 5u);
  // "g" is now 10 s old, equal to its lifetime, and must go; at 9 s it was still reported. "kept"
  // is only 1 s old.
  clock_at(10);
  const auto expired = tick();
  EXPECT_EQ(expired.count("g:g"), 0u);
  EXPECT_EQ(expired.at("kept:g"), 2u);
  EXPECT_FALSE(aggregator_->dataset().gauge_value("g")) << "an expired gauge leaves the table";
  EXPECT_EQ(aggregator_->dataset().gauge_count(), 1u);
  // Its next update starts a new gauge.
  dispatch("g", MetricKind::gauge_add(3));
  // The result is 3 and not 8: the addition does not find the old value 5.
  EXPECT_EQ(tick().at("g:g"), 3u);
}

TEST_F(BoundsTest, CountersGiveBackTheRoomOfAFloodOnceItIsOlderThanTheIdleIntervals) {
  Bounds bounds;
  bounds.idle_intervals = 2;
  make(bounds);
  for (int i = 0; i < 50000; ++i) dispatch("flood." + std::to_string(i), MetricKind::counter(1));
  // The 50000 flooded names plus the aggregator's own received counter.
  EXPECT_EQ(tick().size(), 50001u);
  const std::size_t flooded = aggregator_->dataset().counter_capacity();
  EXPECT_GE(flooded, 50000u);
  const std::uint64_t epoch = aggregator_->eviction_epoch();
  std::vector<std::size_t> capacities;
  // With two idle intervals the table keeps room for the larger of the last two drains. After the
  // first pass these are the flood and a steady tick, so the capacity stays; after the second both
  // are steady, and it shrinks.
  for (int t = 0; t < 3; ++t) {
    for (int i = 0; i < 10; ++i) dispatch("steady." + std::to_string(i), MetricKind::counter(1));
    tick();
    capacities.push_back(aggregator_->dataset().counter_capacity());
  }
  EXPECT_EQ(capacities[0], flooded) << "the flood is one of the last two drains";
  EXPECT_LT(capacities[1], 4096u);
  EXPECT_GT(aggregator_->eviction_epoch(), epoch);
}

TEST_F(BoundsTest, SetsTakeAtMostTheirBoundOfMembersPerIntervalAndCountTheRest) {
  Bounds bounds;
  bounds.max_set_members = 3;
  make(bounds);
  // Makes the counter appear even at 0, which the last expectation of this test relies on.
  aggregator_->losses().enable(Loss::SetMembersDropped);
  const metrics::SharedName users_name = metrics::make_shared_name("users");
  const metrics::SharedName other_name = metrics::make_shared_name("other");
  const metrics::HashedName users(users_name);
  const metrics::HashedName other(other_name);
  // 1, 2 and 3 fill the set, 4 and 5 are refused and counted, and the repeated 1 and 3 are already
  // members, so they count neither as new nor as dropped.
  for (std::uint64_t member : {1, 2, 3, 4, 5, 1, 3}) aggregator_->record_set_member(users, member);
  // Accepted although "users" is full: the bound applies to each set by itself.
  aggregator_->record_set_member(other, 9);
  auto snapshot = tick();
  EXPECT_EQ(snapshot["users:g"], 3u) << "members it holds are still taken";
  EXPECT_EQ(snapshot["other:g"], 1u);
  EXPECT_EQ(internal(snapshot, "_velmard.aggregator.set_members_dropped"), 2u);
  // A new interval starts empty.
  for (std::uint64_t member : {4, 5}) aggregator_->record_set_member(users, member);
  snapshot = tick();
  EXPECT_EQ(snapshot["users:g"], 2u);
  EXPECT_EQ(snapshot.at("_velmard.aggregator.set_members_dropped:c"), 0u) << "reported while 0";
}

TEST(BoundsConfigTest, FromTheAggregationSection) {
  Config config;
  const Bounds defaults = Bounds::from(config);
  EXPECT_EQ(defaults.max_name_length, 1024u);
  EXPECT_EQ(defaults.max_names_per_kind, 1000000u);
  EXPECT_EQ(defaults.max_timer_names, 10000u);
  // Seven days in nanoseconds: 604800 s times 1'000'000'000.
  EXPECT_EQ(defaults.max_timer_value, 604'800'000'000'000u);
  EXPECT_EQ(defaults.idle_intervals, 10u);
  EXPECT_EQ(defaults.max_set_members, 10000u);
  config.max_timer_value = 250ms;
  // The low 32 bits of this value are all zero, so plain truncation would give 0 intervals; the
  // conversion has to saturate instead.
  config.idle_intervals = 1ull << 40;  // beyond 32 bits: as long as possible
  const Bounds set = Bounds::from(config);
  EXPECT_EQ(set.max_timer_value, 250'000'000u);
  EXPECT_EQ(set.idle_intervals, std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace velmard::aggregator
