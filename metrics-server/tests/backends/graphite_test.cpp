/*
 * Checks the plaintext that metric snapshots become for Graphite, and the errors reported when
 * connecting or sending goes wrong. Rendering cases call format_snapshot or SnapshotLines directly
 * and compare exact text. Connection cases drive a real GraphiteBackend over loopback through
 * run(), which blocks the test's thread while the backend's coroutine executes on the test's own
 * io_context. LineListener collects the bytes on a second thread, so the backend has to be
 * destroyed before bytes() is called: its closing socket is the end of input the listener waits
 * for. The failure cases use a bare acceptor instead, to control when the peer accepts, stalls or
 * closes.
 */
#include <metrics_server/backends/graphite.h>

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "log_capture.h"

namespace velmard::aggregator::backends::graphite {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Outcome = metrics::Result<GraphiteBackend, Error>;

// Runs one coroutine to completion on a fresh event loop and returns its value.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // Optional because T need not be default constructible: a Result has no value until the
  // coroutine produces one.
  std::optional<T> out;
  // The lambda refers to out and task in this frame, which is sound because io.run() below does
  // not return normally before the coroutine has ended. A thrown exception reaches the completion
  // handler, which rethrows it out of io.run() into the test, so the empty optional is not
  // dereferenced.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
                 [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  // An io_context that ran out of work stays stopped, and a second run() on it would return at
  // once. Restarting lets init and the later sends share one loop.
  io.restart();
  io.run();
  return std::move(*out);
}

// A carbon stand-in on loopback: accepts one connection and keeps every byte until EOF.
class LineListener {
 public:
  // Port 0 makes the kernel choose a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect before the thread reaches accept().
  LineListener() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      // Local to the thread, so the listener's end of the connection closes as soon as the read
      // has finished.
      tcp::socket peer(io_);
      boost::system::error_code ec;
      acceptor_.accept(peer, ec);
      if (!ec) asio::read(peer, asio::dynamic_buffer(bytes_), ec);
    });
  }
  // Joins if bytes() has not done so. The join lasts until a client has connected and closed, so
  // declare the listener before the backend: destruction in reverse order then closes the client
  // first.
  ~LineListener() { if (thread_.joinable()) thread_.join(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Waits for the client to close the connection; then every byte it sent.
  std::string bytes() {
    // The join is also what makes bytes_ readable here without a lock, since the thread writes to
    // it until it ends. Call this once per listener: joining a second time throws.
    thread_.join();
    return bytes_;
  }

 private:
  // Declared before acceptor_, which is built on it and has to be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string bytes_;
  std::thread thread_;
};

// No prefix and an empty prefix differ: std::nullopt leaves the metric name as it is, while ""
// still puts a dot in front of it.
GraphiteConfig config_for(std::string address, std::optional<std::string> prefix = std::nullopt) {
  GraphiteConfig config;
  config.address = std::move(address);
  config.prefix = std::move(prefix);
  return config;
}

// One metric of each kind. The timer's first seven numbers are mean, std, max, min, sum, count and
// median, in the order the golden lines print them, followed by quantile and value pairs. The
// timer has to stay last, because the bounded-pieces test takes it with data.back().
AggregatedTimestamp sample_snapshot() {
  TimingValue timing{1500.25, 0.5, 3000, 1000, 4500, 3, 1500, {{0.5, 1500}, {0.95, 3000}, {0.999, 3000}}, {}};
  return AggregatedTimestamp{{{metrics::make_shared_name("ovra.bgwr.buffers_backend"), CounterValue{5}},
                              {metrics::make_shared_name("ovra.conn"), GaugeValue{7}},
                              {metrics::make_shared_name("ovra.query"), timing}},
                             1700000010};
}

TEST(GraphiteTest, SendsGoldenLinesForEveryKindInOneConnection) {
  // Set up before init, whose two connection messages are checked at the end.
  velmard_test::LogCapture logs;
  LineListener carbon;
  asio::io_context io;
  {
    auto backend = run(io, GraphiteBackend::init(config_for(carbon.address(), "servers.db1")));
    ASSERT_TRUE(backend) << backend.error().to_error().chain();
    EXPECT_TRUE(run(io, backend->send(AggregatedTimestamp{{}, 1700000000})));  // writes nothing
    EXPECT_TRUE(run(io, backend->send(sample_snapshot())));
  }
  // Twelve lines: one for the counter, one for the gauge and ten for the timer (seven statistics
  // and three percentiles). A percentile's suffix is its quantile times 100, so 0.999 gives
  // percentile_99.9. The backend's scope has ended by now, otherwise bytes() would wait forever.
  EXPECT_EQ(carbon.bytes(),
            "servers.db1.ovra.bgwr.buffers_backend 5 1700000010\n"
            "servers.db1.ovra.conn 7 1700000010\n"
            "servers.db1.ovra.query.mean 1500.25 1700000010\n"
            "servers.db1.ovra.query.std 0.5 1700000010\n"
            "servers.db1.ovra.query.max 3000 1700000010\n"
            "servers.db1.ovra.query.min 1000 1700000010\n"
            "servers.db1.ovra.query.sum 4500 1700000010\n"
            "servers.db1.ovra.query.count 3 1700000010\n"
            "servers.db1.ovra.query.median 1500 1700000010\n"
            "servers.db1.ovra.query.percentile_50 1500 1700000010\n"
            "servers.db1.ovra.query.percentile_95 3000 1700000010\n"
            "servers.db1.ovra.query.percentile_99.9 3000 1700000010\n");
  EXPECT_TRUE(logs.contains("Initializing connection to graphite at " + carbon.address()));
  EXPECT_TRUE(logs.contains("Connection graphite at " + carbon.address() + " established"));
}

// Rendering takes a bounded buffer: pieces of whole metrics' lines, each at most the bound
// plus one metric, that together are the snapshot's text; and they all reach carbon in order.
TEST(GraphiteTest, ASnapshotIsRenderedAndWrittenInBoundedPiecesOfWholeLines) {
  const AggregatedTimestamp sample = sample_snapshot();
  const AggregatedMetric& timer = sample.data.back();
  AggregatedTimestamp big{{}, 1700000010};
  // Starts as 20,020 timers; the loop then turns all but 21 of them (indexes 0, 1000, up to 20000)
  // into counters with long, distinct names.
  big.data.assign(20020, timer);
  for (std::size_t i = 0; i < big.data.size(); ++i) {
    if (i % 1000 == 0) continue;  // a timer every 1,000 metrics
    big.data[i].metric_name = metrics::make_shared_name("ovra.table_" + std::to_string(i) + std::string(100, 'x'));
    big.data[i].kind = CounterValue{i};
  }
  const std::string whole = format_snapshot(big, "p.");
  // The timer's ten lines take 367 bytes, against at most 136 for a counter's single line, so this
  // is the largest overshoot that one metric can cause.
  const std::size_t one_metric = format_snapshot(AggregatedTimestamp{{timer}, 1700000010}, "p.").size();
  // A bound of 1 is smaller than any line, which shows that a metric is still emitted whole when
  // it exceeds the bound.
  for (const std::size_t bound : {std::size_t{1}, std::size_t{4096}, kGraphiteChunkBytes}) {
    SnapshotLines lines(big, "p.", {}, bound);
    std::string joined;
    std::size_t pieces = 0;
    // An empty piece marks the end of the snapshot.
    for (auto piece = lines.next(); !piece.empty(); piece = lines.next(), ++pieces) {
      EXPECT_LE(piece.size(), bound + one_metric) << bound;
      EXPECT_EQ(piece.back(), '\n') << bound;
      joined += piece;
    }
    // Guards against the text arriving in one large piece. With a bound of 1 the divisor is 368
    // bytes.
    EXPECT_GT(pieces, whole.size() / (bound + one_metric)) << bound;
    EXPECT_EQ(joined, whole) << bound;
  }
  // Makes sure the snapshot sent below spans several chunks, so that the order of successive
  // writes is really tested.
  ASSERT_GT(whole.size(), 4 * kGraphiteChunkBytes);

  LineListener carbon;
  asio::io_context io;
  {
    auto backend = run(io, GraphiteBackend::init(config_for(carbon.address())));
    ASSERT_TRUE(backend);
    EXPECT_TRUE(run(io, backend->send(big)));
  }
  EXPECT_EQ(carbon.bytes(), format_snapshot(big, ""));
}

// A line is path, value and timestamp separated by spaces, so whitespace inside a path would shift
// the fields or start another line. Each such character becomes one underscore, in prefix and name
// alike: the "\r\n" in the last but one case gives two.
TEST(GraphiteTest, PathsJoinPrefixAndNameAndNeutraliseLineBreaks) {
  struct Case {
    std::string prefix;  // as the backend holds it
    std::string name;
    std::string line;
  };
  const Case cases[] = {
      {"servers.db1.", "ovra.bgwr.buffers_backend", "servers.db1.ovra.bgwr.buffers_backend 1 60\n"},
      {"a..", "b", "a..b 1 60\n"},
      {"", "bare", "bare 1 60\n"},
      {".", "empty.prefix", ".empty.prefix 1 60\n"},
      {"", "evil 9 9\nforged.metric", "evil_9_9_forged.metric 1 60\n"},
      {"p\t.", "tab\tand\r\ncrlf", "p_.tab_and__crlf 1 60\n"},
      {"", "", " 1 60\n"},
  };
  for (const auto& c : cases) {
    AggregatedTimestamp snapshot{{{metrics::make_shared_name(c.name), CounterValue{1}}}, 60};
    EXPECT_EQ(format_snapshot(snapshot, c.prefix), c.line) << c.name;
  }
}

// Tags begin at the first semicolon of the name. Suffixes such as .mean go in front of it, since
// text added at the end would become part of the last tag's value.
TEST(GraphiteTest, TaggedMetricsAreTaggedSeriesWithEverySuffixBeforeTheTags) {
  TimingValue timing{2.5, 0.5, 3, 2, 5, 2, 2, {{0.99, 3}}, {}};
  const AggregatedTimestamp snapshot{{{metrics::make_shared_name("db.hs.ttag;region=eu;shard=1"), timing},
                                      {metrics::make_shared_name("db.req;host=app7"), CounterValue{4}},
                                      {metrics::make_shared_name("db.conn"), GaugeValue{7}}},
                                     60};
  EXPECT_EQ(format_snapshot(snapshot, "db1."),
            "db1.db.hs.ttag.mean;region=eu;shard=1 2.5 60\n"
            "db1.db.hs.ttag.std;region=eu;shard=1 0.5 60\n"
            "db1.db.hs.ttag.max;region=eu;shard=1 3 60\n"
            "db1.db.hs.ttag.min;region=eu;shard=1 2 60\n"
            "db1.db.hs.ttag.sum;region=eu;shard=1 5 60\n"
            "db1.db.hs.ttag.count;region=eu;shard=1 2 60\n"
            "db1.db.hs.ttag.median;region=eu;shard=1 2 60\n"
            "db1.db.hs.ttag.percentile_99;region=eu;shard=1 3 60\n"
            "db1.db.req;host=app7 4 60\n"
            "db1.db.conn 7 60\n");
  // Constant tags join in key order; the metric's own value of a key wins.
  const ConfiguredTags constant{{"host", "db1"}, {"job", "velmard"}};
  const AggregatedTimestamp counters{{{metrics::make_shared_name("db.req;host=app7;zone=b"), CounterValue{4}},
                                      {metrics::make_shared_name("db.conn"), GaugeValue{7}}},
                                     60};
  // The first metric has its own host=app7, so the constant host=db1 is dropped there and job is
  // sorted in between host and zone. The second has no tags and receives both constants.
  EXPECT_EQ(format_snapshot(counters, "", constant),
            "db.req;host=app7;job=velmard;zone=b 4 60\n"
            "db.conn;host=db1;job=velmard 7 60\n");
}

// The dot is added without looking at the prefix: "a." becomes "a.." and an empty prefix becomes
// ".".
TEST(GraphiteTest, ConfiguredPrefixAlwaysGetsADot) {
  for (const auto& [prefix, line] : {std::pair{std::string("a."), std::string("a..m 1 5\n")},
                                     std::pair{std::string(""), std::string(".m 1 5\n")}}) {
    // A new listener for each case, because one accepts a single connection.
    LineListener carbon;
    asio::io_context io;
    {
      auto backend = run(io, GraphiteBackend::init(config_for(carbon.address(), prefix)));
      ASSERT_TRUE(backend);
      EXPECT_TRUE(run(io, backend->send(AggregatedTimestamp{{{metrics::make_shared_name("m"), GaugeValue{1}}}, 5})));
    }
    EXPECT_EQ(carbon.bytes(), line);
  }
}

TEST(GraphiteTest, NumberAndAddressTexts) {
  const std::pair<double, const char*> floats[] = {
      {95.0, "95"},      {0.999 * 100.0, "99.9"}, {0.5 * 100.0, "50"},   {1500000.5, "1500000.5"},
      {0.1, "0.1"},      {0.0, "0"},              {1e21, "1000000000000000000000"},
      {1.0 / 3.0, "0.3333333333333333"},          {1e-7, "0.0000001"},
  };
  // Whole numbers carry no ".0", and very large or small ones are written out in full instead of
  // with an exponent.
  for (const auto& [value, text] : floats) EXPECT_EQ(format_float(value), text);

  // Whole seconds and fractions above one second print in seconds, shorter times in milliseconds.
  // These texts end up in the timeout errors checked below.
  EXPECT_EQ(timeout_text(30s), "30s");
  EXPECT_EQ(timeout_text(5s), "5s");
  EXPECT_EQ(timeout_text(1500ms), "1.5s");
  EXPECT_EQ(timeout_text(500ms), "500ms");

  EXPECT_EQ(socket_address_text(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 2003)), "127.0.0.1:2003");
  EXPECT_EQ(socket_address_text(tcp::endpoint(asio::ip::make_address("::1"), 2003)), "[::1]:2003");
}

