#include <metrics_server/collector/worker.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <metrics_server/aggregator/aggregator.h>
#include <metrics_server/collector/udp_sink.h>
#include <metrics_collector/ipc/channel.h>

#include "log_capture.h"

namespace cw = velmard::collector::worker;
namespace im = velmard::collector::internal_metrics;
using metrics::CollectedMetric;
using metrics::MetricKind;
using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

CollectedMetric metric(const std::string& name, std::uint64_t add = 1) {
  return {metrics::make_shared_name(name), MetricKind::counter(add)};
}

// A channel double: pops what the test queued.
struct FakeSource {
  // Not synchronised: tests that spawn a thread fill the queue before the spawn and look at it
  // again after join().
  std::shared_ptr<std::deque<CollectedMetric>> queued = std::make_shared<std::deque<CollectedMetric>>();
  std::optional<CollectedMetric> pop() {
    if (queued->empty()) return std::nullopt;
    auto m = queued->front();
    queued->pop_front();
    return m;
  }
  void push(CollectedMetric m, std::size_t times = 1) {
    for (std::size_t i = 0; i < times; ++i) queued->push_back(m);
  }
};

// A sink double that records what it got and rejects names starting with "bad".
struct RecordingSink {
  using Error = std::string;
  struct Log {
    std::vector<std::pair<std::string, std::uint64_t>> sent;
    int flushes = 0;
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();
  // A rejected metric leaves no entry in the log; the returned error is the worker's sole sign of
  // it.
  metrics::Result<void, Error> send(const CollectedMetric& m) {
    if (m.name->starts_with("bad")) return metrics::Err(std::string("rejected"));
    log->sent.emplace_back(*m.name, m.kind.payload);
    return {};
  }
  metrics::Result<void, Error> flush() {
    ++log->flushes;
    return {};
  }
  // The internal metrics in what was sent, in order.
  std::vector<std::pair<std::string, std::uint64_t>> reports() const {
    // Covers every report since the sink was made, so a test that expects a second report has to
    // list the first one again.
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& s : log->sent) {
      if (s.first.starts_with("_velmard.")) out.push_back(s);
    }
    return out;
  }
};

class WorkerTest : public ::testing::Test {
 protected:
  using Worker = cw::Worker<FakeSource, RecordingSink>;
  static constexpr velmard::Nanos kInterval = std::chrono::seconds(1);

  // The discard counter is global to the process, so it is cleared on both sides of a test to keep
  // counts from leaking into the next.
  WorkerTest() { im::DISCARDED_METRICS.store(0); }
  ~WorkerTest() override { im::DISCARDED_METRICS.store(0); }

  // Steps until the source is empty, without time passing.
  void drain() {
    // step() returns true when it took a metric. The loop therefore ends with one empty iteration,
    // which matters to tests that count iterations.
    while (worker.step(kInterval, at(t0))) {
    }
  }
  // The time is measured from t0, not from the previous call or the last flush.
  bool idle_step_after(velmard::Nanos elapsed) { return worker.step(kInterval, at(t0 + elapsed)); }
  static std::function<cw::Clock::time_point()> at(cw::Clock::time_point t) {
    return [t] { return t; };
  }

  FakeSource source;
  RecordingSink sink;
  cw::Clock::time_point t0 = cw::Clock::now();
  // Declared last because members are initialised in declaration order and this one is built from
  // the three above.
  Worker worker{source, sink, t0};
};

TEST_F(WorkerTest, ReportCountsItselfAndRestarts) {
  source.push(metric("ok"), 5);
  drain();
  im::DISCARDED_METRICS.store(7);
  idle_step_after(kInterval + std::chrono::nanoseconds(1));
  // The report's own three metrics are part of the sent count: 5 + 3 = 8.
  EXPECT_THAT(sink.reports(), ElementsAre(Pair("_velmard.collector.sent", 8), Pair("_velmard.collector.errors", 0),
                                          Pair("_velmard.collector.discarded", 7)));
  EXPECT_EQ(im::DISCARDED_METRICS.load(), 0u);
  // Zero although the report has just been sent: its own metrics are not carried into the next
  // count, or each report would cause another.
  EXPECT_EQ(worker.internal().sent_metric().value(), 0u);
  // Nothing sent, rejected or discarded since: the next idle flush reports nothing.
  idle_step_after(3 * kInterval);
  EXPECT_EQ(sink.reports().size(), 3u);
  EXPECT_EQ(sink.log->flushes, 2);
}

TEST_F(WorkerTest, RejectedMetricsAreCountedAsErrors) {
  source.push(metric("ok"), 2);
  source.push(metric("bad.one"));
  drain();
  idle_step_after(2 * kInterval);
  // Sent is 2 accepted + 3 of the report = 5; the rejected one appears under errors alone.
  EXPECT_THAT(sink.reports(), ElementsAre(Pair("_velmard.collector.sent", 5), Pair("_velmard.collector.errors", 1),
                                          Pair("_velmard.collector.discarded", 0)));
}

