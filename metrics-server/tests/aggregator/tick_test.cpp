#include <metrics_server/aggregator/tick.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include <metrics_server/aggregator/aggregator.h>

#include "log_capture.h"
#include "virtual_clock.h"

namespace velmard::aggregator {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using processing::SnapshotSender;

// The channels' receivers stay with the test until the cycle has returned.
constexpr StopBounds kNoWaitAtStop{0ms, 0ms};

TerminationFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

std::shared_ptr<Aggregator> new_aggregator(std::vector<std::uint16_t> percentiles = {50, 999}) {
  return Aggregator::with_gauge_lifetime(std::move(percentiles), 300s);
}


// Runs the cycle on virtual time until `ticks` snapshots were built; returns their timestamps.
// `on_wall_read` runs after every reading of the wall clock.
std::vector<std::uint64_t> run_ticks(VirtualClock& clock, Nanos interval, std::size_t ticks,
                                     const std::function<void()>& on_wall_read = {}) {
  auto aggregator = new_aggregator();
  auto flag = new_flag();
  auto channel = processing::make_snapshot_channel();
  std::vector<SnapshotSender> senders;
  senders.push_back(std::move(channel.sender));
  clock.on_wall_read = [&] {
    if (on_wall_read) on_wall_read();
    if (clock.wall_reads.size() == ticks + 1) flag->store(true);  // the first reading aligns
  };
  run_aggregation(*aggregator, std::move(senders), interval, flag, clock, kNoWaitAtStop);
  std::vector<std::uint64_t> stamps;
  while (auto snapshot = channel.receiver.receive()) stamps.push_back(snapshot->timestamp);
  return stamps;
}

TEST(AggregationCycleTest, FirstTickAtTheSecondBoundaryLaterTicksDoNotDriftAndTheLastIsStampedAhead) {
  struct Case {
    Nanos start_offset;  // wall time past kBase at start
    Nanos interval;
    Nanos work;
    std::vector<Nanos> ticks;           // wall time past kBase of each tick
    std::vector<std::uint64_t> stamps;  // minus kBaseSeconds, the stop's last snapshot included
  };
  const Case cases[] = {
      // Started at :03.4 with 10 s: first tick about :20.4 stamped :20, then every 10 s; the
      // stop at :40.4 is stamped with the next boundary, :50.
      {3400ms, 10s, 0ms, {20400ms, 30400ms, 40400ms}, {20, 30, 40, 50}},
      // 120 ms of work per tick shifts nothing: the schedule is start + k * interval.
      {3400ms, 10s, 120ms, {20520ms, 30520ms, 40520ms}, {20, 30, 40, 50}},
      // 1.5 s: whole-second stamps, gaps alternate between 1 and 2 seconds.
      {0ms, 1500ms, 0ms, {2s, 3500ms, 5s, 6500ms}, {2, 3, 5, 6, 7}},
      // Started on a boundary (sub-second part dropped): that boundary is never a stamp, so a
      // process stopped earlier in the same second keeps its last one.
      {999ms, 1s, 0ms, {2999ms, 3999ms, 4999ms}, {2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    VirtualClock clock(kBase + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.start_offset), c.work);
    const auto stamps = run_ticks(clock, c.interval, c.ticks.size());
    std::vector<Nanos> ticks(clock.wall_reads.begin() + 1, clock.wall_reads.end() - 1);  // without the stop's
    for (auto& t : ticks) t += c.start_offset;
    EXPECT_EQ(ticks, c.ticks) << c.interval.count();
    std::vector<std::uint64_t> relative;
    for (auto s : stamps) relative.push_back(s - kBaseSeconds);
    EXPECT_EQ(relative, c.stamps) << c.interval.count();
  }
}

// A wall clock set back (or forward) while the cycle runs: the stamps never repeat or go back.
TEST(AggregationCycleTest, StampsKeepIncreasingWhenTheWallClockStepsBack) {
  struct Case {
    Nanos step;                         // applied right after the second tick's reading
    std::vector<std::uint64_t> stamps;  // minus kBaseSeconds, the stop's last snapshot included
  };
  const Case cases[] = {
      // An hour back: one interval apart, ahead of the wall clock until it catches up.
      {-1h, {20, 30, 40, 50, 60}},
      // Back by less than an interval, onto the previous boundary.
      {-7s, {20, 30, 40, 50, 60}},
      // Forward: the stamps jump with it.
      {1h, {20, 30, 3640, 3650, 3660}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.count());
    VirtualClock clock(kBase + 3400ms, 0ms);
    const auto stamps = run_ticks(clock, 10s, 4, [&] {
      if (clock.wall_reads.size() == 3) clock.wall_step = c.step;
    });
    std::vector<std::uint64_t> relative;
    for (auto s : stamps) relative.push_back(s - kBaseSeconds);
    EXPECT_EQ(relative, c.stamps);
  }
}

// The last snapshot of one process and the first of the next never share a stamp, however
// close the stop and the start are.
TEST(AggregationCycleTest, AStopAndTheNextStartNeverShareAStamp) {
  for (const std::uint64_t whole : {1u, 10u, 60u}) {
    for (std::uint64_t stop = 0; stop < 3 * whole; ++stop) {
      const std::uint64_t last = stop / whole * whole + whole;
      for (std::uint64_t start = stop; start < stop + 2 * whole; ++start) {
        EXPECT_GT(first_stamp(start, whole), last) << whole << " " << stop << " " << start;
      }
    }
  }
}

TEST(AggregationCycleTest, SleepsInStepsOfAtMostHalfASecondAndStopsWithinOne) {
  VirtualClock clock(kBase, 0ms);
  auto aggregator = new_aggregator();
  auto flag = new_flag();
  auto channel = processing::make_snapshot_channel();
  std::vector<SnapshotSender> senders;
  senders.push_back(std::move(channel.sender));
  // The flag rises 2.2 s into the first interval.
  clock.on_sleep = [&] {
    if (clock.elapsed >= 2200ms) flag->store(true);
  };
  run_aggregation(*aggregator, std::move(senders), 10s, flag, clock, kNoWaitAtStop);
  EXPECT_EQ(clock.sleeps, std::vector<Nanos>(5, 500ms));  // the wait for the first tick ends early
  EXPECT_EQ(clock.wall_reads.size(), 2u);                 // alignment + the stop's snapshot
  auto last = channel.receiver.receive();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->timestamp, kBaseSeconds + 10);
  EXPECT_FALSE(channel.receiver.receive());  // the senders were dropped on the way out
}

// ----- snapshot building -----


metrics::CollectedMetric metric(const std::string& name, metrics::MetricKind kind) {
  return metrics::CollectedMetric{metrics::make_shared_name(name), kind};
}

// "name:kind" per entry in snapshot order, kind being c, g or t.
std::vector<std::string> layout(const AggregatedTimestamp& snapshot) {
  std::vector<std::string> out;
  for (const auto& m : snapshot.data) out.push_back(std::string(*m.metric_name) + ":" + "cgt"[m.kind.index()]);
  return out;
}

TEST(AggregateTest, BuildsTimersCountersGaugesThenTheReceivedCount) {
  auto aggregator = new_aggregator();
  aggregator->dispatch(metric("x", metrics::MetricKind::gauge(7)));
  aggregator->dispatch(metric("x", metrics::MetricKind::counter(5)));
  aggregator->dispatch(metric("x", metrics::MetricKind::timing({1000})));
  aggregator->dispatch(metric("zero", metrics::MetricKind::counter(0)));
  aggregator->dispatch(metric("x", metrics::MetricKind::timing({3000})));

  const auto first = aggregate(*aggregator, 1234);
  EXPECT_EQ(first.timestamp, 1234u);
  ASSERT_EQ(first.data.size(), 5u);
  EXPECT_EQ(first.data[0].metric_name, aggregator->dataset().timer_key("x"));  // shared, not copied
  const auto& timing = std::get<TimingValue>(first.data[0].kind);
  EXPECT_EQ(timing.count, 2u);
  ASSERT_EQ(timing.quantiles.size(), 2u);
  EXPECT_EQ(timing.quantiles[0].quantile, 0.5);
  EXPECT_EQ(timing.quantiles[1].quantile, 0.999);
  std::map<std::string, std::uint64_t> counters;
  for (std::size_t i = 1; i < 3; ++i) counters[std::string(*first.data[i].metric_name)] = std::get<CounterValue>(first.data[i].kind).value;
  EXPECT_EQ(counters, (std::map<std::string, std::uint64_t>{{"x", 5}, {"zero", 0}}));
  EXPECT_EQ(layout(first)[3], "x:g");
  EXPECT_EQ(std::get<GaugeValue>(first.data[3].kind).value, 7u);
  EXPECT_EQ(layout(first)[4], "_velmard.aggregator.received:c");
  EXPECT_EQ(std::get<CounterValue>(first.data[4].kind).value, 5u);

  // Nothing new: counters and the timer are gone, the gauge stays, the count restarts at 0.
  const auto idle = aggregate(*aggregator, 1235);
  EXPECT_EQ(layout(idle), (std::vector<std::string>{"x:g", "_velmard.aggregator.received:c"}));
  EXPECT_EQ(std::get<CounterValue>(idle.data[1].kind).value, 0u);

  // A new value starts a fresh distribution.
  aggregator->dispatch(metric("x", metrics::MetricKind::timing({50})));
  const auto fresh = aggregate(*aggregator, 1236);
  ASSERT_EQ(layout(fresh)[0], "x:t");
  EXPECT_EQ(std::get<TimingValue>(fresh.data[0].kind).count, 1u);
  EXPECT_EQ(std::get<TimingValue>(fresh.data[0].kind).max, 50u);
  EXPECT_TRUE(std::get<TimingValue>(fresh.data[0].kind).buckets.empty()) << "no backend asked for buckets";

  // Asked for, the timer carries its histogram's slots; every copy shares them.
  aggregator->set_keep_timer_buckets(true);
  aggregator->dispatch(metric("x", metrics::MetricKind::timing({50})));
  aggregator->dispatch(metric("x", metrics::MetricKind::timing({70'000})));
  aggregator->dispatch(metric("x", metrics::MetricKind::timing({50})));
  const auto with_buckets = aggregate(*aggregator, 1237);
  const auto& buckets = std::get<TimingValue>(with_buckets.data[0].kind).buckets;
  const auto copy = with_buckets;
  EXPECT_EQ(std::get<TimingValue>(copy.data[0].kind).buckets.view().data(), buckets.view().data());
  ASSERT_EQ(buckets.view().size(), 2u);
  EXPECT_EQ(buckets.view()[0], (TimingBucket{50, 2}));
  EXPECT_EQ(buckets.view()[1].count, 1u);
  EXPECT_GE(buckets.view()[1].highest, 70'000u);
  EXPECT_LT(buckets.view()[1].highest, 70'100u);
}

TEST(AggregateTest, GaugesAreReportedUntilTheirLifetimeHasPassed) {
  const dataset::MonotonicInstant start(std::chrono::hours(1000));
  auto clock = std::make_shared<metrics::ManualClock>(metrics::Clock::WallTime{}, start);
  auto aggregator = Aggregator::with_gauge_lifetime({}, 300s, clock);
  aggregator->dispatch(metric("g", metrics::MetricKind::gauge(1)));
  const std::pair<std::int64_t, bool> ages[] = {{0, true}, {299, true}, {300, false}, {1000, false}};
  for (const auto& [age, reported] : ages) {
    clock->set_monotonic(start + std::chrono::seconds(age));
    EXPECT_EQ(layout(aggregate(*aggregator, 0)).size(), reported ? 2u : 1u) << age;
  }
  aggregator->dispatch(metric("g", metrics::MetricKind::gauge(9)));
  const auto back = aggregate(*aggregator, 0);
  ASSERT_EQ(layout(back)[0], "g:g");
  EXPECT_EQ(std::get<GaugeValue>(back.data[0].kind).value, 9u);
}

// ----- delivery -----

TEST(DeliveryTest, AClosedChannelDoesNotKeepTheSnapshotFromTheBackendsAfterIt) {
  auto a = processing::make_snapshot_channel(1);
  auto b = processing::make_snapshot_channel();
  auto c = processing::make_snapshot_channel();
  std::vector<SnapshotSender> senders{a.sender, b.sender, c.sender};
  { processing::SnapshotReceiver gone = std::move(b.receiver); }
  deliver(AggregatedTimestamp{{}, 1}, senders);
  deliver(AggregatedTimestamp{{}, 2}, senders);
  EXPECT_EQ(a.receiver.receive()->timestamp, 2u) << "a full channel keeps the newest";
  EXPECT_EQ(c.receiver.receive()->timestamp, 1u);
  EXPECT_EQ(c.receiver.receive()->timestamp, 2u);
}

}  // namespace
}  // namespace velmard::aggregator
