/*
 * Drives statsd lines from raw datagrams to the figures of a snapshot. The handler tests pass
 * bytes straight to a StatsdHandler, which records good lines in the aggregator and counts and
 * logs bad ones; aggregate then ends the interval, and by_name turns the result into a map for
 * lookups. They call on_quiet between the datagram and the snapshot, as a receive thread would.
 * The last test sends through real UDP sockets to running threads, so it has to poll for its
 * result.
 */
#include <metrics_server/aggregator/statsd_input.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include <metrics_server/aggregator/aggregator.h>
#include <metrics_server/aggregator/tick.h>

#include "log_capture.h"

namespace velmard::aggregator {
namespace {

using namespace std::chrono_literals;
using velmard_test::LogCapture;
using velmard_test::wait_until;

// A snapshot by name; a name reported twice fails the test.
std::map<std::string, AggregatedMetricKind> by_name(const AggregatedTimestamp& snapshot) {
  std::map<std::string, AggregatedMetricKind> out;
  for (const auto& metric : snapshot.data) EXPECT_TRUE(out.emplace(*metric.metric_name, metric.kind).second) << *metric.metric_name;
  return out;
}

// One receive thread's handler on an aggregator with the statsd input on.
class StatsdHandlerTest : public testing::Test {
 protected:
  // Without this call a snapshot has no statsd_bad_lines entry, and looking it up with at() would
  // throw.
  void SetUp() override { aggregator_->report_statsd_bad_lines(); }
  // One datagram, then what the receive thread does once its socket has nothing queued.
  void feed(const std::string& datagram) {
    handler_.on_datagram(std::as_bytes(std::span(datagram.data(), datagram.size())));
    handler_.on_quiet();
  }
  std::map<std::string, AggregatedMetricKind> snapshot() { return by_name(aggregate(*aggregator_, 0)); }

