// Prometheus backend: name rule, the bounded unscraped list and the HTTP endpoint (keep-alive,
// HTTP/1.0, paths and methods, answers that cannot be written, the cumulative mode, bind and
// lookup failures).

#include <metrics_server/backends/prometheus.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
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

// Builds one metric with a shared name; the kind decides whether it is exposed as a counter, a
// gauge or another type.
AggregatedMetric metric(const char* name, AggregatedMetricKind kind) {
  return AggregatedMetric{metrics::make_shared_name(name), std::move(kind)};
}

// The sample lines of an exposition, without its comment lines.
std::string samples(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    // Without a final newline, end is npos and substr clamps to the rest of the text. That last
    // line still gets a newline appended, so expected strings can end in one in either case.
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    if (!line.starts_with('#')) out += line + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Replacement works per character and not per byte, and a leading digit is replaced rather than
// prefixed: "1min.load" gives "_min_load", not "_1min_load". An empty name still gives a non-empty
// result. The split literal before "abc" keeps the compiler from reading those letters as more hex
// digits of the escape.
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

// The text is the shortest that reads back as the same double, without an exponent and without a
// trailing ".0". Hence 0.1 + 0.2 shows all its digits, while 0.00001 stays in decimal notation.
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

// Every block holds one default series, so all have the same footprint and the memory bound can be
// stated as a multiple of it.
Block block(std::uint64_t ts) {
  auto prepared = std::make_shared<PreparedBlock>();
  prepared->timestamp_s = ts;
  prepared->series.resize(1);
  return prepared;
}

// A block without a timestamp reads as 0, a value these tests do not use for a real block.
std::vector<std::uint64_t> timestamps(const std::vector<Block>& blocks) {
  std::vector<std::uint64_t> out;
  for (const auto& b : blocks) out.push_back(b->timestamp_s.value_or(0));
  return out;
}

TEST(PrometheusStore, DropsOldestBeyondCountAndWarnsOncePerEpisode) {
  velmard_test::LogCapture log;
  // The byte limit of 1 GiB is far out of reach, so only the count of three decides what is
  // dropped.
  SnapshotStore store(StoreLimits{.max_snapshots = 3, .max_bytes = std::size_t{1} << 30});
  for (std::uint64_t ts = 1; ts <= 6; ++ts) store.push(block(ts));
  EXPECT_EQ(store.size(), 3u);
  // Pushes 4, 5 and 6 each drop one block, but the three drops together give a single warning.
  EXPECT_EQ(log.count("is not scraped"), 1u);
  EXPECT_EQ(timestamps(store.take_all()), (std::vector<std::uint64_t>{4, 5, 6}));
  // The number dropped is reported once as a sum, not once per block.
  EXPECT_EQ(log.count("dropped 3 unscraped snapshot(s)"), 1u);

  // A scrape ends the episode: the next overflow warns again.
  for (std::uint64_t ts = 7; ts <= 10; ++ts) store.push(block(ts));
  // Four blocks go into the emptied store of three, so 7 is dropped and the second episode brings
  // the second warning.
  EXPECT_EQ(log.count("is not scraped"), 2u);
  EXPECT_EQ(timestamps(store.take_all()), (std::vector<std::uint64_t>{8, 9, 10}));
  EXPECT_TRUE(store.take_all().empty());
}

TEST(PrometheusStore, DropsOldestBeyondMemoryButKeepsTheNewest) {
  const std::size_t one = SnapshotStore::footprint(*block(1));
  // Room for two blocks and one spare byte: the third push drops 1 and the fourth drops 2.
  SnapshotStore store(StoreLimits{.max_snapshots = 1000, .max_bytes = 2 * one + 1});
  for (std::uint64_t ts = 1; ts <= 4; ++ts) store.push(block(ts));
  EXPECT_EQ(timestamps(store.take_all()), (std::vector<std::uint64_t>{3, 4}));

  // A limit smaller than any block must not empty the store. The newest block stays although it
  // alone exceeds the limit, and the next push replaces it.
  SnapshotStore tiny(StoreLimits{.max_snapshots = 1000, .max_bytes = 1});
  tiny.push(block(1));
  tiny.push(block(2));
  EXPECT_EQ(timestamps(tiny.take_all()), (std::vector<std::uint64_t>{2}));
}

// What a scrape could not deliver goes back before what came since, within the bound; HEAD
// and the cumulative mode take nothing.
TEST(PrometheusStore, GivenBackBeforeLaterSnapshotsAndPeekTakesNothing) {
  SnapshotStore store(StoreLimits{.max_snapshots = 3});
  store.push(block(1));
  store.push(block(2));
  EXPECT_EQ(timestamps(store.peek()), (std::vector<std::uint64_t>{1, 2}));
  // From here blocks 1 and 2 are held by the caller and do not count towards the store, which
  // leaves room for 3 and 4.
  auto taken = store.take_all();
  store.push(block(3));
  store.push(block(4));
  // Giving back makes 1, 2, 3, 4, one over the limit of three. The oldest goes, although it is one
  // of those just returned.
  store.give_back(std::move(taken));
  EXPECT_EQ(timestamps(store.take_all()), (std::vector<std::uint64_t>{2, 3, 4}));

  // In cumulative mode a new block replaces the one before, and take_all() leaves it in place, so
  // a second call returns the same block.
  SnapshotStore cumulative({}, true);
  cumulative.push(block(1));
  cumulative.push(block(2));
  EXPECT_EQ(timestamps(cumulative.take_all()), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(timestamps(cumulative.take_all()), (std::vector<std::uint64_t>{2}));
}

// ----- HTTP endpoint -----

// The backend's event loop on its own thread, as the backend runner provides it.
using Loop = velmard_test::EventLoopThread;

// Runs a real endpoint on the loop's thread, while the test acts as a blocking client on its own
// thread. Backend coroutines run through loop_.run(), which hands their result back to the test.
class PrometheusEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, so parallel test runs do not collide. Clients
    // read the actual port from local_endpoint().
    auto result = loop_.run(Prometheus::init(PrometheusConfig{"127.0.0.1:0"}));
    ASSERT_TRUE(result) << result.error().to_error().chain();
    backend_.emplace(std::move(*result));
  }
  void TearDown() override {
    loop_.stop();  // the backend and its tasks go with a stopped loop, as on the backend thread
    backend_.reset();
  }

  // Returns only after send() has completed on the loop, so a scrape made afterwards is sure to
  // find the snapshot.
  void deliver(const AggregatedTimestamp& snapshot) {
    auto sent = loop_.run(backend_->send(snapshot));
    ASSERT_TRUE(sent);
  }

  tcp::socket connect() {
    tcp::socket socket(client_io_);
    socket.connect(backend_->local_endpoint());
    return socket;
  }

  // The buffer belongs to the connection, not to the request: a read may take in bytes beyond the
  // current response, and they would be lost if the next exchange on this socket used another
  // buffer.
  static http::response<http::string_body> exchange(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                                    http::verb verb, const char* target, unsigned version) {
    http::request<http::string_body> request(verb, target, version);
    request.set(http::field::host, "localhost");
    if (verb == http::verb::post) request.body() = "ignored";
    // Sets the Content-Length that matches the body, without which the server could not tell where
    // the POST body ends and the next request on this connection begins.
    request.prepare_payload();
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response;
  }

  Loop loop_;
  // Empty until SetUp has succeeded, so TearDown can reset it even after a failed init.
  std::optional<Prometheus> backend_;
  // Never run: the client uses blocking calls only, and needs the context just to create its
  // sockets.
  asio::io_context client_io_;
};

