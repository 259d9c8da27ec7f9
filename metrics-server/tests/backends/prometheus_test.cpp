// Prometheus backend: exposition text, name rule, the bounded unscraped list and the HTTP
// endpoint (keep-alive, HTTP/1.0, any method and path, bind and lookup failures).

#include <metrics_server/backends/prometheus.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "event_loop_thread.h"

#include <log_capture.h>

namespace velmard::aggregator::backends::prometheus {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

AggregatedMetric metric(const char* name, AggregatedMetricKind kind) {
  return AggregatedMetric{std::make_shared<const std::string>(name), std::move(kind)};
}

TimingValue timer_with_two_quantiles() {
  return TimingValue{.mean = 2.5, .std = 0.5, .max = 900, .min = 100, .sum = 5000, .count = 4, .median = 250,
                     .quantiles = {{0.5, 260}, {0.99, 890}}, .buckets = {}};
}

TEST(PrometheusRender, CounterGaugeAndTimerWithQuantiles) {
  AggregatedTimestamp snapshot{{metric("ovra.bgwr.buffers_backend", CounterValue{42}),
                                metric("1min.load", GaugeValue{7}),
                                metric("query.time", timer_with_two_quantiles())},
                               1700000000};
  EXPECT_EQ(render_snapshots({snapshot}), R"(# TYPE ovra_bgwr_buffers_backend counter
ovra_bgwr_buffers_backend 42 1700000000000
# TYPE _min_load gauge
_min_load 7 1700000000000
# TYPE query_time summary
query_time_sum 5000 1700000000000
query_time_count 4 1700000000000
query_time{quantile="1"} 900 1700000000000
query_time{quantile="0.5"} 250 1700000000000
query_time{quantile="0.5"} 260 1700000000000
query_time{quantile="0.99"} 890 1700000000000
)");
}

TEST(PrometheusRender, SnapshotsInArrivalOrderEachWithItsTimestamp) {
  std::vector<AggregatedTimestamp> snapshots{{{metric("c", CounterValue{1})}, 10},
                                             {{metric("c", CounterValue{2}), metric("t", TimingValue{})}, 20}};
  EXPECT_EQ(render_snapshots(snapshots), R"(# TYPE c counter
c 1 10000
# TYPE c counter
c 2 20000
# TYPE t summary
t_sum 0 20000
t_count 0 20000
t{quantile="1"} 0 20000
t{quantile="0.5"} 0 20000
)");
  EXPECT_EQ(render_snapshots({}), "");
  EXPECT_EQ(render_snapshots({AggregatedTimestamp{{}, 5}}), "");
}

TEST(PrometheusRender, CounterTotalsTakeTheSuffixAndLeaveOtherKindsAlone) {
  AggregatedTimestamp snapshot{{metric("a.b", CounterValue{42}), metric("g", GaugeValue{7}),
                                metric("t", TimingValue{})},
                               10};
  EXPECT_EQ(render_snapshots({snapshot}, Exposition{.counter_totals = true}), R"(# TYPE a_b_total counter
a_b_total 42 10000
# TYPE g gauge
g 7 10000
# TYPE t summary
t_sum 0 10000
t_count 0 10000
t{quantile="1"} 0 10000
t{quantile="0.5"} 0 10000
)");
}

TEST(PrometheusTotals, RunningTotalPerNameThatNeverGoesDown) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Step {
    std::vector<AggregatedMetric> in;
    std::vector<std::uint64_t> totals;  // of the counters of `in`, in order
  };
  const std::vector<Step> steps = {
      {{metric("a", CounterValue{5}), metric("b", CounterValue{1})}, {5, 1}},
      {{metric("a", CounterValue{0}), metric("g", GaugeValue{3})}, {5}},  // a quiet interval keeps the total
      {{metric("b", CounterValue{2}), metric("a", CounterValue{10})}, {3, 15}},
      {{metric("a", CounterValue{kMax})}, {kMax}},  // saturates: a wrap would read as a reset
      {{metric("a", CounterValue{1})}, {kMax}},
  };
  CounterTotals totals;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    AggregatedTimestamp snapshot{steps[i].in, i};
    totals.accumulate(snapshot);
    std::vector<std::uint64_t> seen;
    for (const auto& m : snapshot.data) {
      if (const auto* c = std::get_if<CounterValue>(&m.kind)) seen.push_back(c->value);
      if (const auto* g = std::get_if<GaugeValue>(&m.kind)) {
        EXPECT_EQ(g->value, 3u) << "gauges pass unchanged";
      }
    }
    EXPECT_EQ(seen, steps[i].totals);
  }
}

