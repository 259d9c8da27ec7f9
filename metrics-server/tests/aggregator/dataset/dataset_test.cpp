/*
 * Exercises the aggregator's tables of counters, gauges and timers, first from one thread and then
 * under contention. Metrics go in through Aggregator::dispatch, and the tests read them back by
 * looking up a name or by a drain, visit or aggregate pass with a callback. The fixture shares a
 * hand-moved clock with its aggregator, so a gauge's age is exact. The later tests run writers
 * against passes and compare totals that do not depend on the interleaving. The read-mostly lock,
 * the sharded counter and the seconds-since-baseline instant are also checked on their own.
 */
#include <metrics_server/aggregator/aggregator.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using metrics::CollectedMetric;
using metrics::MetricKind;
using velmard::aggregator::Aggregator;
using velmard::aggregator::AggregatorSink;
using namespace velmard::aggregator::dataset;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();


// Holds one aggregator with the percentiles 50 and 99 and a gauge lifetime of 10 s. googletest
// builds a fresh fixture for each TEST_F, so names and counts do not carry over between tests.
class DataSetTest : public testing::Test {
 protected:
  // The gauges' monotonic clock, moved by hand in whole seconds after the baseline.
  void clock_at(std::int64_t seconds) { clock_->set_monotonic(BASELINE() + std::chrono::seconds(seconds)); }
  // Gauges are stamped with the clock's time when updated, so the clock needs a known value before
  // the first dispatch: a gauge set right away has its last update at second 100.
  void SetUp() override { clock_at(100); }

  void dispatch(const std::string& name, MetricKind kind) {
    aggregator_->dispatch(CollectedMetric{metrics::make_shared_name(name), kind});
  }
  // Empties the table as it reads, so a second call returns just what was dispatched in between.
  // In contrast, fresh_gauges leaves its table as it was.
  std::map<std::string, std::uint64_t> drain_counters() {
    std::map<std::string, std::uint64_t> out;
    aggregator_->dataset().drain_counters([&](const metrics::SharedName& n, std::uint64_t v) { out[std::string(*n)] = v; });
    return out;
  }
  std::map<std::string, std::uint64_t> fresh_gauges() {
    std::map<std::string, std::uint64_t> out;
    aggregator_->dataset().visit_fresh_gauges(aggregator_->gauge_lifetime(),
                                              [&](const metrics::SharedName& n, std::uint64_t v) { out[std::string(*n)] = v; });
    return out;
  }
  std::map<std::string, velmard::aggregator::TimingValue> aggregate_timers() {
    std::map<std::string, velmard::aggregator::TimingValue> out;
    aggregator_->dataset().visit_timers([&](const metrics::SharedName& n, Timer& t) {
      // aggregate clears the histogram and gives nothing for a timer without values, so idle
      // timers are left out of the map although they are still in the table.
      if (auto v = t.aggregate(aggregator_->quantiles())) out[std::string(*n)] = *v;
    });
    return out;
  }

  std::shared_ptr<metrics::ManualClock> clock_ = std::make_shared<metrics::ManualClock>();
  std::shared_ptr<Aggregator> aggregator_ = Aggregator::with_gauge_lifetime({50, 99}, 10s, clock_);
};

TEST(Percentiles, ConvertToQuantilesInOrder) {
  struct Case {
    std::vector<std::uint16_t> percentiles;
    std::vector<double> quantiles;
  };
  // Up to 100 a number is divided by 100, above that by 1000: 99 becomes 0.99 and 101 becomes
  // 0.101, so 100 and 1000 both give 1.0. The order is kept as given and not sorted, as {100, 0,
  // 1} shows.
  for (const Case& c : {Case{{50, 90, 95, 99, 999}, {0.5, 0.9, 0.95, 0.99, 0.999}},
                        Case{{100, 0, 1}, {1.0, 0.0, 0.01}}, Case{{101, 500, 995, 1000}, {0.101, 0.5, 0.995, 1.0}},
                        Case{{}, {}}}) {
    const auto aggregator = Aggregator::with_gauge_lifetime(c.percentiles, 1s);
    EXPECT_EQ(aggregator->quantiles(), c.quantiles);
  }
  EXPECT_TRUE(velmard::aggregator::check_percentiles({50, 999, 1000}));
  const auto refused = velmard::aggregator::check_percentiles({50, 1001});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Percentile 1001 is out of range: percentiles must be at most 1000");
}