TEST_F(PrometheusEndpoint, KeepAliveConnectionGetsEachSnapshotOnce) {
  deliver(AggregatedTimestamp{{metric("a.b", CounterValue{3})}, 100});
  auto socket = connect();
  boost::beast::flat_buffer buffer;

  auto first = exchange(socket, buffer, http::verb::get, "/metrics", 11);
  EXPECT_EQ(first.result_int(), 200u);
  // Snapshot times are in seconds and the exposition uses milliseconds, so 100 becomes 100000.
  EXPECT_EQ(samples(first.body()), "a_b 3 100000\n");
  EXPECT_EQ(first[http::field::content_length], std::to_string(first.body().size()));
  EXPECT_FALSE(first[http::field::date].empty());
  EXPECT_EQ(first[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(first.keep_alive());

  // Same connection: nothing new, an empty 200; then a later snapshot only.
  auto second = exchange(socket, buffer, http::verb::get, "/metrics", 11);
  EXPECT_EQ(second.result_int(), 200u);
  EXPECT_EQ(second.body(), "");
  // Snapshot 100 was taken by the first scrape, so the third answer must contain the gauge alone.
  deliver(AggregatedTimestamp{{metric("g", GaugeValue{9})}, 200});
  auto third = exchange(socket, buffer, http::verb::get, "/metrics", 11);
  EXPECT_EQ(samples(third.body()), "g 9 200000\n");
}

TEST_F(PrometheusEndpoint, OnlyGetOfTheMetricsPathTakesTheListForTheFirstScraperOnly) {
  deliver(numbered(1));
  deliver(numbered(2));
  auto first_scraper = connect();
  auto second_scraper = connect();
  boost::beast::flat_buffer first_buffer;
  boost::beast::flat_buffer second_buffer;
  // "/metricsx" shows that the path must match in full and not just begin with "/metrics". An
  // unknown path gives 404, and a known path with an unsupported method gives 405.
  const struct {
    http::verb verb;
    const char* target;
    unsigned status;
  } refused[] = {{http::verb::get, "/", 404},        {http::verb::get, "/favicon.ico", 404},
                 {http::verb::get, "/metricsx", 404}, {http::verb::post, "/metrics", 405},
                 {http::verb::delete_, "/metrics", 405}};
  // All refusals go over one connection, which therefore has to stay open after each of them.
  for (const auto& r : refused) {
    auto answer = exchange(first_scraper, first_buffer, r.verb, r.target, 11);
    EXPECT_EQ(answer.result_int(), r.status) << r.target;
    EXPECT_EQ(answer.body().find("m 1"), std::string::npos) << r.target;
  }
  // The query string plays no part in matching the path. Both snapshots arrive here, which proves
  // that none of the refused requests took them.
  auto taken = exchange(first_scraper, first_buffer, http::verb::get, "/metrics?x=1", 11);
  EXPECT_EQ(samples(taken.body()), "m 1 1000\nm 2 2000\n");
  // The list is shared between connections: what the first scraper took is gone for the second,
  // which then gets snapshot 3 because it asks first.
  EXPECT_EQ(exchange(second_scraper, second_buffer, http::verb::get, "/metrics", 11).body(), "");
  deliver(numbered(3));
  EXPECT_EQ(samples(exchange(second_scraper, second_buffer, http::verb::get, "/metrics", 11).body()), "m 3 3000\n");
}

// A scrape whose answer cannot go out (the client resets the connection while it is being
// written) keeps its snapshots for the next scrape. The answer is larger than the kernel's
// largest send buffer and the client's receive window is tiny, so it is still being written
// when the reset comes.
TEST_F(PrometheusEndpoint, AnAnswerThatCannotBeWrittenLosesNothing) {
  AggregatedTimestamp big{{}, 7};
  // About 36 bytes for each sample line makes some 7 MB in all, before the comment lines.
  for (int i = 0; i < 200000; ++i) {
    big.data.push_back(metric(("some.long.metric.name." + std::to_string(i)).c_str(), GaugeValue{1}));
  }
  deliver(big);
  {
    tcp::socket socket(client_io_);
    socket.open(tcp::v4());
    const int small = 4096;
    // Must be set before connecting, because the TCP window scale is agreed in the handshake.
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    socket.connect(backend_->local_endpoint());
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    // These 16 bytes prove that the server has taken the snapshot and begun to write. A reset sent
    // earlier might reach it before there was anything to lose.
    char first[16];
    asio::read(socket, asio::buffer(first));  // the answer has begun
    // With linger on and a time of zero, closing discards unsent data and sends a reset instead of
    // the orderly end. The socket closes as this block ends.
    const linger reset{1, 0};                 // close with RST
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  // The server notices the reset while writing; until then its snapshots are out on loan.
  std::string body;
  // Each attempt is a complete scrape on a new connection. One that comes before the server has
  // noticed the reset gets an empty body, and the loop tries again.
  EXPECT_TRUE(velmard_test::wait_until([&] {
    auto socket = connect();
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> request(http::verb::get, "/metrics", 11);
    http::write(socket, request);
    http::response_parser<http::string_body> parser;
    // Beast limits the body of a parsed response to 8 MB by default, which an answer of this size
    // can exceed.
    parser.body_limit(boost::none);
    http::read(socket, buffer, parser);
    body = parser.get().body();
    return !body.empty();
  }));
  // The last metric stands for the whole: the snapshot came back complete and not from the point
  // where the broken answer stopped.
  EXPECT_NE(body.find("some_long_metric_name_199999 1 7000\n"), std::string::npos);
}

TEST_F(PrometheusEndpoint, Http10IsAnsweredInKindAndTheConnectionClosed) {
  deliver(numbered(5));
  auto socket = connect();
  boost::beast::flat_buffer buffer;
  // Version 10 is how Beast writes HTTP/1.0, where a connection closes after the answer unless the
  // client asks to keep it.
  auto response = exchange(socket, buffer, http::verb::get, "/metrics", 10);
  EXPECT_EQ(response.version(), 10u);
  EXPECT_EQ(samples(response.body()), "m 5 5000\n");
  EXPECT_FALSE(response.keep_alive());
  char byte = 0;
  boost::system::error_code ec;
  // Blocks until the server closes. The eof shows an orderly close with no bytes after the
  // announced body; a reset would give another error.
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
  // Without this the parser would wait for as many body bytes as Content-Length announces, and
  // none will come.
  parser.skip(true);  // an answer to HEAD has no body, whatever its length says
  http::read(socket, buffer, parser);
  EXPECT_EQ(parser.get().result_int(), 200u);
  // The length must be that of the body a GET would have received, so it is compared with the same
  // snapshot rendered directly.
  EXPECT_EQ(parser.get()[http::field::content_length], std::to_string(render_snapshots({numbered(1)}).size()));
  EXPECT_EQ(parser.get()[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(parser.get().keep_alive());

  deliver(numbered(2));
  // Snapshot 1 is still there next to the new one, and the same connection and buffer serve a GET
  // straight after the HEAD.
  EXPECT_EQ(samples(exchange(socket, buffer, http::verb::get, "/metrics", 11).body()), "m 1 1000\nm 2 2000\n")
      << "HEAD took nothing";
}

// Unlike the default mode, which exposes each interval's own count, the samples here carry the
// running sum under a name ending in "_total".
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
  // Captures the one socket and its buffer, so all scrapes in this test share a connection.
  auto scrape = [&] {
    http::request<http::empty_body> request(http::verb::get, "/metrics", 11);
    request.set(http::field::host, "localhost");
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return samples(response.body());
  };
  ASSERT_TRUE(loop.run(backend->send(AggregatedTimestamp{{metric("q", CounterValue{4})}, 1})));
  ASSERT_TRUE(loop.run(backend->send(AggregatedTimestamp{{metric("q", CounterValue{6})}, 2})));
  // Each snapshot keeps the total as it stood at its own time: 4 at second 1, then 4 + 6 = 10 at
  // second 2.
  EXPECT_EQ(scrape(), "q_total 4 1000\nq_total 10 2000\n");
  ASSERT_TRUE(loop.run(backend->send(AggregatedTimestamp{{metric("q", CounterValue{1})}, 3})));
  // A scrape empties the list but not the totals, so the next value is 10 + 1 = 11.
  EXPECT_EQ(scrape(), "q_total 11 3000\n");
  // Locals are destroyed in reverse order, the backend before the loop. Stopping first ensures
  // that no task of the backend still runs on the loop's thread while the backend goes away.
  loop.stop();
}

// Cumulative: every scraper, on any connection and as often as it likes, reads the same
// state; OpenMetrics when its Accept asks for it.
TEST(PrometheusCumulativeEndpoint, EveryScraperReadsTheSameState) {
  Loop loop;
  PrometheusConfig config{"127.0.0.1:0"};
  config.cumulative = true;
  auto backend = loop.run(Prometheus::init(config));
  ASSERT_TRUE(backend) << backend.error().to_error().chain();
  ASSERT_TRUE(loop.run(backend->send(AggregatedTimestamp{{metric("q", CounterValue{4})}, 1})));
  ASSERT_TRUE(loop.run(backend->send(AggregatedTimestamp{{metric("q", CounterValue{6})}, 2})));
  asio::io_context io;
  // Opens a new connection for every call and puts the content type in front of the samples, so a
  // single comparison covers both the chosen format and the values.
  auto scrape = [&](const char* accept) {
    tcp::socket socket(io);
    socket.connect(backend->local_endpoint());
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> request(http::verb::get, "/metrics", 11);
    if (accept != nullptr) request.set(http::field::accept, accept);
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return std::string(response[http::field::content_type]) + "\n" + samples(response.body());
  };
  // One line with the sum 4 + 6 = 10 and no timestamp: the state is current and not a list of past
  // snapshots.
  const std::string text = "text/plain; version=0.0.4; charset=utf-8\nq_total 10\n";
  EXPECT_EQ(scrape(nullptr), text);
  EXPECT_EQ(scrape(nullptr), text);
  const std::string openmetrics = scrape("application/openmetrics-text;version=1.0.0,text/plain;q=0.5");
  // Only the beginning is compared, because the value after q_created is a time that differs from
  // run to run.
  EXPECT_TRUE(openmetrics.starts_with("application/openmetrics-text; version=1.0.0; charset=utf-8\nq_total 10\nq_created "))
      << openmetrics;
  // A scrape in the other format must not have changed the state or the default format.
  EXPECT_EQ(scrape(nullptr), text);
  loop.stop();
}

// Gives finish() a result to hand back through loop.run(). The backend is taken by reference and
// must outlive the wait, which holds because the caller blocks until the coroutine has ended.
asio::awaitable<int> finish(Prometheus& backend) {
  co_await backend.finish();
  co_return 0;
}

// At the orderly stop the endpoint stays open until a scrape has served what it holds (both
// modes), and no longer than stop_linger when no scrape comes.
TEST(PrometheusStop, TheLastSnapshotsAreServedBeforeTheEndpointCloses) {
  // Both modes are needed because they decide differently what is still to be served: one empties
  // its list at a scrape, the other keeps its state and must know that it has been read.
  for (const bool cumulative : {false, true}) {
    SCOPED_TRACE(cumulative);
    Loop loop;
    PrometheusConfig config{"127.0.0.1:0"};
    config.cumulative = cumulative;
    config.stop_linger = std::chrono::seconds(60);  // only the scrape can end the wait in time
    auto backend = loop.run(Prometheus::init(config));
    ASSERT_TRUE(backend) << backend.error().to_error().chain();
    ASSERT_TRUE(loop.run(backend->send(numbered(5))));
    const auto started = std::chrono::steady_clock::now();
    std::string body;
    // The scrape needs its own thread, since the test thread is blocked in finish() below. It may
    // arrive before or after that wait begins, and both orders must pass.
    std::thread scraper([&] {
      asio::io_context io;
      tcp::socket socket(io);
      socket.connect(backend->local_endpoint());
      http::request<http::empty_body> request(http::verb::get, "/metrics", 11);
      http::write(socket, request);
      boost::beast::flat_buffer buffer;
      http::response<http::string_body> response;
      http::read(socket, buffer, response);
      body = response.body();
    });
    loop.run(finish(*backend));
    // The join must come before body is read, as the scraper thread writes it without a lock.
    scraper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, config.stop_linger);
    // The same snapshot shows as a total without a time in cumulative mode, and otherwise with its
    // own value at 5 * 1000 ms.
    EXPECT_NE(samples(body).find(cumulative ? "m_total 5\n" : "m 5 5000\n"), std::string::npos) << body;
    loop.stop();
  }
  velmard_test::LogCapture log;
  Loop loop;
  PrometheusConfig config{"127.0.0.1:0"};
  // Short enough for the wait to run out within the test, as no client ever connects in this part.
  config.stop_linger = std::chrono::milliseconds(50);
  auto backend = loop.run(Prometheus::init(config));
  ASSERT_TRUE(backend);
  loop.run(finish(*backend));
  EXPECT_EQ(log.count("stays open"), 0u) << "nothing to serve, no wait";
  // The endpoint still accepts snapshots after finish() has returned, so the same backend serves
  // for the second half: now two snapshots are held, the wait runs its full 50ms, and the closing
  // message counts both.
  ASSERT_TRUE(loop.run(backend->send(numbered(1))));
  ASSERT_TRUE(loop.run(backend->send(numbered(2))));
  loop.run(finish(*backend));
  EXPECT_EQ(log.count("Prometheus endpoint closes with what its last 50ms held unscraped (2 snapshot(s))"), 1u);
  loop.stop();
}

TEST(PrometheusBound, ScrapeAfterOverflowServesTheNewestSnapshots) {
  Loop loop;
  // The limit of two is passed to init directly, next to the configuration.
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
  // Snapshot 1 was dropped when 3 arrived, and the scrape gets the remaining two, oldest first.
  EXPECT_EQ(samples(response.body()), "m 2 2000\nm 3 3000\n");
  loop.stop();
}

// ----- connection limits -----

class PrometheusLimits : public ::testing::Test {
 protected:
  // Lets a test set its limits before the endpoint exists. The address is overwritten in any case,
  // so a test cannot bind to a fixed port by mistake.
  void start(PrometheusConfig config) {
    config.listening_address = "127.0.0.1:0";
    auto result = loop_.run(Prometheus::init(config));
    ASSERT_TRUE(result) << result.error().to_error().chain();
    backend_.emplace(std::move(*result));
  }
  // Same order as in the other fixture: the loop must have stopped before the backend is destroyed
  // on this thread.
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
    // A reset counts as closed too: a server that closes a socket with received bytes still unread
    // sends a reset rather than an orderly end.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  // Returns the status as text, so that a failed check prints it plainly. The caller keeps one
  // buffer for each socket.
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

// Three ways to occupy a connection without using it. The read limit covers the first two and the
// idle limit the third.
TEST_F(PrometheusLimits, SilentSlowAndIdleClientsAreLetGo) {
  PrometheusConfig config;
  config.read_timeout = std::chrono::milliseconds(100);
  // Longer than the read limit, so the two limits stay distinct in the configuration.
  config.idle_timeout = std::chrono::milliseconds(200);
  start(config);
  auto silent = connect();
  auto slow = connect();
  send_text(slow, "GET /metrics HTTP/1.1\r\nHost:");  // and never the rest
  auto idle = connect();
  boost::beast::flat_buffer buffer;
  // The answered request moves this connection from waiting for its first request to idle between
  // requests.
  EXPECT_EQ(scrape(idle, buffer), "200");
  EXPECT_TRUE(closed_by_server(silent)) << "a connection that sends nothing";
  EXPECT_TRUE(closed_by_server(slow)) << "a request that never completes";
  EXPECT_TRUE(closed_by_server(idle)) << "a kept-alive connection past the idle limit";
}

TEST_F(PrometheusLimits, BeyondTheCapTheConnectionIdleForLongestMakesRoom) {
  PrometheusConfig config;
  // The connections opened below are one idle, one in the middle of a request, and a third that
  // goes over the cap of two.
  config.max_connections = 2;
  start(config);  // time limits far beyond the test
  boost::beast::flat_buffer oldest_buffer;
  auto oldest = connect();
  EXPECT_EQ(scrape(oldest, oldest_buffer), "200");  // served, then idle on a kept connection
  // A request that has begun but not ended makes this connection busy, so it must not be the one
  // chosen to go.
  auto half_sent = connect();
  send_text(half_sent, "GET /metrics HTTP/1.1\r\n");
  // This is the third connection. It is not turned away: the idle one is closed in its favour.
  auto scraper = connect();
  EXPECT_TRUE(closed_by_server(oldest));
  boost::beast::flat_buffer buffer;
  EXPECT_EQ(scrape(scraper, buffer), "200");
  // The busy connection was kept: its request completes and is answered.
  send_text(half_sent, "Host: x\r\n\r\n");
  http::response<http::string_body> response;
  boost::beast::flat_buffer half_buffer;
  // The answer proves that the server kept the first half of the request while it was making room.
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
  // Zero is raised to one, as an endpoint that allows no connection could never be scraped.
  EXPECT_EQ(ConnectionLimits::from(config).max_connections, 1u);
}

TEST(PrometheusLifetime, DroppingTheBackendEndsTheEndpoint) {
  velmard_test::LogCapture log;
  Loop loop;
  auto backend = loop.run(Prometheus::init(PrometheusConfig{"127.0.0.1:0"}));
  ASSERT_TRUE(backend);
  // Read before the move below, after which the backend no longer has an endpoint to ask.
  const auto address = backend->local_endpoint();
  // Moves the backend into a local of a coroutine, so that it is destroyed on the loop's thread
  // while the loop still runs, unlike in the fixtures. The lambda captures nothing; its argument
  // outlives the coroutine because run() blocks.
  loop.run([](decltype(backend)& b) -> asio::awaitable<int> {
    Prometheus gone(std::move(*b));
    co_return 0;
  }(backend));
  // The endpoint's task ends some time after the destructor, so the test waits for its message
  // before it tries to connect.
  EXPECT_TRUE(velmard_test::wait_until([&] { return log.contains("Prometheus endpoint terminated"); }));
  asio::io_context client_io;
  tcp::socket socket(client_io);
  boost::system::error_code ec;
  socket.connect(address, ec);
  // Refused, and not just unanswered: the listening socket itself has been closed.
  EXPECT_EQ(ec, asio::error::connection_refused);
  loop.stop();
}

TEST(PrometheusLog, BindConnectionAndRequestAreLoggedAtDebug) {
  velmard_test::LogCapture log;
  Loop loop;
  auto backend = loop.run(Prometheus::init(PrometheusConfig{"127.0.0.1:0"}));
  ASSERT_TRUE(backend);
  // The message shows the address as configured, with port 0, and not the port that the system
  // chose.
  EXPECT_EQ(log.count("Going to bind to 127.0.0.1:0"), 1u);
  AggregatedTimestamp two{{metric("a", CounterValue{1}), metric("b", GaugeValue{2})}, 1};
  ASSERT_TRUE(loop.run(backend->send(two)));

  asio::io_context client_io;
  tcp::socket socket(client_io);
  socket.connect(backend->local_endpoint());
  boost::beast::flat_buffer buffer;
  // Two requests on one connection tell apart what is logged per connection and what is logged per
  // request.
  for (int i = 0; i < 2; ++i) {
    http::request<http::string_body> request(http::verb::get, "/metrics", 11);
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
  }
  // The client's own port makes the text unique to this connection.
  const std::string from = "Received a scrape request for metrics from 127.0.0.1:" +
                           std::to_string(socket.local_endpoint().port());
  EXPECT_EQ(log.count(from), 1u);  // once per connection, not per request
  const auto requests = log.messages();
  std::vector<std::string> tails;
  for (const auto& m : requests) {
    // rfind with position 0 tests for a prefix. Only the part from the last semicolon on is kept,
    // so the comparison does not depend on what the message says before it.
    if (m.rfind("Received a request ", 0) == 0) tails.push_back(m.substr(m.rfind(';')));
  }
  // The count is of metrics and not of snapshots: one snapshot with two metrics gives 2, and the
  // second request finds the list empty and gives 0.
  EXPECT_EQ(tails, (std::vector<std::string>{"; going to send 2 metric(s)", "; going to send 0 metric(s)"}));
  loop.stop();
}

TEST_F(PrometheusEndpoint, BindFailureIsAnInitialisationError) {
  // The fixture's own endpoint holds this port, so the second bind is certain to fail.
  const auto port = backend_->local_endpoint().port();
  auto second = loop_.run(Prometheus::init(PrometheusConfig{"127.0.0.1:" + std::to_string(port)}));
  ASSERT_FALSE(second);
  // The chain gives the address first and then the system's reason, so an operator sees both what
  // was tried and why it failed.
  EXPECT_EQ(second.error().to_error().chain(), "Unable to listen on 127.0.0.1:" + std::to_string(port) +
                                                   "\nCaused by:\n  -> EADDRINUSE: Address already in use");
}

TEST(PrometheusInit, UnresolvableAddresses) {
  Loop loop;
  // The first address has no port at all, the second a service name that cannot be resolved. Both
  // end in the same kind of error, with the configured text unchanged in the message and the
  // reason in cause.
  for (const char* address : {"127.0.0.1", "127.0.0.1:http-alt-nonexistent"}) {
    auto result = loop.run(Prometheus::init(PrometheusConfig{address}));
    ASSERT_FALSE(result) << address;
    EXPECT_EQ(result.error().kind, InitError::Kind::LookupListeningAddress);
    EXPECT_EQ(result.error().message(), std::string("Unable to lookup a listening address ") + address);
    EXPECT_TRUE(result.error().cause.has_value());
  }
}

TEST(PrometheusInit, ErrorTexts) {
  // Built by hand, without a cause: this is for a lookup that succeeds but yields no address,
  // which is hard to bring about with a real resolver.
  EXPECT_EQ((InitError{InitError::Kind::NoListeningAddress, "host:1", std::nullopt}.message()),
            "The address host:1 doesn't contain any associated socket addresses");
}

}  // namespace
}  // namespace velmard::aggregator::backends::prometheus
