// The push delivery against an in-test receiver that answers as scripted: retries on 5xx and
// 429 with the same body, no retry on 400, order and the kept connection, the counters, and
// stop() ending a sender that is waiting to retry.

#include <metrics_server/backends/push_delivery.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "event_loop_thread.h"

namespace velmard::aggregator::backends::push {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
// With as_tuple an awaited operation returns its error code as the first element instead of
// throwing, so a closed connection is a plain value that the loops below test and return on.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Answers each request with the next scripted status (200 once the script is used up) and
// records what it got.
class ScriptedReceiver {
 public:
  // Connections are numbered from 0 in the order they were accepted, so two entries with the same
  // number came over the same TCP connection.
  struct Seen {
    int connection;
    std::string body;
    std::string content_type;
  };

  // Port 0 lets the system pick a free port, and the acceptor is already listening when the
  // constructor returns, so target() can be read at once. The loop is spawned in the body, after
  // the members are built, because it uses them as soon as the io_context runs it.
  explicit ScriptedReceiver(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, accept_loop(), [](std::exception_ptr) {});
  }
  http_client::Target target() const {
    const auto port = std::to_string(acceptor_.local_endpoint().port());
    return {"http", "127.0.0.1", port, std::string("127.0.0.1:").append(port), "/v1/metrics"};
  }
  void script(std::deque<unsigned> statuses) {
    std::lock_guard lock(mu_);
    script_ = std::move(statuses);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Ends on the first accept error. Each connection gets its own coroutine, so one that stays open
  // does not hold up the next accept. The coroutines use `this`, so the receiver must outlive
  // their running.
  asio::awaitable<void> accept_loop() {
    for (int connection = 0;; ++connection) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket), connection), [](std::exception_ptr) {});
    }
  }
  asio::awaitable<void> serve(tcp::socket socket, int connection) {
    // Lives across the requests of a connection: a read may take in more bytes than one request
    // needs, and the rest belongs to the next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [ec, n] = co_await http::async_read(socket, buffer, request, kTuple);
      if (ec) co_return;
      unsigned status = 200;
      {
        // The request is recorded before it is answered, so once a test sees samples counted as
        // sent, seen() already holds the request. The scope ends the lock before the write below,
        // as a mutex must not stay held while the coroutine is suspended.
        std::lock_guard lock(mu_);
        seen_.push_back({connection, request.body(), std::string(request[http::field::content_type])});
        if (!script_.empty()) {
          status = script_.front();
          script_.pop_front();
        }
      }
      http::response<http::string_body> response(http::int_to_status(status), 11);
      response.result(status);
      if (status == 429) response.set(http::field::retry_after, "0");
      response.body() = std::string("answer ").append(std::to_string(status));
      // Sets Content-Length from the body. Without it the client could not tell where the answer
      // ends on a connection that stays open.
      response.prepare_payload();
      auto [wec, wn] = co_await http::async_write(socket, response, kTuple);
      if (wec) co_return;
    }
  }

  tcp::acceptor acceptor_;
  mutable std::mutex mu_;
  std::deque<unsigned> script_;  // guarded by mu_
  std::vector<Seen> seen_;       // guarded by mu_
};

Batch batch(std::string body, std::uint64_t samples) {
  return Batch{std::make_shared<const std::string>(std::move(body)), samples, 0};
}