TEST_F(WorkerTest, DiscardsAloneAreReported) {
  im::DISCARDED_METRICS.store(4);
  idle_step_after(2 * kInterval);
  EXPECT_THAT(sink.reports(), ElementsAre(Pair("_velmard.collector.sent", 3), Pair("_velmard.collector.errors", 0),
                                          Pair("_velmard.collector.discarded", 4)));
}

TEST_F(WorkerTest, RefusedNamesAreReportedAfterTheDiscardsOnlyWhenThereAreAny) {
  // The fixture clears just the discard counter, so it is the report that has to bring this one
  // back to zero, as checked below.
  metrics_collector::ipc::receiver::REFUSED_META_NAMES.store(2);
  idle_step_after(2 * kInterval);
  // With the extra line the report has four metrics, and its sent count follows: 0 + 4.
  EXPECT_THAT(sink.reports(), ElementsAre(Pair("_velmard.collector.sent", 4), Pair("_velmard.collector.errors", 0),
                                          Pair("_velmard.collector.discarded", 0),
                                          Pair("_velmard.collector.refused_names", 2)));
  EXPECT_EQ(metrics_collector::ipc::receiver::REFUSED_META_NAMES.load(), 0u);
  source.push(metric("ok"));
  drain();
  idle_step_after(4 * kInterval);
  // Four metrics from the first report and three from the second.
  EXPECT_EQ(sink.reports().size(), 7u) << "the next report has no refused_names";
}

TEST_F(WorkerTest, IdleFlushWaitsStrictlyLongerThanTheInterval) {
  source.push(metric("ok"));
  drain();
  EXPECT_FALSE(idle_step_after(kInterval));
  EXPECT_EQ(sink.log->flushes, 0);
  EXPECT_TRUE(sink.reports().empty());
  // False even though this step flushes: the return value tells whether a metric was taken, not
  // whether anything was done.
  EXPECT_FALSE(idle_step_after(kInterval + std::chrono::nanoseconds(1)));
  EXPECT_EQ(sink.log->flushes, 1);
  // The interval restarts at the flush; a clock behind it counts as no time at all.
  EXPECT_FALSE(idle_step_after(2 * kInterval));
  // The flush happened at 1 s + 1 ns, so the step at 2 s above is still 1 ns short of a full
  // interval. Here the clock lies an hour before t0, and a negative difference taken as a huge
  // unsigned one would flush.
  EXPECT_FALSE(worker.step(kInterval, at(t0 - std::chrono::hours(1))));
  EXPECT_EQ(sink.log->flushes, 1);
}

TEST_F(WorkerTest, EveryThousandthIterationReportsWhenItTakesAMetric) {
  // Empty iterations count too: 999 of them, then the metric of iteration 1000.
  for (int i = 0; i < 999; ++i) ASSERT_FALSE(idle_step_after(kInterval / 2));
  source.push(metric("ok"));
  drain();
  EXPECT_THAT(sink.reports(), ElementsAre(Pair("_velmard.collector.sent", 4), Pair("_velmard.collector.errors", 0),
                                          Pair("_velmard.collector.discarded", 0)));
  // Under steady load reports come from the iteration count alone. The empty iteration that
  // ended the drain above was number 1001, so the next report comes 999 metrics later.
  source.push(metric("ok"), 2500);
  // Iterations 1002 to 2000 take 999 metrics, which with the report's three gives 1002. Iterations
  // 2001 to 3000 take 1000, which gives 1003. The remaining 501 metrics do not reach iteration
  // 4000, so no further report follows.
  drain();
  EXPECT_THAT(sink.reports(), ElementsAre(Pair("_velmard.collector.sent", 4), Pair("_velmard.collector.errors", 0),
                                          Pair("_velmard.collector.discarded", 0),
                                          Pair("_velmard.collector.sent", 1002), Pair("_velmard.collector.errors", 0),
                                          Pair("_velmard.collector.discarded", 0),
                                          Pair("_velmard.collector.sent", 1003), Pair("_velmard.collector.errors", 0),
                                          Pair("_velmard.collector.discarded", 0)));
  // Reports made by the iteration count do not flush the sink; the frozen clock rules out an idle
  // flush.
  EXPECT_EQ(sink.log->flushes, 0);
}

