// Vector backend: the JSON documents byte for byte, time texts, and
// deliveries to an in-test HTTP server (kept connection, status handling, error texts, limits).

#include <metrics_server/backends/vector_dev.h>

#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "event_loop_thread.h"

namespace velmard::aggregator::backends::vector_dev {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

AggregatedMetric metric(const char* name, AggregatedMetricKind kind) {
  return AggregatedMetric{metrics::make_shared_name(name), std::move(kind)};
}

std::string body_of(const AggregatedTimestamp& snapshot) {
  auto body = render_body(snapshot);
  // The error text is evaluated only on failure; the helper then returns an empty string so that
  // the calling test can go on.
  EXPECT_TRUE(body) << body.error().to_error().chain();
  return body ? *body : std::string();
}

TEST(VectorRender, DocumentsOfEveryKind) {
  // A timer lists its own quantiles first, then the median as 0.5, the minimum as 0.0 and the
  // maximum as 1.0. Here 0.5 therefore appears twice, with 260 and 250. Mean and std are not
  // written.
  TimingValue timer{.mean = 2.5, .std = 0.5, .max = 900, .min = 100, .sum = 5000, .count = 4, .median = 250,
                    .quantiles = {{0.5, 260}, {0.99, 890}}, .buckets = {}};
  AggregatedTimestamp snapshot{{metric("ovra.bgwr.buffers_backend", CounterValue{42}), metric("g", GaugeValue{7}),
                                metric("query.time", timer)},
                               1700000000};
  EXPECT_EQ(body_of(snapshot),
            R"({"metric":{"name":"ovra.bgwr.buffers_backend","timestamp":"2023-11-14T22:13:20+00:00","kind":"incremental","counter":{"value":42}}})"
            "\n"
            R"({"metric":{"name":"g","timestamp":"2023-11-14T22:13:20+00:00","kind":"absolute","gauge":{"value":7}}})"
            "\n"
            R"({"metric":{"name":"query.time","timestamp":"2023-11-14T22:13:20+00:00","kind":"absolute","aggregated_summary":{"quantiles":[{"quantile":0.5,"value":260.0},{"quantile":0.99,"value":890.0},{"quantile":0.5,"value":250.0},{"quantile":0.0,"value":100.0},{"quantile":1.0,"value":900.0}],"count":4,"sum":5000.0}}})");
}

TEST(VectorRender, EmptySnapshotTimerWithoutQuantilesAndEscapes) {
  EXPECT_EQ(body_of(AggregatedTimestamp{{}, 0}), "");
  // The median, minimum and maximum entries are written even for a timer that has recorded
  // nothing, all as 0.0.
  EXPECT_EQ(body_of(AggregatedTimestamp{{metric("t", TimingValue{})}, 0}),
            R"({"metric":{"name":"t","timestamp":"1970-01-01T00:00:00+00:00","kind":"absolute","aggregated_summary":{"quantiles":[{"quantile":0.5,"value":0.0},{"quantile":0.0,"value":0.0},{"quantile":1.0,"value":0.0}],"count":0,"sum":0.0}}})");
  // The space after \x1f is needed: a hex escape takes in every hex digit that follows, so the c
  // and a of the next word would become part of it. Control characters are escaped in the output,
  // while the UTF-8 bytes of é pass through unchanged.
  EXPECT_EQ(body_of(AggregatedTimestamp{{metric("q\"b\\s\n\x01\x1f caf\xc3\xa9", CounterValue{1})}, 0}),
            R"({"metric":{"name":"q\"b\\s\n\u0001\u001f café","timestamp":"1970-01-01T00:00:00+00:00","kind":"incremental","counter":{"value":1}}})");
}

