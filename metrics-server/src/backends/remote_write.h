#pragma once
// PrometheusRemoteWrite: pushes every snapshot to a Prometheus remote write 1.0 receiver
// (`prometheus_remote_write` backend entries) as snappy-compressed WriteRequests.
//
// Counters go out as running totals named <name>_total, gauges as their value, timers as
// native histograms (cumulative, so rate() and increase() apply; optionally also as classic
// <name>_bucket/_sum/_count series). Labels are the name's tags plus the configured external
// labels; every sample carries the snapshot's time. An AsyncBackend: send() encodes and
// queues, the PushDelivery task posts; both live on the backend thread's event loop.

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

namespace prometheus {
class WriteRequest;
}

namespace velmard::aggregator::backends::remote_write {

// Snapshot to WriteRequests. Keeps the running totals and cumulative histograms; owned by
// the backend instance.
class Encoder {
 public:
  explicit Encoder(const RemoteWriteConfig& config);

  // The snapshot as requests of at most max_series_per_request series each. A metric whose
  // name is not UTF-8 is left out and counted in `skipped`.
  std::vector<::prometheus::WriteRequest> encode(const AggregatedTimestamp& snapshot);
  // The same, handing each request to `done` once it is full (and the last one at the end),
  // so that only one is held at a time.
  void encode(const AggregatedTimestamp& snapshot, const std::function<void(::prometheus::WriteRequest&)>& done);
  std::uint64_t skipped() const noexcept { return skipped_; }
  // How many series (running totals, cumulative histograms) are held.
  std::size_t held() const noexcept { return series_.size(); }

  // A request serialised and snappy-compressed, as posted.
  static std::string compress(const ::prometheus::WriteRequest& request);

 private:
  TextPairs external_labels_;  // label names already sanitised, sorted
  bool native_;
  bool classic_;
  std::size_t max_series_;
  ConfiguredTags constant_tags_;
  push::PushSeries series_;
  std::uint64_t skipped_ = 0;
};

// The Prometheus name rule applied to a label name: [a-zA-Z_][a-zA-Z0-9_]*; a name starting
// with "__" (reserved for Prometheus) gets "tag" in front.
std::string label_name(std::string_view key);

class PrometheusRemoteWrite {
 public:
  using Config = RemoteWriteConfig;
  using Error = push::InitError;
  static constexpr const char* kName = kRemoteWriteMarker;

  static boost::asio::awaitable<metrics::Result<PrometheusRemoteWrite, Error>> init(Config config);
  // Encodes and queues; never fails and never waits for the receiver.
  boost::asio::awaitable<metrics::Result<void, Error>> send(const AggregatedTimestamp& snapshot);
  // Gives the queue a few seconds to empty when the backend stops.
  boost::asio::awaitable<void> finish();

  PrometheusRemoteWrite(PrometheusRemoteWrite&&) noexcept = default;
  PrometheusRemoteWrite& operator=(PrometheusRemoteWrite&&) noexcept = default;

 private:
  PrometheusRemoteWrite(std::unique_ptr<Encoder> encoder, std::shared_ptr<push::PushDelivery> delivery)
      : encoder_(std::move(encoder)), sender_(std::move(delivery)) {}

  std::unique_ptr<Encoder> encoder_;
  push::PushSender sender_;
};

}  // namespace velmard::aggregator::backends::remote_write