TEST_F(WorkerTest, CollectedMetricsAreTracedOnlyAtTraceLevel) {
  source.push(metric("traced", 3));
  {
    // Scoped so that this capture is gone before the one at trace level is installed.
    velmard_test::LogCapture log(spdlog::level::debug);
    drain();
    EXPECT_TRUE(log.messages().empty());
  }
  source.push(metric("traced", 3));
  velmard_test::LogCapture log(spdlog::level::trace);
  drain();
  EXPECT_THAT(log.messages(), ElementsAre("Collected metric: name = traced, kind = Counter { add: 3 }"));
}

// A receiver double whose queues still hold `pending` rounds of records when the stop
// begins: each look at the queues moves one round into the channel.
struct DrainableSource : FakeSource {
  std::shared_ptr<int> pending = std::make_shared<int>(0);
  std::shared_ptr<bool> accepting = std::make_shared<bool>(true);
  std::shared_ptr<bool> processing = std::make_shared<bool>(true);
  void stop_accepting() { *accepting = false; }
  void stop_processing() {
    *processing = false;
    // Arrives after the last look at the queues, so the worker has to empty the channel once more
    // after this call or the record is lost.
    push(metric("taken"));  // what a processing thread had taken last
  }
  bool queues_empty() {
    // Guards the order of the stop: the queues must be found empty while processing still runs,
    // since nothing would move their records into the channel afterwards.
    if (!*processing) ADD_FAILURE() << "queues looked at after the processing ended";
    if (*pending == 0) return true;
    --*pending;
    push(metric("late"), 2);
    // False even when this was the last round, because the records just moved still have to be
    // taken. With 3 rounds pending the answers are false, false, false, true.
    return false;
  }
};

// Idle sleeps start at the old fixed 1 ms and settle at 8 ms; a source that can wake the worker
// is waited on once they have reached the longest.
TEST(Worker, IdleSleepsDoubleFromOneToEightMilliseconds) {
  using std::chrono::milliseconds;
  // The sleep is 2^(steps - 1) ms, capped at 8. The case of a million steps demands that the cap
  // comes before any shift, as shifting a 64-bit value that far is undefined.
  const std::pair<std::uint64_t, milliseconds> cases[] = {
      {1, milliseconds(1)}, {2, milliseconds(2)}, {3, milliseconds(4)}, {4, milliseconds(8)}, {5, milliseconds(8)},
      {1'000'000, milliseconds(8)}};
  for (auto [steps, sleep] : cases) EXPECT_EQ(cw::idle_sleep(steps), sleep) << steps;
}

TEST(Worker, TerminationHandsOverWhatIsWaitingThenReportsAndFlushes) {
  FakeSource source;
  source.push(metric("queued"), 10);
  RecordingSink sink;
  // Set before the thread starts, so the ten queued metrics have to be delivered by the
  // termination path.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto thread = cw::Worker<FakeSource, RecordingSink>::spawn({source, sink}, std::chrono::seconds(1), flag);
  // Joining comes before any look at the doubles, whose plain containers the worker thread writes
  // to.
  EXPECT_TRUE(thread.join());
  EXPECT_TRUE(source.queued->empty());
  ASSERT_EQ(sink.log->sent.size(), 13u);
  EXPECT_EQ(std::count(sink.log->sent.begin(), sink.log->sent.end(), std::pair<std::string, std::uint64_t>("queued", 1)),
            10);
  EXPECT_THAT(sink.reports(), ElementsAre(Pair("_velmard.collector.sent", 13u), Pair("_velmard.collector.errors", 0u),
                                          Pair("_velmard.collector.discarded", 0u)));
  EXPECT_EQ(sink.log->flushes, 1);
}

TEST(Worker, TerminationStopsAcceptingAndDrainsTheQueuesFirst) {
  DrainableSource source;
  *source.pending = 3;
  RecordingSink sink;
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto thread = cw::Worker<DrainableSource, RecordingSink>::spawn({source, sink}, std::chrono::seconds(1), flag);
  EXPECT_TRUE(thread.join());
  EXPECT_FALSE(*source.accepting);
  EXPECT_FALSE(*source.processing);
  EXPECT_THAT(sink.log->sent, testing::Contains(std::pair<std::string, std::uint64_t>("taken", 1)));
  // Three pending rounds of two records each.
  EXPECT_EQ(std::count(sink.log->sent.begin(), sink.log->sent.end(), std::pair<std::string, std::uint64_t>("late", 1)),
            6);
  EXPECT_EQ(sink.log->sent.back().first, "_velmard.collector.discarded") << "the report follows the last records";
}

// Counts from the worker thread what the test reads from its own.
struct CountingSink {
  using Error = std::string;
  std::shared_ptr<std::atomic<int>> sent = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> flushes = std::make_shared<std::atomic<int>>(0);
  metrics::Result<void, Error> send(const CollectedMetric&) {
    ++*sent;
    return {};
  }
  metrics::Result<void, Error> flush() {
    ++*flushes;
    return {};
  }
};

