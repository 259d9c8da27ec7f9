#include <metrics_server/aggregator/handover.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <metrics_server/aggregator/aggregator.h>
#include <metrics_server/aggregator/tick.h>

#include "temp_dir.h"
#include "virtual_clock.h"

namespace velmard::aggregator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr StopBounds kNoWaitAtStop{0ms, 0ms};
constexpr Nanos kInterval = 10s;

TEST(PlaceCarried, MergesWhileItsIntervalLastsAndSendsItFirstOtherwise) {
  const CarryOver carry{kBaseSeconds + 10, static_cast<std::uint64_t>(kInterval.count()), {}, {}, {}, {}};
  const std::pair<std::uint64_t, CarriedInterval> cases[] = {
      {kBaseSeconds + 10, CarriedInterval::Merge},     // its first second
      {kBaseSeconds + 19, CarriedInterval::Merge},     // its last second
      {kBaseSeconds + 20, CarriedInterval::SendFirst}, // over: its stamp is due
      {kBaseSeconds + 3600, CarriedInterval::SendFirst},
      {kBaseSeconds + 9, CarriedInterval::SendFirst},  // a wall clock set back before it
  };
  for (const auto& [now, placed] : cases) EXPECT_EQ(place_carried(carry, now), placed) << now - kBaseSeconds;
}

// One run of the aggregation thread on virtual time: it starts `start_offset` past kBase with
// `cache` as its cache directory, `before` feeds it before its thread starts, `after_first`
// once its first tick is done (then it stops, unless `ticks` asks for more).
struct Life {
  Nanos start_offset;
  std::function<void(Aggregator&)> before = {};
  std::function<void(Aggregator&, VirtualClock&)> after_first = {};
  std::size_t ticks = 1;
};

using Snapshots = std::vector<AggregatedTimestamp>;

Snapshots run(const std::optional<fs::path>& cache, const Life& r) {
  auto aggregator = Aggregator::with_gauge_lifetime({50}, 300s);
  VirtualClock clock(kBase + std::chrono::duration_cast<std::chrono::system_clock::duration>(r.start_offset), 0ms);
  const std::uint64_t now_s = kBaseSeconds + static_cast<std::uint64_t>(r.start_offset / 1s);
  Handover handover = Handover::at_start(cache, *aggregator, kInterval, now_s);
  if (r.before) r.before(*aggregator);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto channel = processing::make_snapshot_channel();
  std::vector<processing::SnapshotSender> senders;
  senders.push_back(std::move(channel.sender));
  std::size_t ticks = 0;
  clock.on_sleep = [&] {
    // The first sleep aligns; each later one follows a tick.
    if (clock.wall_reads.size() < 2 + ticks || flag->load()) return;
    if (++ticks == 1 && r.after_first) r.after_first(*aggregator, clock);
    if (ticks == r.ticks) flag->store(true);
  };
  run_aggregation(*aggregator, std::move(senders), kInterval, flag, clock, kNoWaitAtStop, std::move(handover));
  Snapshots out;
  while (auto snapshot = channel.receiver.receive()) out.push_back(std::move(*snapshot));
  return out;
}

metrics::CollectedMetric metric(const std::string& name, metrics::MetricKind kind) {
  return metrics::CollectedMetric{metrics::make_shared_name(name), kind};
}

// What the test metrics read in one snapshot: counters and gauges by value, timers as
// "count/max".
std::map<std::string, std::string> values(const AggregatedTimestamp& snapshot) {
  std::map<std::string, std::string> out;
  for (const auto& m : snapshot.data) {
    const std::string name(*m.metric_name);
    if (name.rfind("_velmard.aggregator.", 0) == 0 && name != kCarryOverRejectedName) continue;
    if (const auto* c = std::get_if<CounterValue>(&m.kind)) out[name] = fmt::format("c{}", c->value);
    if (const auto* g = std::get_if<GaugeValue>(&m.kind)) out[name] = fmt::format("g{}", g->value);
    if (const auto* t = std::get_if<TimingValue>(&m.kind)) out[name] = fmt::format("t{}/{}", t->count, t->max);
  }
  return out;
}

std::uint64_t received(const AggregatedTimestamp& snapshot) {
  for (const auto& m : snapshot.data) {
    if (*m.metric_name == "_velmard.aggregator.received") return std::get<CounterValue>(m.kind).value;
  }
  return 0;
}

std::vector<std::uint64_t> stamps(const Snapshots& snapshots) {
  std::vector<std::uint64_t> out;
  for (const auto& s : snapshots) out.push_back(s.timestamp - kBaseSeconds);
  return out;
}

// The first run's interval in progress at its stop: every kind of metric, after a first
// tick that took a counter of its own.
void feed_first_run(Aggregator& a, VirtualClock&) {
  a.dispatch(metric("c", metrics::MetricKind::counter(5)));
  a.dispatch(metric("g", metrics::MetricKind::gauge(7)));
  a.dispatch(metric("t", metrics::MetricKind::timing({1000})));
  a.dispatch(metric("t", metrics::MetricKind::timing({1000})));
  a.record_set_member(metrics::make_shared_name("s"), 1);
  a.record_set_member(metrics::make_shared_name("s"), 2);
}

Life first_run() {
  return {3400ms, [](Aggregator& a) { a.dispatch(metric("early", metrics::MetricKind::counter(1))); }, feed_first_run};
}