TEST(VectorRender, TagsAreAnObjectAndCountersCanStayAbsolute) {
  TimingValue timer{.mean = 1, .std = 0, .max = 2, .min = 1, .sum = 3, .count = 2, .median = 1, .quantiles = {},
                    .buckets = {}};
  // The name ends at the first semicolon and the key=value parts after it become the tags object.
  // A name without such parts, like db.conn, gets no tags member at all.
  const AggregatedTimestamp snapshot{{metric("db.req;region=eu;shard=1", CounterValue{3}),
                                      metric("db.lat;host=app7", timer), metric("db.conn", GaugeValue{7})},
                                     0};
  EXPECT_EQ(body_of(snapshot),
            R"({"metric":{"name":"db.req","tags":{"region":"eu","shard":"1"},"timestamp":"1970-01-01T00:00:00+00:00","kind":"incremental","counter":{"value":3}}})"
            "\n"
            R"({"metric":{"name":"db.lat","tags":{"host":"app7"},"timestamp":"1970-01-01T00:00:00+00:00","kind":"absolute","aggregated_summary":{"quantiles":[{"quantile":0.5,"value":1.0},{"quantile":0.0,"value":1.0},{"quantile":1.0,"value":2.0}],"count":2,"sum":3.0}}})"
            "\n"
            R"({"metric":{"name":"db.conn","timestamp":"1970-01-01T00:00:00+00:00","kind":"absolute","gauge":{"value":7}}})");
  // Constant tags merge in key order, the metric's own value winning; counters may stay absolute.
  const RenderOptions options{{{"host", "db1"}, {"job", "velmard"}}, true};
  // db.req brings host=app7, which beats the constant db1, and takes job from the options. db.conn
  // has no tags of its own and receives both constants.
  const auto body = render_body(
      AggregatedTimestamp{{metric("db.req;host=app7;x=\"q\"", CounterValue{3}), metric("db.conn", GaugeValue{7})}, 0},
      options);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            R"({"metric":{"name":"db.req","tags":{"host":"app7","job":"velmard","x":"\"q\""},"timestamp":"1970-01-01T00:00:00+00:00","kind":"absolute","counter":{"value":3}}})"
            "\n"
            R"({"metric":{"name":"db.conn","tags":{"host":"db1","job":"velmard"},"timestamp":"1970-01-01T00:00:00+00:00","kind":"absolute","gauge":{"value":7}}})");
}

TEST(VectorRender, NameThatIsNotUtf8CannotBeSerialized) {
  // One bad name fails the whole render, although the metric before it is fine. The message keeps
  // the offending byte as it was.
  auto body = render_body(AggregatedTimestamp{{metric("ok", CounterValue{1}), metric("bad\xff", CounterValue{1})}, 0});
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, Error::Kind::SerializeMetric);
  EXPECT_EQ(body.error().message(), "Unable to serialize a metric bad\xff");
}

// Splits `snapshot` into bodies of at most `limit` bytes from metric `first` on.
std::vector<std::string> bodies_of(const AggregatedTimestamp& snapshot, std::size_t limit, std::size_t first = 0) {
  const RenderOptions options;
  SnapshotBodies bodies(snapshot, options, limit, first);
  std::vector<std::string> out;
  for (;;) {
    // There are three outcomes: an error, false once nothing is left, or true with the next body
    // ready in body().
    auto more = bodies.next();
    EXPECT_TRUE(more) << more.error().to_error().chain();
    if (!more || !*more) break;
    out.push_back(bodies.body());
    if (out.size() > snapshot.data.size() + 1) break;  // never ends: fail, do not hang
  }
  return out;
}

