#pragma once
// PushDelivery: takes a push backend's encoded requests and delivers them, oldest first, with
// retries, on the backend thread's event loop.
//
// A backend's send() only encodes and enqueues (never waits for the receiver), so snapshots
// keep flowing while a receiver is down; what does not fit the queue's byte bound is dropped,
// oldest first, and counted. One sender task posts one request at a time. Network errors,
// time-outs, 429 and 5xx answers are retried with exponential back-off and full jitter (or
// after the receiver's Retry-After); any other answer but 2xx drops the request, counted and
// logged with the receiver's message. Owned by the backend instance (shared with its sender
// task, which ends when stop() is called or the event loop goes); confined to that thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <metrics/rate_limited_log.h>

#include <metrics_server/backends/push_client.h>
#include <metrics_server/backends/push_queue.h>
#include <metrics_server/backends/push_response.h>
#include <metrics_server/backends/push_stats.h>

namespace velmard::aggregator::backends::push {

struct RetrySettings {
  std::chrono::milliseconds min_backoff{500};
  std::chrono::milliseconds max_backoff{30000};
};

// The longest a sender waits for its queue to empty when the backend stops.
inline constexpr std::chrono::seconds kDrainLimit{4};

class PushDelivery : public std::enable_shared_from_this<PushDelivery> {
 public:
  // Reads a delivered request's 2xx answer; returns the samples it says were rejected.
  using AnswerCheck = std::function<std::uint64_t(const Response&)>;

  // Starts the sender task on `executor`. `kind` names the backend in log lines.
  static std::shared_ptr<PushDelivery> start(boost::asio::any_io_executor executor, std::string kind,
                                             std::unique_ptr<PushClient> client, Headers headers,
                                             std::size_t backlog_bytes, RetrySettings retry,
                                             std::shared_ptr<PushCounters> counters, AnswerCheck check = {});
  PushDelivery(const PushDelivery&) = delete;
  PushDelivery& operator=(const PushDelivery&) = delete;

  // Queues one request; never waits.
  void enqueue(Batch batch);
  // Counts samples that never made it into a request.
  void count_dropped(std::uint64_t samples) noexcept { PushCounters::add(counters_->dropped, samples); }
  // Waits until everything queued is delivered or given up, or `limit` has passed.
  boost::asio::awaitable<void> drain(std::chrono::milliseconds limit);
  // Ends the sender task; what is queued is lost.
  void stop();

  std::size_t queued_bytes() const noexcept { return queue_.bytes(); }

  // The wait before retry number `attempt` (0 = first retry): min_backoff * 2^attempt capped
  // at max_backoff, then a random part of it ("full jitter", at least half).
  static std::chrono::milliseconds backoff(const RetrySettings& retry, unsigned attempt, std::minstd_rand& random);

  // Public for make_shared only; use start().
  struct Private {};
  PushDelivery(Private, boost::asio::any_io_executor executor, std::string kind, std::unique_ptr<PushClient> client,
               Headers headers, std::size_t backlog_bytes, RetrySettings retry,
               std::shared_ptr<PushCounters> counters, AnswerCheck check);

 private:
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> deliver(const Batch& batch);
  // Sleeps `wait` unless stopped meanwhile; false when stopped.
  boost::asio::awaitable<bool> pause(std::chrono::milliseconds wait);
  void log_rejected(const Response& response, std::uint64_t samples);

  const std::string kind_;
  std::unique_ptr<PushClient> client_;
  const Headers headers_;
  const RetrySettings retry_;
  const std::shared_ptr<PushCounters> counters_;
  const AnswerCheck check_;
  PushQueue queue_;
  boost::asio::steady_timer wake_;     // the idle sender waits here for enqueue
  boost::asio::steady_timer backoff_;  // a sender between attempts waits here
  std::minstd_rand random_;
  bool stopped_ = false;
  bool busy_ = false;  // a request is in delivery
  metrics::RateLimitedLog failure_log_{std::chrono::seconds(10)};
  metrics::RateLimitedLog reject_log_{std::chrono::seconds(10)};
  metrics::RateLimitedLog overflow_log_{std::chrono::seconds(10)};
};

}  // namespace velmard::aggregator::backends::push
