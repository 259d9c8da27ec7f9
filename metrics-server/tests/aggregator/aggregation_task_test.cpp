/*
 * Runs aggregator_task against real loopback sockets: which sections it refuses, what a refused
 * start leaves behind, and what a running thread sends to a Graphite backend until its flag is
 * set. Listening ports are chosen by the system through port 0, so the tests need no fixed free
 * port. A virtual clock makes the timestamps predictable where they matter. Tests that start
 * backends wait at the end until no thread named "Graphite" is left, because joining the
 * aggregation thread does not cover those.
 */
#include <metrics_server/aggregator/aggregation_task.h>

#include <atomic>
#include <chrono>
#include <filesystem>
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
#include <metrics_server/aggregator/carry_over.h>

#include "log_capture.h"
#include "temp_dir.h"
#include "thread_census.h"
#include "virtual_clock.h"

namespace velmard::aggregator {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using processing::SendStatus;
using processing::SnapshotSender;

TerminationFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

metrics::CollectedMetric metric(const std::string& name, metrics::MetricKind kind) {
  return metrics::CollectedMetric{metrics::make_shared_name(name), kind};
}

std::shared_ptr<Aggregator> new_aggregator(std::vector<std::uint16_t> percentiles = {50, 999}) {
  return Aggregator::with_gauge_lifetime(std::move(percentiles), 300s);
}

// Units that are zero are left out, even between others: 500000003ns is 500 ms and 3 ns with no
// microsecond part. A zero duration still prints as "0s".
TEST(AggregatorTaskTest, ShortDurationText) {
  const std::pair<Nanos, const char*> cases[] = {
      {999ms, "999ms"}, {500ms, "500ms"}, {1500us, "1ms 500us"}, {0ns, "0s"}, {1ns, "1ns"}, {500000003ns, "500ms 3ns"},
      {999999999ns, "999ms 999us 999ns"},
  };
  for (const auto& [interval, text] : cases) EXPECT_EQ(short_duration_text(interval), text);
}

backends::GraphiteConfig graphite_at(std::uint16_t port) {
  backends::GraphiteConfig graphite;
  graphite.address = "127.0.0.1:" + std::to_string(port);
  return graphite;
}

// Each refusal is checked by its kind and by the full text of its error chain.
TEST(AggregatorTaskTest, RefusesBadSectionsInOrder) {
  asio::io_context io;
  // Stays bound for the whole test, so that any attempt to bind the same address fails with
  // EADDRINUSE.
  asio::ip::udp::socket taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  // Lets the system pick a TCP port and then closes it, which leaves a port number where nothing
  // of this test listens.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto closed = probe.local_endpoint().port();
  probe.close();

  struct Case {
    std::optional<std::string> listen;
    std::vector<BackendConfig> backends;
    Nanos interval;
    Error::Kind kind;
    std::string chain;
  };
  // The first case has three faults at once, a busy address, no backends and a 999 ms interval,
  // and must report the missing backends. The second has only the busy address wrong, the third
  // only the interval.
  const Case cases[] = {
      // No backends is refused before any socket is bound.
      {busy, {}, 999ms, Error::Kind::NoBackends, "No backends were specified in config for the aggregation"},
      {busy, {graphite_at(closed)}, 5s, Error::Kind::UdpBind,
       "Unable to bind UDP socket to " + busy + "\nCaused by:\n  -> EADDRINUSE: Address already in use"},
      {std::nullopt, {graphite_at(closed)}, 999ms, Error::Kind::TooShortSendInterval,
       "Send interval is shorter than one second: 999ms"},
  };
  const velmard_test::TempDir cache;
  for (const auto& c : cases) {
    Config config;
    config.cache_directory = cache.path().string();
    config.listen_address = c.listen;
    config.backends = c.backends;
    config.send_interval = c.interval;
    auto started = aggregator_task(new_aggregator(), config, new_flag());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, c.kind);
    EXPECT_EQ(started.error().to_error().chain(), c.chain);
  }
  // The refused starts dropped the backends' sending ends, which ends their threads in their
  // own time; none may still run when the process exits and its statics go.
  EXPECT_TRUE(velmard_test::wait_until([] { return velmard_test::threads_named("Graphite") == 0; }));
}