TEST_F(DataSetTest, EffectsOfEveryKindIncludingSaturation) {
  struct Case {
    const char* name;
    std::vector<MetricKind> metrics;
    // No value means that the name must have no entry of that kind, which is different from an
    // entry of 0.
    std::optional<std::uint64_t> counter, gauge;
  };
  const std::uint64_t half = std::uint64_t{1} << 63;
  const std::vector<Case> cases = {
      {"counter_sums", {MetricKind::counter(2), MetricKind::counter(3)}, 5, {}},
      {"counter_zero_creates", {MetricKind::counter(0)}, 0, {}},
      {"counter_saturates", {MetricKind::counter(kMax - 1), MetricKind::counter(5), MetricKind::counter(1)}, kMax, {}},
      {"gauge_last_value_wins", {MetricKind::gauge(7), MetricKind::gauge(3)}, {}, 3},
      {"gauge_add_first", {MetricKind::gauge_add(4)}, {}, 4},
      {"gauge_sub_first", {MetricKind::gauge_sub(4)}, {}, 0},
      {"gauge_add_saturates", {MetricKind::gauge_add(half), MetricKind::gauge_add(half)}, {}, kMax},
      {"gauge_sub_saturates", {MetricKind::gauge(5), MetricKind::gauge_sub(6)}, {}, 0},
      {"gauge_mixed", {MetricKind::gauge(10), MetricKind::gauge_add(5), MetricKind::gauge_sub(3)}, {}, 12},
      {"gauge_set_after_saturation", {MetricKind::gauge_add(kMax), MetricKind::gauge_add(1), MetricKind::gauge(1)}, {}, 1},
  };
  // Every case is dispatched before the first check. The cases share one table, so their names
  // must differ or their results would mix.
  for (const Case& c : cases) {
    for (const MetricKind& kind : c.metrics) dispatch(c.name, kind);
  }
  const auto& data = aggregator_->dataset();
  for (const Case& c : cases) {
    EXPECT_EQ(data.counter_value(c.name), c.counter) << c.name;
    EXPECT_EQ(data.gauge_value(c.name), c.gauge) << c.name;
    EXPECT_FALSE(data.timer_histogram(c.name)) << c.name;
  }
}