// A loopback port on which nothing listens.
std::uint16_t closed_port() {
  asio::io_context io;
  // The kernel picks a free port and probe releases it on return, so a connection attempt soon
  // afterwards is refused.
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

TEST(GraphiteTest, InitErrorsNameTheAddress) {
  const auto port = std::to_string(closed_port());
  struct Case {
    std::string address;
    Error::Kind kind;
    std::string chain;
  };
  // A missing port and a service name such as "http" both fail as an invalid address, before any
  // connection is tried. The third address parses, and its connection is refused.
  const Case cases[] = {
      {"127.0.0.1", Error::Kind::AddressResolution, "Failed to resolve 127.0.0.1\nCaused by:\n  -> invalid socket address"},
      {"127.0.0.1:http", Error::Kind::AddressResolution, "Failed to resolve 127.0.0.1:http\nCaused by:\n  -> invalid socket address"},
      {"127.0.0.1:" + port, Error::Kind::Connection,
       "Can't connect to graphite at 127.0.0.1:" + port + "\nCaused by:\n  -> ECONNREFUSED: Connection refused"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto backend = run(io, GraphiteBackend::init(config_for(c.address)));
    ASSERT_FALSE(backend) << c.address;
    EXPECT_EQ(backend.error().kind, c.kind);
    EXPECT_EQ(backend.error().to_error().chain(), c.chain);
  }
}

TEST(GraphiteTest, ConnectionTimeoutWhenTheServerNeverAnswers) {
  // A listener with a full accept queue lets further handshakes hang.
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io);
  const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(local.protocol());
  acceptor.bind(local);
  acceptor.listen(0);
  const auto where = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  // Takes the one place Linux grants with a backlog of 0. It is not accepted and has to stay open
  // until init has returned, or the backend's handshake could complete.
  tcp::socket filler(server_io);
  filler.connect(acceptor.local_endpoint());

  auto config = config_for(where);
  config.connection_timeout = 200ms;
  asio::io_context io;
  auto backend = run(io, GraphiteBackend::init(config));
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error().kind, Error::Kind::ConnectionTimeout);
  EXPECT_EQ(backend.error().to_error().chain(),
            "Can't connect to graphite at " + where + " in 200ms\nCaused by:\n  -> deadline has elapsed");
}