  LogCapture logs_{spdlog::level::info};
  // Declaration order matters from here on: the bad-line log is built from the aggregator and the
  // clock, and the handler from the aggregator and the log.
  std::shared_ptr<Aggregator> aggregator_ = Aggregator::with_gauge_lifetime({50, 90}, 300s);
  // The bad-line log's clock, moved by hand.
  std::shared_ptr<metrics::ManualClock> clock_ =
      std::make_shared<metrics::ManualClock>(metrics::Clock::WallTime{}, metrics::Clock::MonotonicTime{} + 1s);
  std::shared_ptr<StatsdBadLineLog> bad_lines_ = std::make_shared<StatsdBadLineLog>(aggregator_, clock_, 1s);
  StatsdHandler handler_{aggregator_, bad_lines_};
};

TEST_F(StatsdHandlerTest, EveryTypeReachesTheSnapshot) {
  feed("gorets:1|c|@0.1\ngorets:2|c\r\n"
       "gaugor:333|g\ngaugor:-10|g\ngaugor:+4|g\n"
       "glork:320|ms|@0.1\nglork:100|ms\n"
       "uniques:765|s\nuniques:766|s\nuniques:765|s\n"
       "req:1|c|#route:/a,code:200\nreq:1|c|#code:200,route:/a\n"
       "multi:1:2:3|c\n");
  const auto s = snapshot();
  // The 1 sampled at 0.1 stands for 10, and the unsampled 2 brings it to 12.
  EXPECT_EQ(std::get<CounterValue>(s.at("gorets")).value, 12u);
  // The signed values adjust the gauge in line order: 333 - 10 + 4 = 327.
  EXPECT_EQ(std::get<GaugeValue>(s.at("gaugor")).value, 327u);
  const auto& glork = std::get<TimingValue>(s.at("glork"));
  EXPECT_EQ(glork.count, 11u) << "320 ms sampled at 0.1 counts ten times";
  // Timer figures are read from a histogram's slots, so they are compared within 0.1 %, which is
  // 0.32 ms here.
  EXPECT_NEAR(static_cast<double>(glork.max), 320e6, 320e6 * 1e-3);
  EXPECT_NEAR(static_cast<double>(glork.min), 100e6, 100e6 * 1e-3);
  // Ten of the eleven values are 320 ms, so the sixth in order, the median, is one of them.
  EXPECT_NEAR(static_cast<double>(glork.median), 320e6, 320e6 * 1e-3);
  EXPECT_EQ(std::get<GaugeValue>(s.at("uniques")).value, 2u) << "distinct members";
  EXPECT_EQ(std::get<CounterValue>(s.at("req;code=200;route=/a")).value, 2u) << "tag order does not matter";
  EXPECT_EQ(std::get<CounterValue>(s.at("multi")).value, 6u);
  // 2 gorets + 3 gaugor + 2 glork + 3 uniques + 2 req + 3 multi = 15; a sample rate does not
  // multiply this count.
  EXPECT_EQ(std::get<CounterValue>(s.at("_velmard.aggregator.received")).value, 15u) << "every value of a line counts";
  EXPECT_EQ(std::get<CounterValue>(s.at("_velmard.aggregator.statsd_bad_lines")).value, 0u);
  EXPECT_TRUE(logs_.messages().empty());

  // Sets start afresh every interval, like counters; the gauge stays.
  feed("uniques:767|s\n");
  const auto next = snapshot();
  EXPECT_EQ(std::get<GaugeValue>(next.at("uniques")).value, 1u);
  EXPECT_FALSE(next.count("gorets"));
  EXPECT_EQ(std::get<GaugeValue>(next.at("gaugor")).value, 327u);
}

TEST_F(StatsdHandlerTest, BadLinesAreDroppedOneByOneCountedAndLoggedRateLimited) {
  // The good values 1, 2 and 4 add up to 7 only if all three lines are kept. The bad ones have an
  // unknown type, an empty name and a name that is not UTF-8. The last line counts although no
  // line feed ends it.
  feed("good:1|c\nbad:1|x\ngood:2|c\n:1|c\nalso\xff:1|c\ngood:4|c");
  auto s = snapshot();
  EXPECT_EQ(std::get<CounterValue>(s.at("good")).value, 7u) << "the good lines of the datagram are kept";
  EXPECT_EQ(std::get<CounterValue>(s.at("_velmard.aggregator.statsd_bad_lines")).value, 3u);
  EXPECT_EQ(std::get<CounterValue>(s.at("_velmard.aggregator.received")).value, 3u);
  // Three lines were bad, but only the first is logged; the other two wait as a suppressed count.
  ASSERT_EQ(logs_.messages(), std::vector<std::string>{R"(Dropped a bad statsd line (unknown type): "bad:1|x")"});

  clock_->advance(999ms);
  feed("still:bad|c");
  EXPECT_EQ(logs_.messages().size(), 1u) << "within the interval only the count grows";
  // This completes the 1 s interval begun by the first message, so the next bad line may be logged
  // again.
  clock_->advance(1ms);
  feed("late\n");
  ASSERT_EQ(logs_.messages().size(), 3u);
  // The suppressed three are the empty name, the name that is not UTF-8 and "still:bad|c"; the
  // summary repeats the text logged first.
  EXPECT_EQ(logs_.messages()[1], R"(Dropped a bad statsd line (unknown type): "bad:1|x" (3 similar messages suppressed))");
  EXPECT_EQ(logs_.messages()[2], R"(Dropped a bad statsd line (no colon after the name): "late")");
  s = snapshot();
  // The count restarts with each snapshot, so only "still:bad|c" and "late" are in it.
  EXPECT_EQ(std::get<CounterValue>(s.at("_velmard.aggregator.statsd_bad_lines")).value, 2u);
}

TEST(StatsdTagBounds, LinesBeyondTheTagBoundsAreDroppedAndCountedWithTheBounds) {
  Bounds bounds;
  bounds.tags = metrics::TagLimits{.max_tags = 2, .max_key_length = 4, .max_value_length = 8};
  auto aggregator = std::make_shared<Aggregator>(std::vector<std::uint16_t>{50}, 300s, metrics::system_clock(), bounds);
  aggregator->report_statsd_bad_lines();
  StatsdHandler handler(aggregator, std::make_shared<StatsdBadLineLog>(aggregator));
  // Each refused line breaks one bound: "many" has 3 tags where 2 are allowed, "long" a value of 9
  // characters against 8, and "key" a key of 5 against 4.
  const std::string datagram =
      "ok:1|c|#b:2,a:1\nok;b=2;a=1:2|c\nmany:1|c|#a:1,b:2,c:3\nlong:1|c|#a:123456789\nkey:1|c|#abcde:1\n";
  handler.on_datagram(std::as_bytes(std::span(datagram.data(), datagram.size())));
  handler.on_quiet();
  const auto s = by_name(aggregate(*aggregator, 0));
  EXPECT_EQ(std::get<CounterValue>(s.at("ok;a=1;b=2")).value, 3u) << "both forms make one series";
  // These lines are well formed, so they count here and leave the bad-line count at 0.
  EXPECT_EQ(std::get<CounterValue>(s.at(std::string(kDroppedTagsName))).value, 3u);
  EXPECT_EQ(std::get<CounterValue>(s.at("_velmard.aggregator.statsd_bad_lines")).value, 0u);
  EXPECT_FALSE(s.count("many") || s.count("long") || s.count("key"));
}

TEST(StatsdBadLineCount, AbsentFromSnapshotsWithoutTheStatsdInput) {
  const auto aggregator = Aggregator::with_gauge_lifetime({}, 300s);
  EXPECT_FALSE(by_name(aggregate(*aggregator, 0)).count("_velmard.aggregator.statsd_bad_lines"));
}

// The receive threads on a real socket: lines of several datagrams from several clients.
TEST(StatsdReceivers, DatagramsFromClientsReachTheAggregator) {
  const auto aggregator = Aggregator::with_gauge_lifetime({}, 300s);
  TerminationFlag flag = std::make_shared<std::atomic<bool>>(false);
  // Port 0 lets the system pick a free port, which is then read back from the first socket.
  auto sockets = bind_receive_sockets("127.0.0.1:0", 2);
  ASSERT_TRUE(sockets);
  const std::uint16_t port = sockets->front().local_port();
  auto threads = spawn_statsd_receivers(std::move(*sockets), flag, aggregator);
  ASSERT_TRUE(threads);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int client = 0; client < 8; ++client) {
    // A new socket for each round makes each datagram come from a client of its own.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::string datagram = "hits:1|c\nhits:2|c\nlast:" + std::to_string(client) + "|g\n";
    ASSERT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(datagram.size()));
    ::close(fd);
  }
  // Delivery is asynchronous, hence the wait: 8 clients send 3 values each, 24 in all. The hits
  // below also reach 24, but as a sum, 8 * (1 + 2).
  EXPECT_TRUE(wait_until([&] { return aggregator->metrics_received() == 24; })) << aggregator->metrics_received();
  EXPECT_EQ(aggregator->dataset().counter_value("hits"), 24u);
  // The threads run until the flag is set, so it has to come before the joins.
  flag->store(true);
  for (auto& thread : *threads) EXPECT_TRUE(thread.join());
}

}  // namespace
}  // namespace velmard::aggregator
