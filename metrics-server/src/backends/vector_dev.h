#pragma once
// VectorDevHttp: posts every snapshot to an HTTP endpoint in Vector's native JSON metric format
// (one compact document per metric, documents separated by one line feed). A snapshot goes out
// as a sequence of POSTs whose bodies hold at most `max_request_bytes` (SnapshotBodies), each
// rendered only once the one before it was accepted, so that one body at most is in memory
// whatever the snapshot's size; a delivery that failed part-way resumes at the first request
// the endpoint did not accept.
//
// An AsyncBackend: the instance and its HTTP client live on the "vector.dev" backend thread's
// event loop. The client keeps its plain-TCP connection open between snapshots. Connecting and
// the whole request/response exchange are bounded, so a stalled endpoint fails one delivery
// (the runner then drops the instance) instead of holding the backend forever.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <metrics/error.h>
#include <metrics/result.h>

#include <metrics_server/aggregator/snapshot.h>
#include <metrics_server/backends/http_client.h>
#include <metrics_server/daemon/config.h>

namespace velmard::aggregator::backends::vector_dev {

// Time limits of one delivery.
using Limits = http_client::Limits;

struct Error {
  enum class Kind { BuildRequest, SerializeMetric, RequestFailed, UnsuccessfulResponse };

  Kind kind = Kind::RequestFailed;
  std::string url;                      // every kind but SerializeMetric
  std::string metric_name;              // SerializeMetric
  unsigned status = 0;                  // UnsuccessfulResponse
  std::optional<metrics::Error> cause;
  bool peer_may_take_it_later = true;  // RequestFailed: false when the URL itself is unusable

  std::string message() const;
  metrics::Error to_error() const { return metrics::Error(message(), cause); }
  // Whether the same snapshot may go through later: not when it cannot be rendered or the URL
  // is unusable, nor when the endpoint refused the request itself (a 4xx other than 408
  // Request Timeout and 429 Too Many Requests).
  bool retryable() const noexcept;
};


// What a backend entry's configuration changes in the documents.
struct RenderOptions {
  ConfiguredTags constant_tags;   // in every document's tags; a metric's own tag of a key wins
  bool absolute_counters = false;  // counters marked "absolute" instead of "incremental"
};

class VectorDevHttp {
 public:
  using Config = backends::VectorDevConfig;
  using Error = vector_dev::Error;
  static constexpr const char* kName = backends::kVectorMarker;

  // Keeps the URL and creates the client. Never fails.
  static boost::asio::awaitable<metrics::Result<VectorDevHttp, Error>> init(Config config);
  static boost::asio::awaitable<metrics::Result<VectorDevHttp, Error>> init(Config config, Limits limits);
  // Renders the snapshot and posts it, request after request; success needs a 2xx answer to
  // each.
  boost::asio::awaitable<metrics::Result<void, Error>> send(const AggregatedTimestamp& snapshot);
  // The same from metric `delivered` on, which every accepted request moves past the metrics
  // it carried: after a failure it says where the next attempt starts.
  boost::asio::awaitable<metrics::Result<void, Error>> send(const AggregatedTimestamp& snapshot,
                                                            std::size_t& delivered);

  VectorDevHttp(VectorDevHttp&&) noexcept;
  VectorDevHttp& operator=(VectorDevHttp&&) noexcept;
  VectorDevHttp(const VectorDevHttp&) = delete;
  VectorDevHttp& operator=(const VectorDevHttp&) = delete;
  ~VectorDevHttp();

 private:
  VectorDevHttp(std::unique_ptr<http_client::HttpClient> client, std::string url, RenderOptions options,
                std::size_t max_request_bytes);
  boost::asio::awaitable<metrics::Result<void, Error>> post(const http_client::Target& target, std::string body);

  std::unique_ptr<http_client::HttpClient> client_;
  std::string url_;  // parsed again for every snapshot
  RenderOptions options_;
  std::size_t max_request_bytes_;
};

// The request bodies of one snapshot, rendered one at a time from a given metric on. A body
// holds whole documents separated by one line feed, no line feed after the last, and at most
// `max_bytes` bytes; a document larger than that goes alone in a body of its own. An empty
// snapshot gives one empty body. Reads `snapshot` and `options`, which must outlive it.
class SnapshotBodies {
 public:
  SnapshotBodies(const AggregatedTimestamp& snapshot, const RenderOptions& options, std::size_t max_bytes,
                 std::size_t first_metric = 0);
  SnapshotBodies(const AggregatedTimestamp&, RenderOptions&&, std::size_t, std::size_t = 0) = delete;
  // Renders the next body into body(); false once every metric is in a body. Fails with
  // SerializeMetric at a name that is not UTF-8.
  metrics::Result<bool, Error> next();
  // The body rendered last; the caller may move it away.
  std::string& body() noexcept { return body_; }
  // One past the last metric of the body rendered last.
  std::size_t end() const noexcept { return next_metric_; }

 private:
  // Appends metric `index`'s document to body_, after a line feed unless it is the first.
  metrics::Result<void, Error> append(std::size_t index);

  const AggregatedTimestamp& snapshot_;
  const RenderOptions& options_;
  const std::size_t max_bytes_;
  const std::string timestamp_;
  std::size_t next_metric_;
  bool empty_body_due_;  // an empty snapshot still gets its one (empty) request
  std::string body_;
};

// The documents of a whole snapshot as one body (tests, benchmarks); fails with SerializeMetric
// for a name that is not UTF-8.
// A document's name is the metric's name without its tags; its tags (with the constant ones)
// are the "tags" object, present only when there are any. A counter's value is the amount of
// its interval, so it is "incremental" (gauges and timer summaries are "absolute").
metrics::Result<std::string, Error> render_body(const AggregatedTimestamp& snapshot, const RenderOptions& options = {});
// "2023-11-14T22:13:20+00:00"
std::string format_timestamp(std::uint64_t epoch_seconds);
}  // namespace velmard::aggregator::backends::vector_dev