TEST(GraphiteTest, WriteTimeoutWhenTheServerStopsReading) {
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto where = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto config = config_for(where);
  config.send_timeout = 300ms;
  asio::io_context io;
  auto backend = run(io, GraphiteBackend::init(config));
  ASSERT_TRUE(backend);
  // The kernel completed the handshake from the accept queue, so init succeeded before this
  // accept. The socket has to outlive the send: closing it would produce a write error instead of
  // a timeout.
  tcp::socket idle(server_io);
  acceptor.accept(idle);  // accepted, never read

  // Far more than the loopback socket buffers hold.
  AggregatedTimestamp big{{}, 1};
  const auto name = metrics::make_shared_name(std::string(200, 'x'));
  // About 41 MB: 200,000 lines of 205 bytes, 200 for the name and 5 for " 1 1" with its line
  // break.
  big.data.assign(200000, AggregatedMetric{name, CounterValue{1}});
  auto sent = run(io, backend->send(big));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, Error::Kind::WriteTimeout);
  EXPECT_EQ(sent.error().to_error().chain(),
            "Unable to send data to graphite at " + where + " in 300ms\nCaused by:\n  -> deadline has elapsed");
}

TEST(GraphiteTest, WriteErrorOnceTheServerHasGone) {
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto where = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  asio::io_context io;
  auto backend = run(io, GraphiteBackend::init(config_for(where)));
  ASSERT_TRUE(backend);
  {
    tcp::socket peer(server_io);
    acceptor.accept(peer);
    peer.set_option(asio::socket_base::linger(true, 0));  // close with a reset
  }
  const AggregatedTimestamp snapshot{{{metrics::make_shared_name("m"), CounterValue{1}}}, 1};
  std::optional<Error> failure;
  // Repeats the send because an early one may succeed if the reset has not been noticed yet; the
  // limit of 100 keeps the test finite.
  for (int i = 0; i < 100 && !failure; ++i) {
    auto sent = run(io, backend->send(snapshot));
    if (!sent) failure = sent.error();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, Error::Kind::Write);
  EXPECT_EQ(failure->message(), "Unable to send data to graphite at " + where);
  ASSERT_TRUE(failure->cause);
  const std::string cause = failure->cause->message();
  // Which cause appears depends on whether the closed connection is noticed by a read, by a write
  // or by the check before writing.
  EXPECT_TRUE(cause.starts_with("ECONNRESET") || cause.starts_with("EPIPE") ||
              cause == "the connection was closed by the server")
      << cause;
}

