#pragma once
// Otlp: pushes every snapshot to an OpenTelemetry receiver over OTLP/HTTP (`otlp` backend
// entries): protobuf ExportMetricsServiceRequests posted to the configured URL (its
// /v1/metrics), optionally gzip-compressed.
//
// Counters are monotonic Sums (cumulative totals by default, the interval's amount with
// `temporality: delta`), gauges Gauges, timers ExponentialHistograms (or Summaries of the
// configured quantiles with `timers: summary`). The resource carries the configured
// attributes (service.name and host.name have defaults); a name's tags become its data
// point's attributes. An AsyncBackend: send() encodes and queues, the PushDelivery task
// posts; both live on the backend thread's event loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <metrics/result.h>

#include <metrics_server/aggregator/snapshot.h>
#include <metrics_server/backends/push_backend.h>
#include <metrics_server/backends/push_series.h>
#include <metrics_server/daemon/config.h>

namespace opentelemetry::proto::metrics::v1 {
class ExportMetricsServiceRequest;
}

namespace velmard::aggregator::backends::otlp {

using Request = opentelemetry::proto::metrics::v1::ExportMetricsServiceRequest;

// The resource attributes: the configured ones, then service.name ("velmard") and host.name
// (this host's name) unless configured.
TextPairs resource_attributes(const TextPairs& configured);

// Snapshot to requests. Keeps the running totals and cumulative histograms (cumulative
// temporality) or the previous snapshot's time (delta); owned by the backend instance.
class Encoder {
 public:
  // `start_epoch_seconds` starts the cumulative series of the first snapshot (the backend's
  // creation); a series first seen later starts at the snapshot before it.
  Encoder(const OtlpConfig& config, std::uint64_t start_epoch_seconds);

  // The snapshot as requests of at most max_series_per_request data points each. A metric
  // whose name is not UTF-8 is left out and counted in `skipped`.
  std::vector<Request> encode(const AggregatedTimestamp& snapshot);
  // The same, handing each request to `done` once it is full (and the last one at the end),
  // so that only one is held at a time.
  void encode(const AggregatedTimestamp& snapshot, const std::function<void(Request&)>& done);
  std::uint64_t skipped() const noexcept { return skipped_; }
  // How many cumulative series (running totals, histograms) are held.
  std::size_t held() const noexcept { return series_.size(); }

  // A request serialised (and gzip-compressed when configured), as posted.
  std::string body(const Request& request) const;

 private:
  TextPairs resource_;
  bool delta_;
  bool summary_;
  bool gzip_;
  std::size_t max_series_;
  std::size_t max_buckets_;
  std::uint64_t start_ns_;
  std::uint64_t previous_ns_;
  ConfiguredTags constant_tags_;
  push::PushSeries series_;
  std::uint64_t skipped_ = 0;
};

// gzip (RFC 1952) of `data`.
std::string gzip(std::string_view data);

// The rejected data points of a 2xx answer's partial success, logged with the receiver's text.
std::uint64_t check_answer(const push::Response& response);

class Otlp {
 public:
  using Config = OtlpConfig;
  using Error = push::InitError;
  static constexpr const char* kName = kOtlpMarker;

  static boost::asio::awaitable<metrics::Result<Otlp, Error>> init(Config config);
  // Encodes and queues; never fails and never waits for the receiver.
  boost::asio::awaitable<metrics::Result<void, Error>> send(const AggregatedTimestamp& snapshot);
  // Gives the queue a few seconds to empty when the backend stops.
  boost::asio::awaitable<void> finish();

  Otlp(Otlp&&) noexcept = default;
  Otlp& operator=(Otlp&&) noexcept = default;

 private:
  Otlp(std::unique_ptr<Encoder> encoder, std::shared_ptr<push::PushDelivery> delivery)
      : encoder_(std::move(encoder)), sender_(std::move(delivery)) {}

  std::unique_ptr<Encoder> encoder_;
  push::PushSender sender_;
};

}  // namespace velmard::aggregator::backends::otlp