// Splits at raw line feeds, which only separate documents, because a line feed inside a name is
// escaped. An empty body yields one empty line. For the last line end is npos, and substr() cuts
// the oversized length at the end of the body.
std::vector<std::string> lines_of(const std::string& body) {
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const auto end = body.find('\n', start);
    lines.push_back(body.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

TEST(VectorBodies, EveryDocumentOnceInOrderAndEachBodyWithinTheBound) {
  constexpr std::uint64_t kStamp = 1700000000;
  const auto named = [](std::size_t length) { return std::string(length, 'm'); };
  // A counter's document is its name plus this.
  const std::size_t overhead = body_of(AggregatedTimestamp{{metric("", CounterValue{1})}, kStamp}).size();
  const std::size_t small = 20 + overhead;
  // n documents take n * small + (n - 1) bytes, hence the + 1 on both sides. With an overhead of
  // 105 bytes small is 125, so 1025 / 126 gives 8 documents per body, and 1000 metrics need 125
  // bodies.
  const std::size_t per_body = (1024 + 1) / (small + 1);  // documents and the line feeds between
  const struct {
    const char* name;
    std::vector<std::size_t> name_lengths;
    std::size_t limit;
    std::size_t bodies;
  } cases[] = {
      {"all in one", {10, 20, 30}, 4096, 1},
      {"exactly the bound: two documents and their line feed", {5, 5, 5}, 2 * (5 + overhead) + 1, 2},
      {"one byte short of two", {5, 5, 5}, 2 * (5 + overhead), 3},
      {"one document per body", {50, 60, 70, 80}, 50 + overhead, 4},
      {"a document larger than the bound goes alone", {10, 2000, 10, 10}, 1024, 3},
      {"only documents larger than the bound", {2000, 3000}, 1024, 2},
      {"many small ones", std::vector<std::size_t>(1000, 20), 1024, (1000 + per_body - 1) / per_body},
  };
  // For example, three 110-byte documents under a limit of 221 go as two and one, since 110 + 1 +
  // 110 just fits. At 220 each one goes alone. In the case with the 2000-byte name, the oversized
  // document also ends the body before it, and the two small ones after it share a third.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AggregatedTimestamp snapshot{{}, kStamp};
    for (const auto length : c.name_lengths) snapshot.data.push_back(metric(named(length).c_str(), CounterValue{1}));
    const auto whole = body_of(snapshot);
    const auto bodies = bodies_of(snapshot, c.limit);
    EXPECT_EQ(bodies.size(), c.bodies);
    std::string joined;
    for (const auto& body : bodies) {
      const auto lines = lines_of(body);
      // A body with a single document is exempt from the bound, because a document larger than the
      // limit is sent whole.
      if (lines.size() > 1) {
        EXPECT_LE(body.size(), c.limit);
      }
      for (const auto& line : lines) EXPECT_EQ(line.front(), '{');
      // Bodies carry no line feed at their ends, so the one lost at each split is put back before
      // comparing with the unsplit text.
      if (!joined.empty()) joined += '\n';
      joined += body;
    }
    EXPECT_EQ(joined, whole);  // every document once, in snapshot order, none cut
  }
  // An empty snapshot is still one (empty) request; a resumed one starts at its metric.
  EXPECT_EQ(bodies_of(AggregatedTimestamp{{}, 0}, 1024), std::vector<std::string>{""});
  const AggregatedTimestamp three{{metric("a", CounterValue{1}), metric("b", CounterValue{2}), metric("c", CounterValue{3})}, 0};
  const auto all = lines_of(body_of(three));
  std::string rest = all[1];
  rest += '\n';
  rest += all[2];
  EXPECT_EQ(bodies_of(three, 1 << 20, 1), std::vector<std::string>{rest});
  // Starting past the last metric yields no body at all, unlike the empty snapshot above, which
  // yields one empty body. A delivery that was already complete thus has nothing left to send.
  EXPECT_TRUE(bodies_of(three, 1 << 20, 3).empty());
}

// The later rows cover the leap day of 2000, a century year that does have one, and the last
// second of 2099, which no longer fits a signed 32-bit integer.
TEST(VectorRender, Timestamps) {
  const struct {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {{0, "1970-01-01T00:00:00+00:00"},
               {1700000000, "2023-11-14T22:13:20+00:00"},
               {951782400, "2000-02-29T00:00:00+00:00"},
               {4102444799, "2099-12-31T23:59:59+00:00"}};
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.seconds), c.text);
}

// ----- deliveries -----

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One event loop thread shared by the backend and the in-test server, so that nothing they
// own is touched from two threads.
using Loop = velmard_test::EventLoopThread;

// A loopback HTTP server that records every request and answers with the status that is set;
// with `stall` it reads requests and never answers.
class TestServer {
 public:
  // What one request looked like on arrival. Connections are numbered from 0 in the order they
  // were accepted, so equal numbers mean that a connection was reused. An absent header leaves its
  // string empty.
  struct Seen {
    int connection;
    std::string method;
    std::string target;
    std::string host;
    std::string content_length;
    bool has_content_type;
    std::string body;
  };