// A carbon that closed in order: the first write would still be taken by the kernel and
// vanish, so the send fails before writing and the runner keeps the snapshot.
TEST(GraphiteTest, TheFirstSendAfterCarbonClosedFailsBeforeWriting) {
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto where = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  asio::io_context io;
  auto backend = run(io, GraphiteBackend::init(config_for(where)));
  ASSERT_TRUE(backend);
  tcp::socket peer(server_io);
  acceptor.accept(peer);
  // Closes just the sending direction. The peer can still receive, which the last check needs.
  peer.shutdown(tcp::socket::shutdown_send);  // the FIN reaches the backend
  const AggregatedTimestamp snapshot{{{metrics::make_shared_name("m"), CounterValue{1}}}, 1};
  auto sent = run(io, backend->send(snapshot));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_error().chain(), "Unable to send data to graphite at " + where +
                                                 "\nCaused by:\n  -> the connection was closed by the server");
  char byte;
  // With MSG_DONTWAIT, -1 means no data is waiting. A result of 1 would be a written byte, and 0
  // would mean the backend had closed its side.
  EXPECT_EQ(::recv(peer.native_handle(), &byte, 1, MSG_DONTWAIT), -1) << "nothing was written";
}

}  // namespace
}  // namespace velmard::aggregator::backends::graphite
