/*
 * Turns each snapshot into OTLP metric requests and queues them for delivery over HTTP.
 * Otlp::send() drives Encoder::encode(), which fills one request at a time and hands it to a
 * callback that serialises and optionally compresses it. In delta temporality points carry the
 * interval's own values; in cumulative temporality counters and histograms pass through series_,
 * which holds running totals across snapshots. The encoder therefore has state: snapshots must be
 * encoded one after another, in time order. Answers come back through check_answer(), which
 * extracts the number of rejected points.
 */
#include "otlp.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include <zlib.h>

#include <boost/asio/this_coro.hpp>

#include <velmard_proto/otlp_metrics.pb.h>

#include <metrics/clock.h>
#include <metrics/log.h>
#include <metrics/rate_limited_log.h>
#include <metrics/tagged_name.h>
#include <metrics/utf8.h>

#include <metrics_server/backends/push_response.h>

namespace velmard::aggregator::backends::otlp {
namespace {

namespace asio = boost::asio;
namespace pb = opentelemetry::proto::metrics::v1;

constexpr std::uint64_t kNanosPerSecond = 1000000000;

// The buffer is zeroed and its last byte withheld from gethostname(), so even a truncated name is
// terminated.
std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

void add_attribute(google::protobuf::RepeatedPtrField<pb::KeyValue>& attributes, std::string_view key,
                   std::string_view value) {
  auto* kv = attributes.Add();
  kv->set_key(std::string(key));
  kv->mutable_value()->set_string_value(std::string(value));
}

// OTLP integer points are signed. Values above the int64 maximum are held at it, where a plain
// cast would turn 2^64-1 into -1.
std::int64_t as_int(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// OTLP wants a dense array of counts plus the index of its first bucket, while the histogram lists
// buckets by index. Buckets 5 and 8 give offset 5 and counts at positions 0 and 3, with zeros
// between. This relies on the first bucket having the lowest index and on span() reaching the last
// one.
void fill_exponential(pb::ExponentialHistogramDataPoint& point, const ExpHistogram& h) {
  point.set_count(h.count());
  point.set_sum(h.sum());
  point.set_scale(h.scale());
  point.set_zero_count(h.zero_count());
  point.set_zero_threshold(0);
  // Without buckets there is no front() to take an offset from, so the positive range stays unset.
  if (h.buckets().empty()) return;
  auto* positive = point.mutable_positive();
  const std::int32_t first = h.buckets().front().index;
  positive->set_offset(first);
  auto* counts = positive->mutable_bucket_counts();
  counts->Resize(static_cast<int>(h.span()), 0);
  for (const auto& bucket : h.buckets()) counts->Set(bucket.index - first, bucket.count);
}

// Minimum and maximum travel as quantiles 0 and 1, since a summary point has no fields for them.
// Conversion to double is exact only up to 2^53.
void fill_summary(pb::SummaryDataPoint& point, const TimingValue& timing) {
  point.set_count(timing.count);
  point.set_sum(static_cast<double>(timing.sum));
  auto add = [&](double q, std::uint64_t value) {
    auto* v = point.add_quantile_values();
    v->set_quantile(q);
    v->set_value(static_cast<double>(value));
  };
  add(0.0, timing.min);
  add(0.5, timing.median);
  for (const auto& q : timing.quantiles) add(q.quantile, q.value);
  add(1.0, timing.max);
}

}  // namespace

// Configured attributes win: the defaults are appended only where the key is absent, and a key
// configured with an empty value counts as present.
TextPairs resource_attributes(const TextPairs& configured) {
  TextPairs attributes = configured;
  auto has = [&](std::string_view key) {
    return std::any_of(attributes.begin(), attributes.end(), [&](const auto& kv) { return kv.first == key; });
  };
  if (!has("service.name")) attributes.emplace_back("service.name", "velmard");
  if (!has("host.name")) attributes.emplace_back("host.name", host_name());
  return attributes;
}

// previous_ns_ and series_ are initialised from other members, so start_ns_ and max_buckets_ must
// stay declared before them in the class.
Encoder::Encoder(const OtlpConfig& config, std::uint64_t start_epoch_seconds)
    : resource_(resource_attributes(config.resource_attributes)),
      delta_(config.delta_temporality),
      summary_(config.timers_as_summary),
      gzip_(config.gzip),
      max_series_(static_cast<std::size_t>(config.push.max_series_per_request)),
      max_buckets_(static_cast<std::size_t>(config.push.max_histogram_buckets)),
      start_ns_(start_epoch_seconds * kNanosPerSecond),
      previous_ns_(start_ns_),
      constant_tags_(config.push.constant_tags),
      series_(max_buckets_, config.push.idle_intervals) {}

// Collects all requests in memory. Moving each one out is fine because the streaming overload does
// not read a request again after passing it to the callback.
std::vector<Request> Encoder::encode(const AggregatedTimestamp& snapshot) {
  std::vector<Request> all;
  encode(snapshot, [&](Request& request) { all.push_back(std::move(request)); });
  return all;
}

// Calls done once per full request and once for the remainder, so only one request is held at a
// time. The reference is valid only during the call, as the next request is built in the same
// place.
void Encoder::encode(const AggregatedTimestamp& snapshot, const std::function<void(Request&)>& done) {
  const std::uint64_t now_ns = snapshot.timestamp * kNanosPerSecond;
  // Delta points cover the time since the previous snapshot; cumulative ones the time since
  // their series began: the start for the first snapshot's, the snapshot before otherwise.
  const std::uint64_t delta_start_ns = std::min(previous_ns_, now_ns);
  // Must run before previous_ns_ moves on, or series new in this snapshot would start at their own
  // sample time.
  series_.begin(previous_ns_);
  previous_ns_ = now_ns;
  const auto temporality = delta_ ? pb::AGGREGATION_TEMPORALITY_DELTA : pb::AGGREGATION_TEMPORALITY_CUMULATIVE;
  std::optional<Request> request;  // the one being filled
  pb::ScopeMetrics* scope = nullptr;
  // Starting at the limit makes the first metric open a request, so a snapshot that yields no
  // metrics yields no request.
  std::size_t in_request = max_series_;
  // Returns a metric in the current request, opening a new one when the limit is reached. With a
  // limit of 2, five metrics make requests of 2, 2 and 1. The returned reference must not be used
  // after the next call, which may destroy the request it points into. Resource and scope are
  // repeated in each request because each is sent on its own.
  auto next_metric = [&](std::string_view name) -> pb::Metric& {
    if (in_request == max_series_) {
      if (request) done(*request);
      auto* resource_metrics = request.emplace().add_resource_metrics();
      auto* attributes = resource_metrics->mutable_resource()->mutable_attributes();
      for (const auto& [key, value] : resource_) add_attribute(*attributes, key, value);
      scope = resource_metrics->add_scope_metrics();
      scope->mutable_scope()->set_name("velmard");
      in_request = 0;
    }
    ++in_request;
    auto* metric = scope->add_metrics();
    metric->set_name(std::string(name));
    return *metric;
  };
  // Adds the tags and both times to any kind of point. The start is capped at the snapshot's time
  // here too, since a held series may have begun before the clock was set back.
  auto stamp = [&](const metrics::TaggedName& tagged, auto& point, std::uint64_t start_ns) {
    metrics::for_each_tag(tagged, constant_tags_, [&](const metrics::Tag& tag) {
      add_attribute(*point.mutable_attributes(), tag.key, tag.value);
    });
    point.set_start_time_unix_nano(std::min(start_ns, now_ns));
    point.set_time_unix_nano(now_ns);
  };
  auto add_sum = [&](const metrics::TaggedName& tagged, std::uint64_t value, std::uint64_t start_ns) {
    auto* sum = next_metric(tagged.name()).mutable_sum();
    sum->set_is_monotonic(true);
    sum->set_aggregation_temporality(temporality);
    auto* point = sum->add_data_points();
    stamp(tagged, *point, start_ns);
    point->set_as_int(as_int(value));
  };
  // An exponential histogram metric's point, stamped; the caller fills it.
  auto add_histogram = [&](const metrics::TaggedName& tagged, std::uint64_t start_ns) -> pb::ExponentialHistogramDataPoint& {
    pb::Metric& metric = next_metric(tagged.name());
    metric.set_unit("ns");
    auto* histogram = metric.mutable_exponential_histogram();
    histogram->set_aggregation_temporality(temporality);
    auto* point = histogram->add_data_points();
    stamp(tagged, *point, start_ns);
    return *point;
  };
  for (const auto& entry : snapshot.data) {
    const std::string_view key = entry.metric_name ? std::string_view(*entry.metric_name) : std::string_view();
    // Protobuf string fields must hold valid UTF-8, so such a metric is left out and counted;
    // send() reports the count.
    if (!metrics::is_valid_utf8(key)) {
      ++skipped_;
      continue;
    }
    const metrics::TaggedName tagged(key);
    if (const auto* counter = std::get_if<CounterValue>(&entry.kind)) {
      if (delta_) {
        add_sum(tagged, counter->value, delta_start_ns);
      } else {
        const auto& held = series_.add_counter(key, counter->value);
        add_sum(tagged, held.total, held.start);
      }
    } else if (const auto* gauge = std::get_if<GaugeValue>(&entry.kind)) {
      auto* point = next_metric(tagged.name()).mutable_gauge()->add_data_points();
      stamp(tagged, *point, 0);
      point->set_start_time_unix_nano(0);  // gauges have no start
      point->set_as_int(as_int(gauge->value));
    } else if (const auto* timing = std::get_if<TimingValue>(&entry.kind)) {
      if (summary_) {
        pb::Metric& metric = next_metric(tagged.name());
        metric.set_unit("ns");
        auto* point = metric.mutable_summary()->add_data_points();
        stamp(tagged, *point, delta_ ? delta_start_ns : start_ns_);
        fill_summary(*point, *timing);
      } else if (delta_) {
        // The extremes describe this interval alone, so only the delta branch sets them; the
        // cumulative points below carry none.
        auto& point = add_histogram(tagged, delta_start_ns);
        fill_exponential(point, push::interval_histogram(*timing, max_buckets_));
        point.set_min(static_cast<double>(timing->min));
        point.set_max(static_cast<double>(timing->max));
      } else {
        const auto& held = series_.add_timing(key, *timing);
        fill_exponential(add_histogram(tagged, held.start), held.histogram);
      }
    }
  }
  // Held cumulative series this snapshot did not mention go out again, so that a consumer
  // sees no gap; the book holds nothing in delta temporality (nor timers as summaries).
  series_.end(
      [&](std::string_view key, const push::PushSeries::Counter& held) {
        add_sum(metrics::TaggedName(key), held.total, held.start);
      },
      [&](std::string_view key, const push::PushSeries::Timer& held) {
        fill_exponential(add_histogram(metrics::TaggedName(key), held.start), held.histogram);
      });
  // A request is opened only to take a metric, so the last one is never empty.
  if (request) done(*request);
}

// Compresses in a single call and returns an empty string on any failure.
std::string gzip(std::string_view data) {
  z_stream stream{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound() gives the worst-case output size for this stream, so one deflate() with
  // Z_FINISH has room to complete; the string is cut to the real length afterwards.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Any other status means the stream was not finished, and a truncated body could not be
  // decompressed.
  return status == Z_STREAM_END ? out : std::string();
}

std::string Encoder::body(const Request& request) const {
  const std::string raw = request.SerializeAsString();
  return gzip_ ? gzip(raw) : raw;
}

// Returns how many points the receiver refused in an answer that reports partial success, or 0
// when there is no such report. The log limiter is static and thus shared by all calls. A count
// that is not positive becomes 0, as a cast would make a negative one huge.
std::uint64_t check_answer(const push::Response& response) {
  const auto partial = push::parse_otlp_response(response.body);
  if (!partial) return 0;
  static metrics::RateLimitedLog partial_log(std::chrono::seconds(10));
  METRICS_LOG_LIMITED(partial_log, spdlog::level::warn, "Backend {}: the receiver rejected {} data point(s): {}", kOtlpMarker,
                      partial->rejected_data_points, push::server_message(partial->error_message));
  return partial->rejected_data_points > 0 ? static_cast<std::uint64_t>(partial->rejected_data_points) : 0;
}

// ----- Otlp -----

asio::awaitable<metrics::Result<Otlp, push::InitError>> Otlp::init(Config config) {
  push::Headers format{{"Content-Type", "application/x-protobuf"}};
  // Has to agree with Encoder::body(), which compresses under the same setting.
  if (config.gzip) format.emplace_back("Content-Encoding", "gzip");
  auto delivery = push::start_delivery(co_await asio::this_coro::executor, kName, config.push, std::move(format),
                                       check_answer);
  if (!delivery) co_return metrics::Err(std::move(delivery).error());
  const auto now = static_cast<std::uint64_t>(metrics::system_clock()->wall_now().time_since_epoch().count());
  // The encoder takes the current time as its start, so a newly initialised backend begins its
  // cumulative series afresh with a later start time.
  co_return Otlp(std::make_unique<Encoder>(config, now), std::move(*delivery));
}

asio::awaitable<metrics::Result<void, push::InitError>> Otlp::send(const AggregatedTimestamp& snapshot) {
  // skipped() is a running total, so the difference around encode() gives this snapshot's share.
  const std::uint64_t skipped_before = encoder_->skipped();
  std::vector<push::Batch> batches;
  encoder_->encode(snapshot, [&](const Request& request) {
    // The body is serialised inside the callback because the request does not outlive it. Each
    // metric carries exactly one point, so the number of metrics is also the number of points in
    // the batch.
    batches.push_back({std::make_shared<const std::string>(encoder_->body(request)),
                       static_cast<std::uint64_t>(request.resource_metrics(0).scope_metrics(0).metrics_size()), 0});
  });
  sender_.queue(std::move(batches), encoder_->skipped() - skipped_before);
  // Success means only that the batches were queued; a delivery failure does not show in this
  // result.
  co_return metrics::Result<void, push::InitError>{};
}

asio::awaitable<void> Otlp::finish() { co_await sender_.finish(); }

}  // namespace velmard::aggregator::backends::otlp