  // Port 0 lets the system pick a free port, which url() reads back. The acceptor listens as soon
  // as it is constructed, so a client may connect even before accept_loop() first runs.
  explicit TestServer(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, accept_loop(), [](std::exception_ptr) {});
  }

  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  // Leaving out close also turns it off again, so a plain answer(204) returns to kept connections.
  void answer(unsigned status, bool close = false) {
    std::lock_guard lock(mu_);
    status_ = status;
    close_ = close;
  }
  void stall() {
    std::lock_guard lock(mu_);
    stall_ = true;
  }
  // The next requests get these statuses in turn, later ones the status set by answer().
  void answer_in_turn(std::vector<unsigned> statuses) {
    std::lock_guard lock(mu_);
    in_turn_ = std::move(statuses);
  }
  // Every answer is preceded by these interim answers.
  void interim(std::string text) {
    std::lock_guard lock(mu_);
    interim_ = std::move(text);
  }
  std::vector<Seen> seen() const {
    // Tests call this from their own thread while the loop thread may be appending, so they get a
    // copy made under the lock.
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (int connection = 0;; ++connection) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      // Each connection gets a coroutine of its own, so a stalled or kept one does not hold up the
      // next accept.
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket), connection), [](std::exception_ptr) {});
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, int connection) {
    // Lives as long as the connection, because a read may take in bytes beyond the end of the
    // current request.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [ec, n] = co_await http::async_read(socket, buffer, request, kTuple);
      if (ec) co_return;
      unsigned status = 0;
      bool close = false;
      bool stall = false;
      std::string interim;
      {
        // Records the request and copies the settings in one step, then releases the lock before
        // the next co_await. Holding it across a suspension would block the test thread, and the
        // loop thread too if it came back for the same mutex.
        std::lock_guard lock(mu_);
        seen_.push_back(Seen{connection, std::string(request.method_string()), std::string(request.target()),
                             std::string(request[http::field::host]),
                             std::string(request[http::field::content_length]),
                             request.find(http::field::content_type) != request.end(), request.body()});
        status = status_;
        if (!in_turn_.empty()) {
          status = in_turn_.front();
          in_turn_.erase(in_turn_.begin());
        }
        close = close_;
        stall = stall_;
        interim = interim_;
      }
      if (stall) {
        // A timer that never expires keeps the coroutine suspended and the socket open, so the
        // client sees silence and not a closed connection.
        asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
        co_await forever.async_wait(kTuple);
        co_return;
      }
      if (!interim.empty()) {
        auto [iec, in] = co_await asio::async_write(socket, asio::buffer(interim), kTuple);
        if (iec) co_return;
      }
      http::response<http::string_body> response(http::int_to_status(status), 11);
      // Sets the number again because int_to_status() maps codes it does not know, such as 599, to
      // unknown, which would lose the number.
      response.result(status);
      // A 204 answer must not have a body. The other statuses send one, which the client has to
      // read past before it can reuse the connection.
      response.body() = status == 204 ? "" : "ignored body";
      response.keep_alive(!close);
      response.prepare_payload();
      auto [wec, wn] = co_await http::async_write(socket, response, kTuple);
      // Returning destroys the socket and thereby closes the connection, as the answer's
      // keep-alive setting announced.
      if (wec || close) co_return;
    }
  }

  tcp::acceptor acceptor_;
  mutable std::mutex mu_;
  unsigned status_ = 204;   // guarded by mu_
  bool close_ = false;      // guarded by mu_
  bool stall_ = false;      // guarded by mu_
  std::string interim_;     // guarded by mu_
  std::vector<unsigned> in_turn_;  // guarded by mu_
  std::vector<Seen> seen_;  // guarded by mu_
};

class VectorDelivery : public ::testing::Test {
 protected:
  void TearDown() override { loop_.stop(); }  // the server goes with a stopped loop

  VectorDevHttp backend(const std::string& url, Limits limits = {}) {
    // Only sets the backend up: a URL that cannot be used still passes here and fails at the first
    // delivery.
    auto made = loop_.run(VectorDevHttp::init(VectorDevConfig{url}, limits));
    EXPECT_TRUE(made);
    return std::move(*made);
  }
  metrics::Result<void, Error> deliver(VectorDevHttp& vector, const AggregatedTimestamp& snapshot) {
    return loop_.run(vector.send(snapshot));
  }
  // Drops the backend on the loop thread, which owns its connection.
  void drop(std::optional<VectorDevHttp>& vector) {
    loop_.run([](std::optional<VectorDevHttp>& v) -> asio::awaitable<int> {
      v.reset();
      co_return 0;
    }(vector));
  }

  // Declared before server_, which is built on its io_context, so the server is destroyed while
  // that context still exists.
  Loop loop_;
  TestServer server_{loop_.io()};
};

TEST_F(VectorDelivery, PostsEverySnapshotOnOneKeptConnection) {
  std::optional<VectorDevHttp> vector(backend(server_.url("/sink?x=1")));
  const AggregatedTimestamp two{{metric("a", CounterValue{1}), metric("b", GaugeValue{2})}, 0};
  ASSERT_TRUE(deliver(*vector, two));
  // A snapshot without metrics is still posted, with an empty body and a Content-Length of 0.
  ASSERT_TRUE(deliver(*vector, AggregatedTimestamp{{}, 60}));
  drop(vector);

  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/sink?x=1");
  EXPECT_EQ(seen[0].host, server_.url("").substr(7));
  EXPECT_FALSE(seen[0].has_content_type);
  EXPECT_EQ(seen[0].body, body_of(two));
  // The first document boundary is also the last line feed, so the two documents have exactly one
  // separator between them.
  EXPECT_EQ(seen[0].body.find("}}\n{"), seen[0].body.rfind('\n') - 2);
  EXPECT_NE(seen[0].body.back(), '\n');
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].content_length, "0");
}

