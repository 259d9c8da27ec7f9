#pragma once
// What the push backends (remote write, OTLP) share around their encoders: the error type of
// their init, and the set-up of a PushDelivery from the configuration (URL, TLS, secrets read
// from their files, extra headers, limits).
//
// Called on the backend thread during init. Secrets end up in request headers only; no error
// text or log line holds them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <metrics/error.h>
#include <metrics/result.h>

#include <metrics_server/backends/push_delivery.h>
#include <metrics_server/daemon/config.h>

namespace velmard::aggregator::backends::push {

struct InitError {
  metrics::Error error;
  metrics::Error to_error() const { return error; }
};

// Parses the URL, reads the token or password file, sets up TLS and starts the sender task.
// `format` holds the headers the wire format needs (content type, encoding, version).
metrics::Result<std::shared_ptr<PushDelivery>, InitError> start_delivery(boost::asio::any_io_executor executor,
                                                                         std::string kind, const PushConfig& config,
                                                                         Headers format,
                                                                         PushDelivery::AnswerCheck check = {});

// What a push backend keeps beyond one snapshot besides its encoder: its delivery, whose
// sender task stops when the backend goes (or is overwritten). One owner; movable.
class PushSender {
 public:
  explicit PushSender(std::shared_ptr<PushDelivery> delivery) noexcept : delivery_(std::move(delivery)) {}
  PushSender(PushSender&&) noexcept = default;
  PushSender& operator=(PushSender&& other) noexcept;
  PushSender(const PushSender&) = delete;
  PushSender& operator=(const PushSender&) = delete;
  ~PushSender();

  // Queues one snapshot's requests and counts the samples its encoding left out.
  void queue(std::vector<Batch> batches, std::uint64_t skipped);
  // Gives the queue up to kDrainLimit to empty (the backend is stopping).
  boost::asio::awaitable<void> finish();

 private:
  std::shared_ptr<PushDelivery> delivery_;
};

// A secret read from `path`: its first line, without the line end. Errors name the file, not
// its content.
metrics::Result<std::string, metrics::Error> read_secret_file(const std::string& path);

}  // namespace velmard::aggregator::backends::push