TEST(PrometheusRender, MetricNames) {
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"ovra.bgwr.buffers_backend", "ovra_bgwr_buffers_backend"},
      {"1min.load", "_min_load"},
      {"", "_"},
      {"caf\xc3\xa9.hits", "caf__hits"},         // one accented letter, one "_"
      {"\xc2\xb2x", "_x"},                       // superscript two is numeric
      {"\xd9\xa3" "abc", "_abc"},                // Arabic-Indic digit three
      {"a\xd9\xa3", "a_"},                       // numeric later on is just a non-matching character
      {"Ab:c_9", "Ab:c_9"},
      {"9", "_"},
      {"a b\t\xff", "a_b__"},                    // a malformed byte counts as one character
      {"\xe2\x82\xac", "_"},                     // one three-byte character, one "_"
  };
  for (const auto& c : cases) EXPECT_EQ(refactor_metric_name(c.name), c.expected) << c.name;
}

TEST(PrometheusRender, QuantileText) {
  const struct {
    double q;
    const char* text;
  } cases[] = {{0.5, "0.5"}, {0.99, "0.99"}, {0.999, "0.999"}, {1.0, "1"}, {0.0, "0"},
               {0.00001, "0.00001"}, {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(format_quantile(c.q), c.text);
}

// ----- bounded unscraped list -----

AggregatedTimestamp numbered(std::uint64_t ts) { return AggregatedTimestamp{{metric("m", CounterValue{ts})}, ts}; }

std::vector<std::uint64_t> timestamps(const std::vector<AggregatedTimestamp>& snapshots) {
  std::vector<std::uint64_t> out;
  for (const auto& s : snapshots) out.push_back(s.timestamp);
  return out;
}

TEST(PrometheusStore, DropsOldestBeyondCountAndWarnsOncePerEpisode) {
  velmard_test::LogCapture log;
  SnapshotStore store(StoreLimits{.max_snapshots = 3, .max_bytes = std::size_t{1} << 30});
  for (std::uint64_t ts = 1; ts <= 6; ++ts) store.push(numbered(ts));
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(log.count("is not scraped"), 1u);
  EXPECT_EQ(timestamps(store.take_all()), (std::vector<std::uint64_t>{4, 5, 6}));
  EXPECT_EQ(log.count("dropped 3 unscraped snapshot(s)"), 1u);

  // A scrape ends the episode: the next overflow warns again.
  for (std::uint64_t ts = 7; ts <= 10; ++ts) store.push(numbered(ts));
  EXPECT_EQ(log.count("is not scraped"), 2u);
  EXPECT_EQ(timestamps(store.take_all()), (std::vector<std::uint64_t>{8, 9, 10}));
  EXPECT_TRUE(store.take_all().empty());
}

TEST(PrometheusStore, DropsOldestBeyondMemoryButKeepsTheNewest) {
  const std::size_t one = SnapshotStore::footprint(numbered(1));
  SnapshotStore store(StoreLimits{.max_snapshots = 1000, .max_bytes = 2 * one + 1});
  for (std::uint64_t ts = 1; ts <= 4; ++ts) store.push(numbered(ts));
  EXPECT_EQ(timestamps(store.take_all()), (std::vector<std::uint64_t>{3, 4}));

  SnapshotStore tiny(StoreLimits{.max_snapshots = 1000, .max_bytes = 1});
  tiny.push(numbered(1));
  tiny.push(numbered(2));
  EXPECT_EQ(timestamps(tiny.take_all()), (std::vector<std::uint64_t>{2}));
}

// ----- HTTP endpoint -----

// The backend's event loop on its own thread, as the backend runner provides it.
using Loop = velmard_test::EventLoopThread;

class PrometheusEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    auto result = loop_.run(Prometheus::init(PrometheusConfig{"127.0.0.1:0"}));
    ASSERT_TRUE(result) << result.error().to_error().chain();
    backend_.emplace(std::move(*result));
  }
  void TearDown() override {
    loop_.stop();  // the backend and its tasks go with a stopped loop, as on the backend thread
    backend_.reset();
  }

  void deliver(const AggregatedTimestamp& snapshot) {
    auto sent = loop_.run(backend_->send(snapshot));
    ASSERT_TRUE(sent);
  }

  tcp::socket connect() {
    tcp::socket socket(client_io_);
    socket.connect(backend_->local_endpoint());
    return socket;
  }

  static http::response<http::string_body> exchange(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                                    http::verb verb, const char* target, unsigned version) {
    http::request<http::string_body> request(verb, target, version);
    request.set(http::field::host, "localhost");
    if (verb == http::verb::post) request.body() = "ignored";
    request.prepare_payload();
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response;
  }

  Loop loop_;
  std::optional<Prometheus> backend_;
  asio::io_context client_io_;
};