TEST_F(VectorDelivery, ReconnectsWhenTheServerClosedTheConnection) {
  // The server closes the connection after each answer, so the second delivery succeeds only if
  // the backend opens a new one.
  server_.answer(200, /*close=*/true);
  std::optional<VectorDevHttp> vector(backend(server_.url()));
  ASSERT_TRUE(deliver(*vector, AggregatedTimestamp{{}, 1}));
  ASSERT_TRUE(deliver(*vector, AggregatedTimestamp{{}, 2}));
  drop(vector);
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].connection, seen[1].connection);
}

TEST_F(VectorDelivery, InterimAnswersBeforeTheFinalOneAreSkipped) {
  // Two interim answers arrive ahead of each final one. If 100 were taken as the result, the rest
  // would stay on the connection and be read as the answer to the next request.
  server_.interim("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n");
  std::optional<VectorDevHttp> vector(backend(server_.url()));
  const struct {
    unsigned status;
    bool ok;
  } cases[] = {{204, true}, {200, true}, {404, false}};
  for (const auto& c : cases) {
    server_.answer(c.status);
    auto sent = deliver(*vector, AggregatedTimestamp{{}, 0});
    EXPECT_EQ(static_cast<bool>(sent), c.ok) << c.status << (sent ? "" : "\n" + sent.error().to_error().chain());
  }
  drop(vector);
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].connection, seen[1].connection);  // nothing of the answers is left to misread
}

TEST_F(VectorDelivery, NonSuccessStatusesAreErrors) {
  std::optional<VectorDevHttp> vector(backend(server_.url()));
  // retryable: whether the snapshot is kept for a later delivery (the endpoint did not refuse
  // the data itself).
  const struct {
    unsigned status;
    const char* text;
    bool retryable;
  } cases[] = {{300, "300 Multiple Choices", true}, {400, "400 Bad Request", false}, {404, "404 Not Found", false},
               {408, "408 Request Timeout", true}, {429, "429 Too Many Requests", true},
               {500, "500 Internal Server Error", true}, {599, "599 <unknown status code>", true}};
  // Among these cases, 400 and 404 refuse the data for good, while 408 and 429 can be retried like
  // the 5xx codes. A redirect status such as 300 also counts as a retryable failure. A code
  // without a known reason phrase still gets a placeholder text.
  for (const auto& c : cases) {
    server_.answer(c.status);
    auto sent = deliver(*vector, AggregatedTimestamp{{}, 0});
    ASSERT_FALSE(sent) << c.status;
    EXPECT_EQ(sent.error().kind, Error::Kind::UnsuccessfulResponse);
    EXPECT_EQ(sent.error().retryable(), c.retryable) << c.status;
    EXPECT_EQ(sent.error().to_error().chain(),
              "Server responded with a non-success status code to " + server_.url() + ": " + c.text);
  }
  // The same backend must deliver again after a run of failures.
  server_.answer(204);
  EXPECT_TRUE(deliver(*vector, AggregatedTimestamp{{}, 0}));
  drop(vector);
}