TEST_F(DataSetTest, TimersRecordNanosecondsAndAggregateOnce) {
  dispatch("t", MetricKind::timing({0}));
  dispatch("t", MetricKind::timing({1'500'000'000}));
  dispatch("t", MetricKind::timing({2}));

  auto timers = aggregate_timers();
  ASSERT_EQ(timers.count("t"), 1u);
  const auto& t = timers["t"];
  EXPECT_EQ(t.count, 3u);
  EXPECT_EQ(t.min, 0u) << "a timing of 0 counts towards the minimum";
  // A histogram keeps values in slots, so one as large as 1.5 billion comes back as a bound of its
  // slot and not exactly. This empty histogram works out the expected bound; 0 and 2 are small
  // enough to be exact.
  const HdrHistogram shape(1, 2, 3);
  EXPECT_EQ(t.max, shape.highest_equivalent(1'500'000'000));
  EXPECT_EQ(t.median, 2u);
  EXPECT_EQ(t.sum, 0 + 2 + shape.highest_equivalent(1'500'000'000));
  // The mean takes the middle of each slot while max and sum take its top, so sum / count need not
  // equal mean.
  EXPECT_DOUBLE_EQ(t.mean, (0.0 + 2 + static_cast<double>(shape.median_equivalent(1'500'000'000))) / 3);
  ASSERT_EQ(t.quantiles.size(), 2u);
  EXPECT_EQ(t.quantiles[0].quantile, 0.5);
  EXPECT_EQ(t.quantiles[0].value, 2u);
  EXPECT_EQ(t.quantiles[1].quantile, 0.99);
  EXPECT_EQ(t.quantiles[1].value, t.max);

  EXPECT_TRUE(aggregate_timers().empty()) << "aggregating clears the histogram";
  ASSERT_TRUE(aggregator_->dataset().timer_histogram("t")) << "the timer itself stays";
  EXPECT_GT(aggregator_->dataset().timer_histogram("t")->slot_count(), 2048u) << "and keeps its grown range";

  dispatch("t", MetricKind::timing({9}));
  timers = aggregate_timers();
  EXPECT_EQ(timers["t"].count, 1u);
  EXPECT_EQ(timers["t"].min, 9u) << "the next value starts a fresh distribution";
}

TEST_F(DataSetTest, OneNameAsCounterGaugeAndTimerStaysSeparateAndSharesTheCallersString) {
  const auto name = metrics::make_shared_name("same");
  aggregator_->dispatch({name, MetricKind::counter(1)});
  aggregator_->dispatch({name, MetricKind::gauge(2)});
  aggregator_->dispatch({name, MetricKind::timing({3})});
  // Equal text in another string object: the amounts add up, 1 + 4 = 5, and the entry keeps the
  // first object as its key.
  aggregator_->dispatch({metrics::make_shared_name("same"), MetricKind::counter(4)});

  const auto& data = aggregator_->dataset();
  EXPECT_EQ(data.counter_value("same"), 5u);
  EXPECT_EQ(data.gauge_value("same"), 2u);
  EXPECT_EQ(data.timer_histogram("same")->total_count(), 1u);
  // Keys are references to the first string seen, not copies.
  EXPECT_EQ(data.counter_key("same").get(), name.get());
  EXPECT_EQ(data.gauge_key("same").get(), name.get());
  EXPECT_EQ(data.timer_key("same").get(), name.get());
}

TEST_F(DataSetTest, MetricsReceivedCountsEveryDispatchAndIsTaken) {
  dispatch("a", MetricKind::counter(1));
  dispatch("b", MetricKind::gauge(1));
  dispatch("c", MetricKind::timing({1}));
  dispatch("d", MetricKind{9, 1});  // not a valid kind: counted, nothing stored
  // Reading leaves the count as it is, so the take after it still finds 4; the take sets it back
  // to 0.
  EXPECT_EQ(aggregator_->metrics_received(), 4u);
  EXPECT_FALSE(aggregator_->dataset().counter_value("d"));
  EXPECT_EQ(aggregator_->take_metrics_received(), 4u);
  EXPECT_EQ(aggregator_->take_metrics_received(), 0u);
  dispatch("a", MetricKind::counter(1));
  EXPECT_EQ(aggregator_->take_metrics_received(), 1u);
}

TEST_F(DataSetTest, DrainingCountersEmptiesTheTable) {
  dispatch("a", MetricKind::counter(3));
  dispatch("zero", MetricKind::counter(0));
  EXPECT_EQ(drain_counters(), (std::map<std::string, std::uint64_t>{{"a", 3}, {"zero", 0}}));
  EXPECT_TRUE(drain_counters().empty());
  // The entry was removed with its total of 3, so the same name starts over and yields 1, not 4.
  dispatch("a", MetricKind::counter(1));
  EXPECT_EQ(drain_counters(), (std::map<std::string, std::uint64_t>{{"a", 1}}));
}

TEST_F(DataSetTest, GaugesAreReportedWhileYoungerThanTheLifetime) {
  dispatch("g", MetricKind::gauge(5));
  EXPECT_EQ(aggregator_->dataset().gauge_last_update("g"), 100u);
  clock_at(109);
  EXPECT_EQ(fresh_gauges(), (std::map<std::string, std::uint64_t>{{"g", 5}})) << "age 9 s < 10 s";
  clock_at(110);
  EXPECT_TRUE(fresh_gauges().empty()) << "age 10 s is not below the lifetime";
  EXPECT_TRUE(aggregator_->dataset().gauge_value("g")) << "stale gauges stay in the table";
  // The subtraction works on the stale value still in the table, 5 - 1 = 4, and stamps it with
  // second 110.
  dispatch("g", MetricKind::gauge_sub(1));
  EXPECT_EQ(fresh_gauges(), (std::map<std::string, std::uint64_t>{{"g", 4}})) << "an update brings it back";
}

TEST(AtomicInstant, SecondsSinceBaselineTruncateAndClampAtZero) {
  const MonotonicInstant base = BASELINE();
  EXPECT_EQ(BASELINE(), base) << "fixed after its first use";
  // The result is unsigned, so an instant before the baseline has to give 0 and not wrap. Below,
  // 1999 ms gives 1, cut and not rounded to 2.
  EXPECT_EQ(AtomicInstant::seconds_since_baseline(base - 5s), 0u);
  EXPECT_EQ(AtomicInstant::seconds_since_baseline(base + 1999ms), 1u);
  AtomicInstant instant(base + 3s);
  EXPECT_EQ(instant.load(), 3u);
  instant.update(base + 7s);
  EXPECT_EQ(instant.load(), 7u);
}

TEST(AggregatorSink, SendDispatchesAndNothingFails) {
  const auto aggregator = Aggregator::with_gauge_lifetime({}, 1s);
  AggregatorSink sink(aggregator);
  EXPECT_TRUE(sink.send({metrics::make_shared_name("x"), MetricKind::counter(2)}));
  EXPECT_TRUE(sink.flush());
  EXPECT_EQ(aggregator->dataset().counter_value("x"), 2u);
  EXPECT_EQ(aggregator->metrics_received(), 1u);
}

// Writers of every kind on several threads while the aggregation side drains and takes:
// nothing is lost or counted twice.
TEST(ConcurrentDispatch, TotalsAreExact) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  constexpr int kNames = 50;
  const auto aggregator = Aggregator::with_gauge_lifetime({50}, 300s);
  std::vector<metrics::SharedName> names;
  for (int i = 0; i < kNames; ++i) names.push_back(metrics::make_shared_name(fmt::format("m{}", i)));

  std::atomic<bool> writers_done{false};
  std::uint64_t drained = 0, timed = 0, received = 0;
  std::thread aggregation([&] {
    auto take = [&] {
      aggregator->dataset().drain_counters([&](const metrics::SharedName&, std::uint64_t v) { drained += v; });
      aggregator->dataset().aggregate_timers([&](const metrics::SharedName&, Timer& t) {
        auto v = t.aggregate({0.5});
        if (v) timed += v->count;
        // Tells the pass whether the timer had values, which decides if it counts as idle.
        return v.has_value();
      });
      // A gauge removed here as stale would take its part of the final total with it; the long
      // lifetime of 300 s keeps the gauges in the table.
      aggregator->dataset().aggregate_gauges(300s, [](const metrics::SharedName&, std::uint64_t) {});
      received += aggregator->take_metrics_received();
    };
    while (!writers_done.load()) take();
    // A writer may add something after the loop's last pass has gone by, so one more is needed
    // once the flag is seen. The flag is set after the writers are joined, so this pass finds what
    // is left.
    take();
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const auto& name = names[static_cast<std::size_t>((i + t * 7) % kNames)];
        aggregator->dispatch({name, MetricKind::counter(3)});
        aggregator->dispatch({name, MetricKind::gauge_add(2)});
        aggregator->dispatch({name, MetricKind::gauge_sub(1)});
        aggregator->dispatch({name, MetricKind::timing({static_cast<std::uint64_t>(i)})});
      }
    });
  }
  for (auto& w : writers) w.join();
  writers_done = true;
  aggregation.join();

  // 4 * 20000 = 80000 dispatches of each kind: counters total 240000 at 3 each, and the four kinds
  // make 320000 received.
  constexpr std::uint64_t kPerKind = std::uint64_t{kThreads} * kRounds;
  EXPECT_EQ(drained, 3 * kPerKind);
  EXPECT_EQ(timed, kPerKind);
  EXPECT_EQ(received, 4 * kPerKind);
  std::uint64_t gauge_total = 0;
  for (const auto& n : names) gauge_total += aggregator->dataset().gauge_value(*n).value_or(0);
  // Each thread subtracts only after its own addition, so no subtraction meets a value below
  // 1 and every round leaves exactly 1 behind.
  EXPECT_EQ(gauge_total, kPerKind);
}

// Concurrent additions that together pass 2^64 - 1 leave the counter there; ones that stay
// just below it are exact.
TEST(ConcurrentDispatch, CountersSaturateExactlyAtTheTop) {
  struct Case {
    std::uint64_t amount;
    int per_thread;
    std::uint64_t expected;
  };
  constexpr int kThreads = 4;
  for (const Case& c : {Case{std::uint64_t{1} << 60, 8, kMax},            // 2^65 in all
                        Case{(std::uint64_t{1} << 60) - 1, 4, kMax - 15},  // 2^64 - 16 in all
                        Case{kMax, 3, kMax}}) {
    const auto aggregator = Aggregator::with_gauge_lifetime({}, 1s);
    const auto name = metrics::make_shared_name("c");
    // Creates the entry first, so the threads' additions go to an entry that exists and do not
    // race to create it.
    aggregator->dispatch({name, MetricKind::counter(0)});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < c.per_thread; ++i) aggregator->dispatch({name, MetricKind::counter(c.amount)});
      });
    }
    for (auto& t : threads) t.join();
    std::uint64_t drained = 0;
    aggregator->dataset().drain_counters([&](const metrics::SharedName&, std::uint64_t v) { drained = v; });
    EXPECT_EQ(drained, c.expected) << c.amount;
  }
}

// The exclusive side of the read-mostly lock really excludes readers: readers check an
// invariant on plain memory that a writer breaks only while it holds the lock exclusively.
TEST(ReadMostlyLock, WritersExcludeReaders) {
  ReadMostlyLock lock;
  std::uint64_t a = 0, b = 0;  // guarded by lock
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> violations{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock<ReadMostlyLock> shared(lock);
        // a and b are equal except between a writer's two increments. Seeing them differ means
        // that a reader got in while the lock was held exclusively.
        if (a != b) violations.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  for (std::uint64_t i = 0; i < 20000; ++i) {
    std::unique_lock<ReadMostlyLock> exclusive(lock);
    ++a;
    ++b;
  }
  // Make sure readers ran at all before stopping them.
  while (reads.load() < 1000) std::this_thread::yield();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(violations.load(), 0u);
  EXPECT_EQ(a, 20000u);
}

// The aggregation side calls back with no table lock held (the lock is not recursive, so a
// dispatch from a callback would hang otherwise): what a writer does meanwhile lands in this
// pass or the next, and an entry due for removal that a writer updated meanwhile stays.
TEST(DataSetAggregation, WritersGoOnDuringEveryPass) {
  auto clock = std::make_shared<metrics::ManualClock>();
  clock->set_monotonic(BASELINE() + 100s);
  velmard::aggregator::Bounds bounds;
  bounds.idle_intervals = 1;
  const auto aggregator = std::make_shared<Aggregator>(std::vector<std::uint16_t>{50}, 10s, clock, bounds);
  auto& set = aggregator->dataset();
  const auto name = [](const std::string& text) { return metrics::make_shared_name(text); };
  // More than one removal batch of gauges, and two timers.
  for (int i = 0; i < 2500; ++i) aggregator->dispatch({name(fmt::format("g{}", i)), MetricKind::gauge(1)});
  aggregator->dispatch({name("c"), MetricKind::counter(1)});
  aggregator->dispatch({name("t.kept"), MetricKind::timing({5})});
  aggregator->dispatch({name("t.gone"), MetricKind::timing({5})});
  // Both timers had values, so none is removed, but the pass empties their histograms. That leaves
  // them idle for the timer pass further down.
  EXPECT_EQ(set.aggregate_timers([](const metrics::SharedName&, Timer& t) { return t.aggregate({0.5}).has_value(); }), 0u);

  std::map<std::string, std::uint64_t> counters;
  set.drain_counters([&](const metrics::SharedName& n, std::uint64_t v) {
    counters[std::string(*n)] = v;
    // c has already been taken with its 1 when this runs, so the 7 goes to a new total and shows
    // up in the next drain.
    aggregator->dispatch({name("c"), MetricKind::counter(7)});
    aggregator->dispatch({name("c.new"), MetricKind::counter(2)});
  });
  EXPECT_EQ(counters, (std::map<std::string, std::uint64_t>{{"c", 1}}));
  counters.clear();
  set.drain_counters([&](const metrics::SharedName& n, std::uint64_t v) { counters[std::string(*n)] = v; });
  EXPECT_EQ(counters, (std::map<std::string, std::uint64_t>{{"c", 7}, {"c.new", 2}}));

  clock->set_monotonic(BASELINE() + 120s);
  // The gauges were set at second 100 and are 20 s old at 120, past the lifetime of 10 s: the pass
  // removes 2500 and must not report one.
  EXPECT_EQ(set.aggregate_gauges(10s, [](const metrics::SharedName&, std::uint64_t) { ADD_FAILURE(); }), 2500u);
  EXPECT_EQ(set.gauge_count(), 0u);
  // A stale gauge that a writer brings back while the pass runs stays; one that a writer
  // creates meanwhile is kept.
  aggregator->dispatch({name("g7"), MetricKind::gauge(3)});
  clock->set_monotonic(BASELINE() + 140s);
  aggregator->dispatch({name("g8"), MetricKind::gauge(4)});
  std::map<std::string, std::uint64_t> gauges;
  // At second 140 g7 is 20 s old and due, while g8 is new. The callback runs for g8 and there
  // updates g7 and creates g9, so nothing is removed and three gauges remain.
  EXPECT_EQ(set.aggregate_gauges(10s, [&](const metrics::SharedName& n, std::uint64_t v) {
    gauges[std::string(*n)] = v;
    aggregator->dispatch({name("g7"), MetricKind::gauge(6)});
    aggregator->dispatch({name("g9"), MetricKind::gauge(5)});
  }), 0u);
  EXPECT_EQ(gauges, (std::map<std::string, std::uint64_t>{{"g8", 4}}));
  EXPECT_EQ(set.gauge_count(), 3u);
  EXPECT_EQ(set.gauge_value("g7"), 6u);
  EXPECT_EQ(set.gauge_value("g9"), 5u);

  // Both timers idle for one pass are due; the one recorded into during the pass stays.
  const std::size_t removed = set.aggregate_timers([&](const metrics::SharedName& n, Timer& t) {
    // The result says whether the timer had values. t.gone has had none since the first timer
    // pass, so it reaches the limit of one idle pass and is removed.
    const bool had = t.aggregate({0.5}).has_value();
    if (*n == "t.gone") aggregator->dispatch({name("t.kept"), MetricKind::timing({9})});
    return had;
  });
  EXPECT_EQ(removed, 1u);
  EXPECT_EQ(set.timer_count(), 1u);
  EXPECT_TRUE(set.timer_key("t.kept"));
  std::uint64_t count = 0;
  set.aggregate_timers([&](const metrics::SharedName&, Timer& t) {
    if (auto v = t.aggregate({0.5})) count = v->count;
    return count != 0;
  });
  EXPECT_EQ(count, 1u);
}

TEST(ShardedCounter, TakeCountsEveryAdditionOnce) {
  ShardedCounter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) counter.add(1);
    });
  }
  std::uint64_t taken = 0;
  // These takes may overlap with the adding threads, so what each returns varies, but together
  // with the last take after the join they must come to 4 * 10000. An addition lost between
  // reading and resetting would make the sum lower.
  for (int i = 0; i < 100; ++i) taken += counter.take();
  for (auto& t : threads) t.join();
  taken += counter.take();
  EXPECT_EQ(taken, 40000u);
  EXPECT_EQ(counter.load(), 0u);
}

}  // namespace