TEST(Worker, ThreadDeliversFlushesWhenIdleAndStopsOnTheFlag) {
  FakeSource source;
  source.push(metric("ok"), 3);
  CountingSink sink;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto thread = cw::Worker<FakeSource, CountingSink>::spawn({source, sink}, std::chrono::milliseconds(1), flag);
  // The three metrics, then at the first idle flush the three report metrics.
  EXPECT_TRUE(velmard_test::wait_until([&] { return *sink.flushes >= 1 && *sink.sent == 6; }));
  flag->store(true);
  EXPECT_TRUE(thread.join());
  // Still six after the stop: nothing was sent, rejected or discarded since the last report, so
  // termination adds no other.
  EXPECT_EQ(*sink.sent, 6);
}

// The collector's channel as the worker's source: it can wait for the processing threads.
struct ChannelSource {
  std::shared_ptr<metrics_collector::ipc::MetricReceiver> receiver;
  std::optional<CollectedMetric> pop() { return receiver->try_pop(); }
  bool wait_for_metrics(std::chrono::nanoseconds timeout) { return receiver->wait(timeout); }
};

// After a long idle spell the worker waits on the channel (here with neither a time-out nor an
// idle flush within the hour), and the first metric a processing thread offers wakes it.
TEST(Worker, AnIdleWorkerIsWokenByTheFirstMetricOffered) {
  metrics_collector::SharedMetricsMap names;
  names.register_metric(metrics::MetricId{1}, "woken");
  auto channel = metrics_collector::ipc::metric_channel(64, 2, names);
  auto receiver = std::make_shared<metrics_collector::ipc::MetricReceiver>(std::move(channel.receiver));
  const auto lane = channel.sender.lane(1);
  CountingSink sink;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto thread = cw::Worker<ChannelSource, CountingSink>::spawn({ChannelSource{receiver}, sink}, std::chrono::hours(1), flag,
                                                               metrics::system_clock(), std::chrono::hours(1));
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(velmard_test::wait_until([&] { return receiver->waiting(); })) << "round " << round;
    ASSERT_EQ(lane.offer(names.lookup(metrics::MetricId{1}), MetricKind::counter(1)), metrics::PushResult::Pushed);
    EXPECT_TRUE(velmard_test::wait_until([&] { return *sink.sent == round; })) << "round " << round;
  }
  flag->store(true);
  (void)lane.offer(names.lookup(metrics::MetricId{1}), MetricKind::counter(1));  // wakes it to see the flag
  EXPECT_TRUE(thread.join());
  EXPECT_EQ(*sink.flushes, 1) << "only the stop's flush";
}

// The combined sink of a collector that sends over UDP and aggregates in process.
TEST(CombinedSink, MetricRejectedOverUdpNeverReachesTheAggregator) {
  using velmard::udp_sink::Endpoint;
  auto udp = velmard::UdpSyncSink::create(Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
                                          Endpoint(boost::asio::ip::make_address("127.0.0.1"), 9), 64, 1);
  ASSERT_TRUE(udp);
  auto aggregator = velmard::aggregator::Aggregator::with_gauge_lifetime({50}, std::chrono::seconds(300));
  // Gives the aggregator's side the same error type as the UDP side, so the combined sink has one
  // error type to return.
  auto to_udp_error = [](metrics::Error) { return velmard::udp_sink::UdpSinkError{}; };
  using Local = velmard::SinkMapErr<velmard::aggregator::AggregatorSink, velmard::udp_sink::UdpSinkError,
                                    decltype(to_udp_error)>;
  velmard::Combine<velmard::UdpSyncSink, Local> combined(std::move(*udp),
                                                         Local(velmard::aggregator::AggregatorSink(aggregator),
                                                               to_udp_error));
  FakeSource source;
  // A frame is the name plus 24 bytes, so this one takes 29 and fits the payload of 64.
  source.push(metric("short", 2));
  source.push(metric(std::string(41, 'x'), 5));  // a 65-byte frame exceeds the 64-byte payload
  cw::Worker<FakeSource, decltype(combined)> worker(source, std::move(combined));
  while (worker.step(std::chrono::seconds(1), &cw::Clock::now)) {
  }
  // The oversized metric counts once, as an error, and not also as sent.
  EXPECT_EQ(worker.internal().sent_metric().value(), 1u);
  EXPECT_EQ(worker.internal().errors_metric().value(), 1u);
  EXPECT_EQ(aggregator->dataset().counter_value("short"), 2u);
  // No value at all, as opposed to a counter of 0, shows that the aggregator was not given the
  // name.
  EXPECT_EQ(aggregator->dataset().counter_value(std::string(41, 'x')), std::nullopt);
}

}  // namespace