TEST_F(VectorDelivery, UnusableUrlsAndUnreachableServers) {
  // A port that nothing listens on: bind one, close it.
  std::string refused;
  {
    // The probe closes at the end of this scope, which frees its port so that the later connection
    // attempt is refused.
    tcp::acceptor probe(loop_.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    refused = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + "/";
  }
  // Only an endpoint that cannot be reached now may take the snapshot later.
  const struct {
    std::string url;
    Error::Kind kind;
    std::string chain;
    bool retryable;
  } cases[] = {
      {"https://127.0.0.1:1/", Error::Kind::RequestFailed,
       "Sending a request to https://127.0.0.1:1/ failed\nCaused by:\n  -> invalid URL, scheme is not http", false},
      {"http://exa mple/", Error::Kind::BuildRequest,
       "Unable to build a POST request for a url http://exa mple/\nCaused by:\n  -> invalid uri character", false},
      {"/relative", Error::Kind::RequestFailed,
       "Sending a request to /relative failed\nCaused by:\n  -> invalid URL, scheme is missing", false},
      {refused, Error::Kind::RequestFailed,
       "Sending a request to " + refused + " failed\nCaused by:\n  -> Unable to connect to " + refused.substr(7, refused.size() - 8) +
           "\n  -> ECONNREFUSED: Connection refused", true},
  };
  for (const auto& c : cases) {
    std::optional<VectorDevHttp> vector(backend(c.url));
    auto sent = deliver(*vector, AggregatedTimestamp{{metric("m", CounterValue{1})}, 0});
    ASSERT_FALSE(sent) << c.url;
    EXPECT_EQ(sent.error().kind, c.kind) << c.url;
    EXPECT_EQ(sent.error().to_error().chain(), c.chain);
    EXPECT_EQ(sent.error().retryable(), c.retryable) << c.url;
    drop(vector);
  }
}

TEST_F(VectorDelivery, StalledServerFailsTheDeliveryAtTheLimit) {
  server_.stall();
  // The limit is short to keep the test quick, and it reappears in the expected error text as
  // 200ms.
  std::optional<VectorDevHttp> vector(backend(server_.url(), Limits{.exchange = std::chrono::milliseconds(200)}));
  auto sent = deliver(*vector, AggregatedTimestamp{{}, 0});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_error().chain(),
            "Sending a request to " + server_.url() + " failed\nCaused by:\n  -> No response within 200ms");
  drop(vector);
}

TEST_F(VectorDelivery, SnapshotGoesInBoundedRequestsAndResumesAfterTheLastAcceptedOne) {
  AggregatedTimestamp snapshot{{}, 0};
  // Each document takes 103 or 104 bytes, so nine of them with their line feeds fit into 1024
  // bytes and a tenth does not.
  for (int i = 0; i < 60; ++i) snapshot.data.push_back(metric(("m." + std::to_string(i)).c_str(), GaugeValue{1}));
  VectorDevConfig config{server_.url()};
  config.max_request_bytes = 1024;
  auto made = loop_.run(VectorDevHttp::init(config, Limits{}));
  ASSERT_TRUE(made);
  std::optional<VectorDevHttp> vector(std::move(*made));

  // The endpoint takes two requests, then fails one: the delivery stops after what it took.
  server_.answer_in_turn({204, 204, 503});
  // Both input and output: send() starts at this metric and moves it forward past the metrics of
  // each accepted request. Here the two accepted requests carry nine metrics each, so it ends at
  // 18.
  std::size_t delivered = 0;
  auto sent = loop_.run(vector->send(snapshot, delivered));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().retryable());
  const auto accepted = server_.seen();
  // Nothing is sent after the refused request; going on would leave a gap that a single position
  // could not describe.
  ASSERT_EQ(accepted.size(), 3u);
  EXPECT_EQ(delivered, lines_of(accepted[0].body).size() + lines_of(accepted[1].body).size());

  // The next attempt (a new instance, as after a restart) starts with the refused request.
  drop(vector);
  // Nothing but delivered carries over from the first attempt, so the position alone must be
  // enough to resume.
  made = loop_.run(VectorDevHttp::init(config, Limits{}));
  ASSERT_TRUE(made);
  vector.emplace(std::move(*made));
  ASSERT_TRUE(loop_.run(vector->send(snapshot, delivered)));
  EXPECT_EQ(delivered, snapshot.data.size());
  drop(vector);

  const auto seen = server_.seen();
  // The three requests of the first attempt come first, so index 3 is where the second attempt
  // begins. More than four in total means that the resumed part was split as well.
  ASSERT_GT(seen.size(), 4u);
  EXPECT_EQ(seen[3].body, seen[2].body);
  std::string joined;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_LE(seen[i].body.size(), 1024u);
    // Request 3 repeats the refused request 2. Leaving 2 out, the accepted bodies must add up to
    // the full render, with no metric missing or sent twice.
    if (i == 2) continue;  // refused
    if (!joined.empty()) joined += '\n';
    joined += seen[i].body;
  }
  EXPECT_EQ(joined, body_of(snapshot));
}

TEST(VectorErrors, Texts) {
  // This kind builds its text from the metric name alone, so the other fields can stay empty.
  EXPECT_EQ((Error{Error::Kind::SerializeMetric, "", "a.b", 0, std::nullopt}.message()),
            "Unable to serialize a metric a.b");
}

}  // namespace
}  // namespace velmard::aggregator::backends::vector_dev
