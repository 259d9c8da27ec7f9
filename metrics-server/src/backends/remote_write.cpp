/*
 * Turns snapshots into snappy-compressed remote write requests and queues them for delivery. The
 * encoder passes counters and timings through PushSeries for their running values, sends gauges as
 * they are, then repeats the held series the snapshot did not update. Each sample or native
 * histogram takes one time series in the request being filled, which goes to a callback when
 * another series needs room or the snapshot ends. Encoding changes the held totals, so each
 * snapshot must be encoded once: a second pass would add its amounts again.
 */
#include "remote_write.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <snappy.h>

#include <velmard_proto/remote_write.pb.h>

#include <metrics/log.h>
#include <metrics/tagged_name.h>
#include <metrics/utf8.h>

#include <metrics_server/backends/prometheus.h>

namespace velmard::aggregator::backends::remote_write {
namespace {

namespace asio = boost::asio;
using Labels = std::vector<std::pair<std::string, std::string>>;

bool name_char(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!first && c >= '0' && c <= '9');
}

// Sorted by name; of two labels with the same name the first one stays.
void sort_labels(Labels& labels) {
  // Stability decides between duplicates: equal names keep their insertion order and unique()
  // keeps the first, so the label appended earlier wins. Tag keys that sanitise to the same name,
  // such as a.b and a-b, collapse this way.
  std::stable_sort(labels.begin(), labels.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  labels.erase(std::unique(labels.begin(), labels.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               labels.end());
}

// Labels (sorted) plus the external ones whose names they lack.
Labels with_external(Labels labels, const TextPairs& external) {
  // Appended last, so that on a name clash the metric's own label survives the sort.
  for (const auto& label : external) labels.push_back(label);
  sort_labels(labels);
  return labels;
}

void set_labels(::prometheus::TimeSeries& series, const Labels& labels) {
  for (const auto& [name, value] : labels) {
    auto* label = series.add_labels();
    label->set_name(name);
    label->set_value(value);
  }
}

// The default format of a double is the shortest text that reads back as the same value, so one
// bound gives the same "le" label in every snapshot.
std::string bound_text(double bound) { return fmt::format("{}", bound); }

void fill_native(::prometheus::Histogram& out, const ExpHistogram& h, std::int64_t ms) {
  out.set_count_int(h.count());
  out.set_sum(h.sum());
  out.set_schema(h.scale());
  out.set_zero_threshold(0);
  out.set_zero_count_int(h.zero_count());
  out.set_timestamp(ms);
  // Prometheus' bucket i is OTLP's i - 1; spans cover runs of consecutive buckets and deltas
  // are each bucket's count minus the previous bucket's.
  std::int64_t previous_count = 0;
  std::int32_t next_index = 0;
  bool first = true;
  ::prometheus::BucketSpan* span = nullptr;
  // OTLP buckets 2, 3 and 6 with counts 3, 5 and 4 become indexes 3, 4 and 7: spans (offset 3,
  // length 2) and (offset 2, length 1), deltas 3, 2 and -1. A later span's offset is the gap since
  // the end of the previous one, so the buckets have to come in ascending order.
  for (const auto& bucket : h.buckets()) {
    const std::int32_t index = bucket.index + 1;
    if (first || index != next_index) {
      span = out.add_positive_spans();
      span->set_offset(first ? index : index - next_index);
      span->set_length(0);
    }
    span->set_length(span->length() + 1);
    const auto count = static_cast<std::int64_t>(bucket.count);
    out.add_positive_deltas(count - previous_count);
    previous_count = count;
    next_index = index + 1;
    first = false;
  }
}

}  // namespace

std::string label_name(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 3);
  // Each refused byte becomes one underscore: "1st-x" gives "_st_x", and a two-byte UTF-8
  // character gives two underscores.
  for (std::size_t i = 0; i < key.size(); ++i) out += name_char(key[i], i == 0) ? key[i] : '_';
  if (out.empty()) out = "_";
  // Replaced characters can lead here too: "--a" becomes "__a", then "tag__a". The three extra
  // bytes reserved above are for this prefix.
  if (out.starts_with("__")) out.insert(0, "tag");
  return out;
}

Encoder::Encoder(const RemoteWriteConfig& config)
    : native_(config.native_histograms),
      classic_(config.classic_histograms),
      max_series_(static_cast<std::size_t>(config.push.max_series_per_request)),
      constant_tags_(config.push.constant_tags),
      series_(static_cast<std::size_t>(config.push.max_histogram_buckets), config.push.idle_intervals) {
  for (const auto& [name, value] : config.external_labels) external_labels_.emplace_back(label_name(name), value);
  // Sorted only after sanitising, which can make two configured names equal; the first then stays.
  sort_labels(external_labels_);
}

std::vector<::prometheus::WriteRequest> Encoder::encode(const AggregatedTimestamp& snapshot) {
  std::vector<::prometheus::WriteRequest> all;
  // The callback may take the contents: encode() does not read a request again after handing it
  // over, and emplaces a new one before adding more series.
  encode(snapshot, [&](::prometheus::WriteRequest& request) { all.push_back(std::move(request)); });
  return all;
}

void Encoder::encode(const AggregatedTimestamp& snapshot, const std::function<void(::prometheus::WriteRequest&)>& done) {
  // Seconds to milliseconds; the cast comes first so that the product is computed in 64 bits.
  const auto ms = static_cast<std::int64_t>(snapshot.timestamp) * 1000;
  std::optional<::prometheus::WriteRequest> request;  // the one being filled
  // Starting at the limit makes the first series open a request, so a snapshot that yields no
  // series never calls done. With a limit of 2, five series go out as requests of 2, 2 and 1.
  std::size_t in_request = max_series_;
  // The returned reference is good only until the next call, which may hand over and replace the
  // request that holds it.
  auto next_series = [&]() -> ::prometheus::TimeSeries& {
    if (in_request == max_series_) {
      if (request) done(*request);
      request.emplace();
      in_request = 0;
    }
    ++in_request;
    return *request->add_timeseries();
  };
  auto add_sample = [&](const Labels& labels, double value) {
    auto& series = next_series();
    set_labels(series, labels);
    auto* sample = series.add_samples();
    sample->set_value(value);
    sample->set_timestamp(ms);
  };
  // A snapshot name (tags included) as labels and a metric name, which `named` completes.
  struct Naming {
    Labels labels;
    std::string name;
  };
  auto naming = [&](std::string_view key) {
    const metrics::TaggedName tagged(key);
    Naming out;
    metrics::for_each_tag(tagged, constant_tags_, [&](const metrics::Tag& tag) {
      out.labels.emplace_back(label_name(tag.key), std::string(tag.value));
    });
    out.name = backends::prometheus::refactor_metric_name(tagged.name());
    return out;
  };
  auto named = [&](const Naming& n, std::string_view suffix, Labels extra = {}) {
    Labels all = n.labels;
    // No tag can take this name first, since label_name() turns a tag key of "__name__" into
    // "tag__name__".
    all.emplace_back("__name__", n.name + std::string(suffix));
    for (auto& label : extra) all.push_back(std::move(label));
    return with_external(std::move(all), external_labels_);
  };
  // Samples are doubles, so a total above 2^53 may go out rounded, while the held one stays exact.
  auto add_total = [&](const Naming& n, std::uint64_t total) { add_sample(named(n, "_total"), static_cast<double>(total)); };
  auto add_histogram = [&](const Naming& n, const ExpHistogram& h) {
    if (native_) {
      auto& series = next_series();
      set_labels(series, named(n, ""));
      fill_native(*series.add_histograms(), h, ms);
    }
    if (classic_) {
      // Classic buckets are cumulative: a zero count of 2 followed by buckets of 3 and 4 goes out
      // as 2, 5 and 9. The "le" 0 series is left out while there are no zeros.
      std::uint64_t below = h.zero_count();
      if (below > 0) add_sample(named(n, "_bucket", {{"le", "0"}}), static_cast<double>(below));
      for (const auto& bucket : h.buckets()) {
        below += bucket.count;
        add_sample(named(n, "_bucket", {{"le", bound_text(ExpHistogram::upper_bound(bucket.index, h.scale()))}}),
                   static_cast<double>(below));
      }
      add_sample(named(n, "_bucket", {{"le", "+Inf"}}), static_cast<double>(h.count()));
      add_sample(named(n, "_sum"), h.sum());
      add_sample(named(n, "_count"), static_cast<double>(h.count()));
    }
  };
  // Must come before the first add, which stamps series with the new tick. The start is 0 because
  // no sample written here carries one.
  series_.begin(0);
  for (const auto& metric : snapshot.data) {
    const std::string_view key = metric.metric_name ? std::string_view(*metric.metric_name) : std::string_view();
    // Protobuf strings have to be UTF-8. The check comes before the name reaches series_, so a
    // refused name is never held or repeated.
    if (!metrics::is_valid_utf8(key)) {
      ++skipped_;
      continue;
    }
    const Naming n = naming(key);
    if (const auto* counter = std::get_if<CounterValue>(&metric.kind)) {
      add_total(n, series_.add_counter(key, counter->value).total);
    } else if (const auto* gauge = std::get_if<GaugeValue>(&metric.kind)) {
      add_sample(named(n, ""), static_cast<double>(gauge->value));
    } else if (const auto* timing = std::get_if<TimingValue>(&metric.kind)) {
      add_histogram(n, series_.add_timing(key, *timing).histogram);
    }
  }
  // Held series this snapshot did not mention go out again, so that they do not go stale.
  series_.end([&](std::string_view key, const push::PushSeries::Counter& held) { add_total(naming(key), held.total); },
              [&](std::string_view key, const push::PushSeries::Timer& held) { add_histogram(naming(key), held.histogram); });
  // The request being filled is handed over by next_series() only when another series needs room,
  // so the last one goes out here.
  if (request) done(*request);
}

std::string Encoder::compress(const ::prometheus::WriteRequest& request) {
  const std::string raw = request.SerializeAsString();
  std::string out;
  // This writes snappy's block format, which remote write requires, not the framed stream format.
  snappy::Compress(raw.data(), raw.size(), &out);
  return out;
}

// ----- PrometheusRemoteWrite -----

asio::awaitable<metrics::Result<PrometheusRemoteWrite, push::InitError>> PrometheusRemoteWrite::init(Config config) {
  push::Headers format{{"Content-Type", "application/x-protobuf"},
                       {"Content-Encoding", "snappy"},
                       {"X-Prometheus-Remote-Write-Version", "0.1.0"}};
  auto delivery = push::start_delivery(co_await asio::this_coro::executor, kName, config.push, std::move(format));
  if (!delivery) co_return metrics::Err(std::move(delivery).error());
  co_return PrometheusRemoteWrite(std::make_unique<Encoder>(config), std::move(*delivery));
}

asio::awaitable<metrics::Result<void, push::InitError>> PrometheusRemoteWrite::send(const AggregatedTimestamp& snapshot) {
  const std::uint64_t skipped_before = encoder_->skipped();
  std::vector<push::Batch> batches;
  encoder_->encode(snapshot, [&](const ::prometheus::WriteRequest& request) {
    // Compressed as soon as it is full, so the batches hold only compressed bodies. Each series
    // carries one sample or one histogram, so the series count is also the sample count.
    batches.push_back({std::make_shared<const std::string>(Encoder::compress(request)),
                       static_cast<std::uint64_t>(request.timeseries_size()), 0});
  });
  // skipped() counts over the encoder's whole life, so only the difference belongs to this
  // snapshot: 3 before and 5 after reports 2.
  sender_.queue(std::move(batches), encoder_->skipped() - skipped_before);
  co_return metrics::Result<void, push::InitError>{};
}

asio::awaitable<void> PrometheusRemoteWrite::finish() { co_await sender_.finish(); }

}  // namespace velmard::aggregator::backends::remote_write