// Checks before it looks at the deadline, so a condition that already holds returns at once. The
// 30 s are only spent when a test fails. The condition runs on the test's thread, so it must read
// atomics or locked state.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class PushDeliveryTest : public ::testing::Test {
 protected:
  // The delivery is stopped on its own thread while the loop still runs, and only then is the loop
  // stopped. delivery_ is null here after a test that reset it.
  void TearDown() override {
    if (delivery_) run([d = delivery_] { d->stop(); });
    loop_.stop();
  }
  void start() {
    run([this] {
      auto client = PushClient::create(receiver_.target(), TlsSettings{}, std::chrono::milliseconds(5000));
      ASSERT_TRUE(client);
      // Waits of a few milliseconds between attempts keep the retry tests short.
      delivery_ = PushDelivery::start(loop_.io().get_executor(), "test", std::move(*client),
                                      {{"Content-Type", "application/x-protobuf"}}, 1 << 20,
                                      RetrySettings{5ms, 20ms}, counters_);
    });
  }
  void enqueue(Batch b) {
    // The lambda refers to the parameter `b`, so run() must not return before the lambda has been
    // executed.
    run([&] { delivery_->enqueue(std::move(b)); });
  }
  // Runs `f` on the loop thread, which owns the delivery.
  template <class F>
  void run(F f) {
    // The callable is a parameter of the coroutine, not a capture. Parameters are moved into the
    // coroutine frame, while captures stay in the lambda object, which may be gone when the body
    // runs.
    loop_.run([](F g) -> asio::awaitable<int> {
      g();
      co_return 0;
    }(std::move(f)));
  }

  // Declared first because receiver_ takes its io_context while being constructed. Members are
  // destroyed in reverse, so the io_context also outlives the acceptor.
  velmard_test::EventLoopThread loop_;
  ScriptedReceiver receiver_{loop_.io()};
  std::shared_ptr<PushCounters> counters_ = std::make_shared<PushCounters>();
  std::shared_ptr<PushDelivery> delivery_;
};

TEST_F(PushDeliveryTest, RetriesServerErrorsAndTooManyRequestsWithTheSameBody) {
  // Three failures, then the used-up script answers 200: four requests, of which three are
  // retries. The batch's 3 samples count as sent once.
  receiver_.script({503, 429, 500});
  start();
  enqueue(batch("first", 3));
  ASSERT_TRUE(eventually([&] { return counters_->samples_sent.load() == 3; }));
  const auto seen = receiver_.seen();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.body, "first");
    EXPECT_EQ(s.content_type, "application/x-protobuf");
  }
  EXPECT_EQ(counters_->requests.load(), 4u);
  EXPECT_EQ(counters_->retries.load(), 3u);
  EXPECT_EQ(counters_->dropped.load(), 0u);
}

TEST_F(PushDeliveryTest, RefusedRequestsAreDroppedNotRetriedAndTheNextGoesOn) {
  receiver_.script({400});
  start();
  enqueue(batch("refused", 2));
  enqueue(batch("taken", 5));
  // Only the second batch can bring the sum to 5. The refused one adds its 2 samples to `dropped`,
  // which counts samples and not requests.
  ASSERT_TRUE(eventually([&] { return counters_->samples_sent.load() == 5; }));
  const auto seen = receiver_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "refused");
  EXPECT_EQ(seen[1].body, "taken");
  EXPECT_EQ(seen[0].connection, seen[1].connection);  // the connection is kept
  EXPECT_EQ(counters_->dropped.load(), 2u);
  EXPECT_EQ(counters_->retries.load(), 0u);
}

TEST_F(PushDeliveryTest, BatchesGoInOrderOneAtATime) {
  start();
  for (int i = 0; i < 20; ++i) enqueue(batch(std::string("b").append(std::to_string(i)), 1));
  ASSERT_TRUE(eventually([&] { return counters_->samples_sent.load() == 20; }));
  const auto seen = receiver_.seen();
  ASSERT_EQ(seen.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[i].body, std::string("b").append(std::to_string(i)));
}

TEST_F(PushDeliveryTest, StopEndsASenderWaitingToRetry) {
  // Far more refusals than the test waits for, so the batch cannot be delivered before the stop.
  receiver_.script(std::deque<unsigned>(1000, 503));
  start();
  enqueue(batch("never", 1));
  // Two retries show that the sender is in its cycle of waiting and trying again.
  ASSERT_TRUE(eventually([&] { return counters_->retries.load() >= 2; }));
  run([&] { delivery_->stop(); });
  const auto requests = counters_->requests.load();
  // Expires when the last shared reference goes. The fixture's own is dropped on the next line, so
  // what remains is the one held by the sending task.
  std::weak_ptr<PushDelivery> watch = delivery_;
  delivery_.reset();
  // The task lets go of its reference once it has seen the stop.
  ASSERT_TRUE(eventually([&] { return watch.expired(); }));
  // One more request is allowed, for an attempt that was under way when the stop came.
  EXPECT_LE(counters_->requests.load(), requests + 1);
  EXPECT_EQ(counters_->samples_sent.load(), 0u);
}

}  // namespace
}  // namespace velmard::aggregator::backends::push