// A start that fails after taking the last run's interval puts it back for the next start.
TEST(AggregatorTaskTest, AStartThatFailsLeavesTheCarriedIntervalToTheNextOne) {
  asio::io_context io;
  asio::ip::udp::socket taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const velmard_test::TempDir cache;
  // The interval in nanoseconds equals the 5 s send_interval set below and the value passed to
  // take_carry_over at the end.
  const CarryOver carry{kBaseSeconds, 5'000'000'000, {{"c", 3}}, {}, {}, {}};
  ASSERT_TRUE(write_carry_over(cache.path(), carry));
  Config config;
  config.listen_address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  // The list must not be empty, or the start would be refused as NoBackends before it reached the
  // bind. The test needs no connection to this port.
  config.backends = {graphite_at(1)};
  config.send_interval = 5s;
  config.cache_directory = cache.path().string();
  auto started = aggregator_task(new_aggregator(), config, new_flag(), std::make_shared<VirtualClock>(kBase, 0ms));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, Error::Kind::UdpBind);
  // Reads the directory as the next start would. Had the failed start kept the interval, there
  // would be no carry to compare.
  const auto again = take_carry_over(cache.path(), 5'000'000'000);
  ASSERT_TRUE(again.carry);
  EXPECT_EQ(*again.carry, carry);
  EXPECT_TRUE(velmard_test::wait_until([] { return velmard_test::threads_named("Graphite") == 0; }));
}

// With nothing handed over the first snapshot takes the second boundary after the start; the
// stop leaves the interval in progress in the cache directory instead of sending it.
TEST(AggregatorTaskTest, AggregationThreadFeedsTheBackendsUntilTheFlagIsSet) {
  asio::io_context io;
  asio::ip::tcp::acceptor carbon(io, {asio::ip::make_address("127.0.0.1"), 0});
  const velmard_test::TempDir cache;
  Config config;
  config.backends = {graphite_at(carbon.local_endpoint().port())};
  config.send_interval = 1s;
  config.cache_directory = cache.path().string();
  auto flag = new_flag();
  auto clock = std::make_shared<VirtualClock>(kBase, 0ms);
  // Set before the task starts, because its thread triggers the callback. The fifth read belongs
  // to the third tick, which is still sent, hence the three snapshots expected below. The captured
  // locals outlive the thread, which is joined in this scope.
  clock->on_wall_read = [&] {
    if (clock->wall_reads.size() == 5) flag->store(true);  // the start, alignment + 3 ticks
  };
  auto aggregator = new_aggregator();
  // Dispatched before the start, so it lands in the first snapshot: c is 2 and one metric was
  // received. The later snapshots have received nothing.
  aggregator->dispatch(metric("c", metrics::MetricKind::counter(2)));
  auto thread = aggregator_task(aggregator, config, flag, clock);
  ASSERT_TRUE(thread) << thread.error().to_error().chain();
  asio::ip::tcp::socket peer(io);
  // Blocks until the backend connects.
  carbon.accept(peer);
  EXPECT_TRUE(thread->join());
  std::string bytes;
  boost::system::error_code ec;
  asio::read(peer, asio::dynamic_buffer(bytes), ec);  // EOF once the backend thread has ended
  // One second between snapshots, as send_interval asks. The counter c appears once only, while
  // the received counter is sent even at 0.
  EXPECT_EQ(bytes,
            "c 2 1700000402\n_velmard.aggregator.received 1 1700000402\n"
            "_velmard.aggregator.received 0 1700000403\n"
            "_velmard.aggregator.received 0 1700000404\n");
  // Written by the stop, for the next start to take over.
  EXPECT_TRUE(std::filesystem::exists(cache.path() / kCarryOverFileName));
  EXPECT_TRUE(velmard_test::wait_until([] { return velmard_test::threads_named("Graphite") == 0; }));
}

}  // namespace
}  // namespace velmard::aggregator