TEST_F(PrometheusEndpoint, KeepAliveConnectionGetsEachSnapshotOnce) {
  deliver(AggregatedTimestamp{{metric("a.b", CounterValue{3})}, 100});
  auto socket = connect();
  boost::beast::flat_buffer buffer;

  auto first = exchange(socket, buffer, http::verb::get, "/metrics", 11);
  EXPECT_EQ(first.result_int(), 200u);
  EXPECT_EQ(first.body(), "# TYPE a_b counter\na_b 3 100000\n");
  EXPECT_EQ(first[http::field::content_length], std::to_string(first.body().size()));
  EXPECT_FALSE(first[http::field::date].empty());
  EXPECT_EQ(first[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(first.keep_alive());

  // Same connection: nothing new, an empty 200; then a later snapshot only.
  auto second = exchange(socket, buffer, http::verb::get, "/metrics", 11);
  EXPECT_EQ(second.result_int(), 200u);
  EXPECT_EQ(second.body(), "");
  deliver(AggregatedTimestamp{{metric("g", GaugeValue{9})}, 200});
  auto third = exchange(socket, buffer, http::verb::get, "/metrics", 11);
  EXPECT_EQ(third.body(), "# TYPE g gauge\ng 9 200000\n");
}

TEST_F(PrometheusEndpoint, AnyMethodAndPathEmptiesTheListForTheFirstScraperOnly) {
  deliver(numbered(1));
  deliver(numbered(2));
  auto first_scraper = connect();
  auto second_scraper = connect();
  boost::beast::flat_buffer first_buffer;
  boost::beast::flat_buffer second_buffer;
  auto taken = exchange(first_scraper, first_buffer, http::verb::post, "/x", 11);
  EXPECT_EQ(taken.body(), "# TYPE m counter\nm 1 1000\n# TYPE m counter\nm 2 2000\n");
  EXPECT_EQ(exchange(second_scraper, second_buffer, http::verb::get, "/", 11).body(), "");
  deliver(numbered(3));
  EXPECT_EQ(exchange(second_scraper, second_buffer, http::verb::get, "/metrics", 11).body(),
            "# TYPE m counter\nm 3 3000\n");
}

TEST_F(PrometheusEndpoint, Http10IsAnsweredInKindAndTheConnectionClosed) {
  deliver(numbered(5));
  auto socket = connect();
  boost::beast::flat_buffer buffer;
  auto response = exchange(socket, buffer, http::verb::get, "/metrics", 10);
  EXPECT_EQ(response.version(), 10u);
  EXPECT_EQ(response.body(), "# TYPE m counter\nm 5 5000\n");
  EXPECT_FALSE(response.keep_alive());
  char byte = 0;
  boost::system::error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(PrometheusEndpoint, HeadGetsTheHeadersWithoutBodyAndTheConnectionStaysUsable) {
  deliver(numbered(1));
  auto socket = connect();
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> head(http::verb::head, "/metrics", 11);
  head.set(http::field::host, "localhost");
  http::write(socket, head);
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to HEAD has no body, whatever its length says
  http::read(socket, buffer, parser);
  EXPECT_EQ(parser.get().result_int(), 200u);
  EXPECT_EQ(parser.get()[http::field::content_length], std::to_string(std::string("# TYPE m counter\nm 1 1000\n").size()));
  EXPECT_EQ(parser.get()[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(parser.get().keep_alive());

  deliver(numbered(2));
  EXPECT_EQ(exchange(socket, buffer, http::verb::get, "/metrics", 11).body(), "# TYPE m counter\nm 2 2000\n");
}

TEST(PrometheusTotalsEndpoint, EachScrapeCarriesTheTotalsOfItsSnapshots) {
  Loop loop;
  PrometheusConfig config{"127.0.0.1:0"};
  config.counter_totals = true;
  auto backend = loop.run(Prometheus::init(config));
  ASSERT_TRUE(backend) << backend.error().to_error().chain();
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(backend->local_endpoint());
  boost::beast::flat_buffer buffer;
  auto scrape = [&] {
    http::request<http::empty_body> request(http::verb::get, "/metrics", 11);
    request.set(http::field::host, "localhost");
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response.body();
  };
  ASSERT_TRUE(loop.run(backend->send(AggregatedTimestamp{{metric("q", CounterValue{4})}, 1})));
  ASSERT_TRUE(loop.run(backend->send(AggregatedTimestamp{{metric("q", CounterValue{6})}, 2})));
  EXPECT_EQ(scrape(), "# TYPE q_total counter\nq_total 4 1000\n# TYPE q_total counter\nq_total 10 2000\n");
  ASSERT_TRUE(loop.run(backend->send(AggregatedTimestamp{{metric("q", CounterValue{1})}, 3})));
  EXPECT_EQ(scrape(), "# TYPE q_total counter\nq_total 11 3000\n");
  loop.stop();
}

TEST(PrometheusBound, ScrapeAfterOverflowServesTheNewestSnapshots) {
  Loop loop;
  auto backend = loop.run(Prometheus::init(PrometheusConfig{"127.0.0.1:0"}, StoreLimits{.max_snapshots = 2}));
  ASSERT_TRUE(backend) << backend.error().to_error().chain();
  for (std::uint64_t ts = 1; ts <= 3; ++ts) ASSERT_TRUE(loop.run(backend->send(numbered(ts))));
  asio::io_context client_io;
  tcp::socket socket(client_io);
  socket.connect(backend->local_endpoint());
  http::request<http::string_body> request(http::verb::get, "/metrics", 11);
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  EXPECT_EQ(response.body(), "# TYPE m counter\nm 2 2000\n# TYPE m counter\nm 3 3000\n");
  loop.stop();
}

// ----- connection limits -----

class PrometheusLimits : public ::testing::Test {
 protected:
  void start(PrometheusConfig config) {
    config.listening_address = "127.0.0.1:0";
    auto result = loop_.run(Prometheus::init(config));
    ASSERT_TRUE(result) << result.error().to_error().chain();
    backend_.emplace(std::move(*result));
  }
  void TearDown() override {
    loop_.stop();
    backend_.reset();
  }

  // A client socket whose reads give up after a generous time, so a connection the server
  // failed to close fails the test instead of hanging it.
  tcp::socket connect() {
    tcp::socket socket(client_io_);
    socket.connect(backend_->local_endpoint());
    const timeval patience{30, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    return socket;
  }
  static void send_text(tcp::socket& socket, std::string_view text) { asio::write(socket, asio::buffer(text)); }
  // Reads until the server closes: true for an orderly end or reset, false when the read
  // gave up waiting (the connection was left open).
  static bool closed_by_server(tcp::socket& socket) {
    char byte = 0;
    boost::system::error_code ec;
    while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  static std::string scrape(tcp::socket& socket, boost::beast::flat_buffer& buffer) {
    send_text(socket, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return std::to_string(response.result_int());
  }

  Loop loop_;
  std::optional<Prometheus> backend_;
  asio::io_context client_io_;
};

TEST_F(PrometheusLimits, SilentSlowAndIdleClientsAreLetGo) {
  PrometheusConfig config;
  config.read_timeout = std::chrono::milliseconds(100);
  config.idle_timeout = std::chrono::milliseconds(200);
  start(config);
  auto silent = connect();
  auto slow = connect();
  send_text(slow, "GET /metrics HTTP/1.1\r\nHost:");  // and never the rest
  auto idle = connect();
  boost::beast::flat_buffer buffer;
  EXPECT_EQ(scrape(idle, buffer), "200");
  EXPECT_TRUE(closed_by_server(silent)) << "a connection that sends nothing";
  EXPECT_TRUE(closed_by_server(slow)) << "a request that never completes";
  EXPECT_TRUE(closed_by_server(idle)) << "a kept-alive connection past the idle limit";
}

TEST_F(PrometheusLimits, BeyondTheCapTheConnectionIdleForLongestMakesRoom) {
  PrometheusConfig config;
  config.max_connections = 2;
  start(config);  // time limits far beyond the test
  boost::beast::flat_buffer oldest_buffer;
  auto oldest = connect();
  EXPECT_EQ(scrape(oldest, oldest_buffer), "200");  // served, then idle on a kept connection
  auto half_sent = connect();
  send_text(half_sent, "GET /metrics HTTP/1.1\r\n");
  auto scraper = connect();
  EXPECT_TRUE(closed_by_server(oldest));
  boost::beast::flat_buffer buffer;
  EXPECT_EQ(scrape(scraper, buffer), "200");
  // The busy connection was kept: its request completes and is answered.
  send_text(half_sent, "Host: x\r\n\r\n");
  http::response<http::string_body> response;
  boost::beast::flat_buffer half_buffer;
  http::read(half_sent, half_buffer, response);
  EXPECT_EQ(response.result_int(), 200u);
}

TEST(PrometheusLimitsConfig, FromTheBackendEntry) {
  PrometheusConfig config;
  const auto defaults = ConnectionLimits::from(config);
  EXPECT_EQ(defaults.read_timeout, std::chrono::seconds(10));
  EXPECT_EQ(defaults.idle_timeout, std::chrono::seconds(60));
  EXPECT_EQ(defaults.max_connections, 64u);
  config.max_connections = 0;
  EXPECT_EQ(ConnectionLimits::from(config).max_connections, 1u);
}

TEST(PrometheusLifetime, DroppingTheBackendEndsTheEndpoint) {
  velmard_test::LogCapture log;
  Loop loop;
  auto backend = loop.run(Prometheus::init(PrometheusConfig{"127.0.0.1:0"}));
  ASSERT_TRUE(backend);
  const auto address = backend->local_endpoint();
  loop.run([](decltype(backend)& b) -> asio::awaitable<int> {
    Prometheus gone(std::move(*b));
    co_return 0;
  }(backend));
  EXPECT_TRUE(velmard_test::wait_until([&] { return log.contains("Prometheus endpoint terminated"); }));
  asio::io_context client_io;
  tcp::socket socket(client_io);
  boost::system::error_code ec;
  socket.connect(address, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  loop.stop();
}

TEST(PrometheusLog, BindConnectionAndRequestAreLoggedAtDebug) {
  velmard_test::LogCapture log;
  Loop loop;
  auto backend = loop.run(Prometheus::init(PrometheusConfig{"127.0.0.1:0"}));
  ASSERT_TRUE(backend);
  EXPECT_EQ(log.count("Going to bind to 127.0.0.1:0"), 1u);
  AggregatedTimestamp two{{metric("a", CounterValue{1}), metric("b", GaugeValue{2})}, 1};
  ASSERT_TRUE(loop.run(backend->send(two)));

  asio::io_context client_io;
  tcp::socket socket(client_io);
  socket.connect(backend->local_endpoint());
  boost::beast::flat_buffer buffer;
  for (int i = 0; i < 2; ++i) {
    http::request<http::string_body> request(http::verb::get, "/metrics", 11);
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
  }
  const std::string from = "Received a scrape request for metrics from 127.0.0.1:" +
                           std::to_string(socket.local_endpoint().port());
  EXPECT_EQ(log.count(from), 1u);  // once per connection, not per request
  const auto requests = log.messages();
  std::vector<std::string> tails;
  for (const auto& m : requests) {
    if (m.rfind("Received a request ", 0) == 0) tails.push_back(m.substr(m.rfind(';')));
  }
  EXPECT_EQ(tails, (std::vector<std::string>{"; going to send 2 metric(s)", "; going to send 0 metric(s)"}));
  loop.stop();
}

TEST_F(PrometheusEndpoint, BindFailureIsAnInitialisationError) {
  const auto port = backend_->local_endpoint().port();
  auto second = loop_.run(Prometheus::init(PrometheusConfig{"127.0.0.1:" + std::to_string(port)}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_error().chain(), "Unable to listen on 127.0.0.1:" + std::to_string(port) +
                                                   "\nCaused by:\n  -> EADDRINUSE: Address already in use");
}

TEST(PrometheusInit, UnresolvableAddresses) {
  Loop loop;
  for (const char* address : {"127.0.0.1", "127.0.0.1:http-alt-nonexistent"}) {
    auto result = loop.run(Prometheus::init(PrometheusConfig{address}));
    ASSERT_FALSE(result) << address;
    EXPECT_EQ(result.error().kind, InitError::Kind::LookupListeningAddress);
    EXPECT_EQ(result.error().message(), std::string("Unable to lookup a listening address ") + address);
    EXPECT_TRUE(result.error().cause.has_value());
  }
}

TEST(PrometheusInit, ErrorTexts) {
  EXPECT_EQ((InitError{InitError::Kind::NoListeningAddress, "host:1", std::nullopt}.message()),
            "The address host:1 doesn't contain any associated socket addresses");
}

}  // namespace
}  // namespace velmard::aggregator::backends::prometheus
