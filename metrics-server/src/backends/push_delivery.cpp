/*
 * Runs one coroutine that takes the front of a byte-bounded queue, posts it through the client and
 * repeats the same request until it is delivered, refused, pushed out of the queue or the sender
 * is stopped. enqueue() and stop() steer that coroutine through shared state: they change the
 * queue or the stopped_ flag, then cancel a timer, and the coroutine reads the state again when it
 * resumes. No lock guards this, so callers have to be on the event loop's thread.
 */
#include "push_delivery.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <metrics/clock.h>
#include <metrics/log.h>

#include <metrics_server/backends/http_client.h>
#include <metrics_server/backends/runner.h>

namespace velmard::aggregator::backends::push {
namespace {

namespace asio = boost::asio;
// Waits finish with an error code in a tuple instead of throwing, so cancelling a timer simply
// resumes the coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::shared_ptr<PushDelivery> PushDelivery::start(asio::any_io_executor executor, std::string kind,
                                                  std::unique_ptr<PushClient> client, Headers headers,
                                                  std::size_t backlog_bytes, RetrySettings retry,
                                                  std::shared_ptr<PushCounters> counters, AnswerCheck check) {
  auto delivery = std::make_shared<PushDelivery>(Private{}, executor, std::move(kind), std::move(client),
                                                 std::move(headers), backlog_bytes, retry, std::move(counters),
                                                 std::move(check));
  // The task holds its own reference: it ends at stop() or with the event loop.
  asio::co_spawn(executor, [self = delivery]() { return self->run(); }, [kind = delivery->kind_](std::exception_ptr e) {
    // e is null when run() returned normally. The name comes from the delivery because kind was
    // moved into it above.
    if (e) processing::log_backend_task_failure(kind, e);
  });
  return delivery;
}

PushDelivery::PushDelivery(Private, asio::any_io_executor executor, std::string kind,
                           std::unique_ptr<PushClient> client, Headers headers, std::size_t backlog_bytes,
                           RetrySettings retry, std::shared_ptr<PushCounters> counters, AnswerCheck check)
    : kind_(std::move(kind)),
      client_(std::move(client)),
      headers_(std::move(headers)),
      retry_(retry),
      counters_(std::move(counters)),
      check_(std::move(check)),
      queue_(backlog_bytes),
      wake_(executor, asio::steady_timer::time_point::max()),
      backoff_(executor),
      random_(std::random_device{}()) {}

std::chrono::milliseconds PushDelivery::backoff(const RetrySettings& retry, unsigned attempt,
                                                std::minstd_rand& random) {
  auto wait = retry.min_backoff;
  // Doubling ends once the cap is reached, so a large attempt number cannot overflow. With the
  // default 500 ms and 30 s, attempt 3 gives 4000 ms and a result between 2000 and 4000; attempt 6
  // reaches 32000, is cut to 30000 and gives 15000 to 30000.
  for (unsigned i = 0; i < attempt && wait < retry.max_backoff; ++i) wait *= 2;
  wait = std::min(wait, retry.max_backoff);
  const auto half = wait.count() / 2;
  std::uniform_int_distribution<std::int64_t> jitter(0, wait.count() - half);
  return std::chrono::milliseconds(half + jitter(random));
}

void PushDelivery::enqueue(Batch batch) {
  if (stopped_) return;
  const std::uint64_t dropped = queue_.push(std::move(batch));
  if (dropped > 0) {
    count_dropped(dropped);
    METRICS_LOG_LIMITED(overflow_log_, spdlog::level::warn,
                        "Backend {}: the queue of unsent requests is full ({} bytes); dropped the oldest {} sample(s)",
                        kind_, queue_.bytes(), dropped);
  }
  // Does nothing when the sender is not idle, and the batch is not missed: run() asks the queue
  // again after the current request.
  wake_.cancel();
}

void PushDelivery::stop() {
  stopped_ = true;
  wake_.cancel();
  backoff_.cancel();
  client_->close();
}

asio::awaitable<void> PushDelivery::drain(std::chrono::milliseconds limit) {
  const auto deadline = metrics::system_clock()->monotonic_now() + limit;
  // A timer of its own, so polling does not disturb wake_ or backoff_. stop() does not cancel it;
  // the loop notices stopped_ at the next 20 ms tick.
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (!stopped_ && (busy_ || !queue_.empty()) && metrics::system_clock()->monotonic_now() < deadline) {
    poll.expires_after(std::chrono::milliseconds(20));
    co_await poll.async_wait(kTuple);
  }
}

asio::awaitable<bool> PushDelivery::pause(std::chrono::milliseconds wait) {
  backoff_.expires_after(wait);
  co_await backoff_.async_wait(kTuple);
  co_return !stopped_;
}

asio::awaitable<void> PushDelivery::run() {
  while (!stopped_) {
    const Batch* next = queue_.begin();
    if (next == nullptr) {
      // Nothing suspends between begin() returning null and this wait, so on the one thread an
      // enqueue cannot slip in between and have its cancel go unseen.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kTuple);
      continue;
    }
    const Batch batch = *next;  // the queue may drop its own copy meanwhile
    busy_ = true;
    co_await deliver(batch);
    busy_ = false;
    // Has no effect if the batch was dropped during delivery, so the request now at the front
    // stays queued.
    queue_.finish(batch.sequence);
  }
}

asio::awaitable<void> PushDelivery::deliver(const Batch& batch) {
  for (unsigned attempt = 0;; ++attempt) {
    if (stopped_ || !queue_.alive(batch.sequence)) co_return;  // dropped to make room: counted there
    PushCounters::add(counters_->requests, 1);
    if (attempt > 0) PushCounters::add(counters_->retries, 1);
    auto answer = co_await client_->post(headers_, batch.body);
    std::optional<std::chrono::milliseconds> wait;
    if (!answer) {
      METRICS_LOG_LIMITED(failure_log_, spdlog::level::warn, "Backend {}: sending to {} failed, will retry: {}", kind_,
                          client_->target().authority, answer.error().chain());
    } else {
      switch (classify(answer->status)) {
        case Verdict::Delivered: {
          // Capped at the batch's own count, so the subtraction below cannot wrap. With 100
          // samples and 3 rejected, 97 count as sent and 3 as dropped.
          const std::uint64_t rejected = check_ ? std::min(check_(*answer), batch.samples) : 0;
          PushCounters::add(counters_->samples_sent, batch.samples - rejected);
          count_dropped(rejected);
          co_return;
        }
        case Verdict::Reject:
          count_dropped(batch.samples);
          log_rejected(*answer, batch.samples);
          co_return;
        case Verdict::Retry:
          if (answer->retry_after) {
            const auto now = metrics::system_clock()->wall_now().time_since_epoch().count();
            // An unreadable header leaves wait empty and the back-off applies; a wait of 0 is
            // still a value and retries without back-off.
            if (auto asked = parse_retry_after(*answer->retry_after, now)) wait = *asked;
          }
          METRICS_LOG_LIMITED(failure_log_, spdlog::level::warn, "Backend {}: {} answered {}, will retry: {}", kind_,
                              client_->target().authority, http_client::status_text(answer->status),
                              server_message(answer->body));
          break;
      }
    }
    if (!co_await pause(wait ? *wait : backoff(retry_, attempt, random_))) co_return;
  }
}

void PushDelivery::log_rejected(const Response& response, std::uint64_t samples) {
  METRICS_LOG_LIMITED(reject_log_, spdlog::level::err, "Backend {}: {} refused a request ({}), dropped {} sample(s): {}",
                      kind_, client_->target().authority, http_client::status_text(response.status), samples,
                      server_message(response.body));
}

}  // namespace velmard::aggregator::backends::push