TEST(HandoverTest, ARestartWithinTheIntervalMergesItIntoOneSnapshotOfThatInterval) {
  const velmard_test::TempDir cache;
  // Started at :03.4 with nothing handed over: the first snapshot takes :20, the second
  // boundary. The stop in the next interval sends nothing and leaves it in the cache.
  const Snapshots first = run(cache.path(), first_run());
  EXPECT_EQ(stamps(first), std::vector<std::uint64_t>{20});
  EXPECT_EQ(values(first[0]), (std::map<std::string, std::string>{{"early", "c1"}}));
  ASSERT_TRUE(fs::exists(cache.path() / kCarryOverFileName));

  // Started again at :24 with values of its own: its first snapshot is :30, with both halves
  // of the one interval, then :40 as ever.
  const Snapshots second = run(cache.path(), {24s, [](Aggregator& a) {
                                               a.dispatch(metric("c", metrics::MetricKind::counter(3)));
                                               a.dispatch(metric("t", metrics::MetricKind::timing({3000})));
                                               a.record_set_member(metrics::make_shared_name("s"), 3);
                                             }, {}, 2});
  ASSERT_EQ(stamps(second), (std::vector<std::uint64_t>{30, 40}));
  EXPECT_EQ(values(second[0]),
            (std::map<std::string, std::string>{{"c", "c8"}, {"g", "g7"}, {"s", "g3"}, {"t", "t3/3001"}}));
  EXPECT_EQ(received(second[0]), 4u + 2u);  // the first run's counter, gauge and timings, and the second's
  EXPECT_EQ(values(second[1]), (std::map<std::string, std::string>{{"g", "g7"}}));  // the gauge stays fresh
}

TEST(HandoverTest, AnIntervalThatEndedDuringTheDowntimeGoesFirstWithItsOwnStamp) {
  const velmard_test::TempDir cache;
  (void)run(cache.path(), first_run());
  // Started at :55, long after :30: the carried interval goes first as :30, alone; this run's
  // own first snapshot takes :60, the first boundary, as no later stamp was sent.
  const Snapshots second =
      run(cache.path(), {55s, [](Aggregator& a) { a.dispatch(metric("c", metrics::MetricKind::counter(3))); }});
  ASSERT_EQ(stamps(second), (std::vector<std::uint64_t>{30, 60}));
  EXPECT_EQ(values(second[0]),
            (std::map<std::string, std::string>{{"c", "c5"}, {"g", "g7"}, {"s", "g2"}, {"t", "t2/1000"}}));
  EXPECT_EQ(received(second[0]), 4u);
  EXPECT_EQ(values(second[1]), (std::map<std::string, std::string>{{"c", "c3"}}));  // nothing of the old run
}

TEST(HandoverTest, WithoutAWritableCacheTheStopSendsItsIntervalAndTheNextStartWaitsABoundaryMore) {
  const velmard_test::TempDir tmp;
  struct Case {
    const char* what;
    std::optional<fs::path> cache;
    bool gone_at_stop;  // removed before the stop writes
  };
  const fs::path plain_file = tmp.path() / "file";
  std::ofstream(plain_file) << "x";
  const Case cases[] = {
      {"no cache directory", std::nullopt, false},
      {"a cache path that is a file", plain_file, false},
      {"a cache directory gone before the stop", tmp.path() / "gone", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Life r = first_run();
    if (c.gone_at_stop) {
      r.after_first = [&](Aggregator& a, VirtualClock& clock) {
        feed_first_run(a, clock);
        fs::remove_all(*c.cache);
      };
    }
    const Snapshots first = run(c.cache, r);
    ASSERT_EQ(stamps(first), (std::vector<std::uint64_t>{20, 30}));
    EXPECT_EQ(values(first[1]),
              (std::map<std::string, std::string>{{"c", "c5"}, {"g", "g7"}, {"s", "g2"}, {"t", "t2/1000"}}));
    // A start in the interval of that stop cannot know whether :30 went out: it takes :40.
    const Snapshots second = run(c.cache, {24s});
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second[0].timestamp, kBaseSeconds + 40);
  }
}

// The stop came after :30 but before its tick: :30 goes whole, and the interval just begun
// is handed over, so that the next start in it covers that one interval.
TEST(HandoverTest, AStopAfterABoundaryWhoseTickHasNotRunSendsThatIntervalWhole) {
  const velmard_test::TempDir cache;
  Life r = first_run();
  r.after_first = [](Aggregator& a, VirtualClock& clock) {
    feed_first_run(a, clock);
    clock.wall_step = 10s;  // the stop reads :30.9
  };
  const Snapshots first = run(cache.path(), r);
  ASSERT_EQ(stamps(first), (std::vector<std::uint64_t>{20, 30}));
  EXPECT_EQ(values(first[1]).at("c"), "c5");
  EXPECT_TRUE(fs::exists(cache.path() / kCarryOverFileName));
  EXPECT_EQ(stamps(run(cache.path(), {34s})), std::vector<std::uint64_t>{40});
}

TEST(HandoverTest, ARefusedFileIsCountedInTheFirstSnapshotAndKeptAside) {
  const velmard_test::TempDir cache;
  std::ofstream(cache.path() / kCarryOverFileName) << "VLMDCARY and then nothing useful";
  const Snapshots snapshots = run(cache.path(), {14s});
  ASSERT_EQ(stamps(snapshots), std::vector<std::uint64_t>{30});  // nothing taken over
  EXPECT_EQ(values(snapshots[0]).at(kCarryOverRejectedName), "c1");
  EXPECT_TRUE(fs::exists(cache.path() / fmt::format("{}.rejected", kCarryOverFileName)));
}

}  // namespace
}  // namespace velmard::aggregator
