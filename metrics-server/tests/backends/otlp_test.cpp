// OTLP encoding: resource, Sums (cumulative and delta), Gauges, ExponentialHistograms and
// Summaries with their times and attributes; batching; gzip bodies.

#include <metrics_server/backends/otlp.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include <velmard_proto/otlp_metrics.pb.h>

namespace velmard::aggregator::backends::otlp {
namespace {

namespace pb = opentelemetry::proto::metrics::v1;
// Snapshots are stamped in seconds and points in nanoseconds, so the expected times are written as
// seconds times this.
constexpr std::uint64_t kSecond = 1000000000;

// The name carries the tags after a semicolon: "c;db=main" is encoded as metric c with the
// attribute db=main.
AggregatedMetric metric(const char* name, AggregatedMetricKind kind) {
  return AggregatedMetric{metrics::make_shared_name(name), std::move(kind)};
}

// Looks only at the first request, resource and scope. at() throws when there is no request, so
// the test fails there. The reference points into requests, which must outlive it.
const pb::Metric& only_metric(const std::vector<Request>& requests, int index = 0) {
  return requests.at(0).resource_metrics(0).scope_metrics(0).metrics(index);
}

// Unpacks in a single call, so the whole result must fit the 1 MiB buffer; a longer one would not
// reach Z_STREAM_END and would fail the test.
std::string gunzip(const std::string& data) {
  z_stream stream{};
  // 15 is the largest window, and the added 16 makes zlib expect a gzip header instead of its own.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  // zlib declares next_in without const by default, but inflate only reads from it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  // Cuts the zero padding off, leaving just the bytes inflate wrote.
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

// Two attributes are configured and three come out: the configured service.name keeps its value,
// and the missing host.name is added at the end with a value found at run time.
TEST(OtlpResource, DefaultsFillWhatIsNotConfigured) {
  const auto attributes = resource_attributes({{"service.name", "db-metrics"}, {"region", "eu"}});
  ASSERT_EQ(attributes.size(), 3u);
  EXPECT_EQ(attributes[0], (std::pair<std::string, std::string>("service.name", "db-metrics")));
  EXPECT_EQ(attributes[2].first, "host.name");
  EXPECT_FALSE(attributes[2].second.empty());
}

// Counters and timers are running totals here, so c is sent to the encoder twice to show the sum,
// while the gauge carries just its latest value.
TEST(OtlpEncoder, CumulativeSumsGaugesAndHistograms) {
  Encoder encoder(OtlpConfig{}, 1000);
  TimingValue t;
  t.count = 3;
  t.sum = 3000;
  // Pairs of value and count. The value 0 has no place on a logarithmic scale, so it must come out
  // in zero_count and not among the positive buckets.
  t.buckets = TimingBuckets({{0, 1}, {1000, 1}, {1500, 1}});
  encoder.encode({{metric("c;db=main", CounterValue{5})}, 1010});
  const auto requests = encoder.encode(
      {{metric("c;db=main", CounterValue{7}), metric("g", GaugeValue{9}), metric("t", t)}, 1020});
  const auto& resource = requests[0].resource_metrics(0).resource();
  EXPECT_EQ(resource.attributes(0).key(), "service.name");
  EXPECT_EQ(requests[0].resource_metrics(0).scope_metrics(0).scope().name(), "velmard");

  const pb::Metric& c = only_metric(requests, 0);
  EXPECT_EQ(c.name(), "c");
  ASSERT_TRUE(c.has_sum());
  EXPECT_TRUE(c.sum().is_monotonic());
  EXPECT_EQ(c.sum().aggregation_temporality(), pb::AGGREGATION_TEMPORALITY_CUMULATIVE);
  const auto& point = c.sum().data_points(0);
  // 5 from the snapshot at 1010 plus 7 from the one at 1020. The start stays at 1000, the time
  // given to the encoder, and does not move with the snapshots.
  EXPECT_EQ(point.as_int(), 12);
  EXPECT_EQ(point.start_time_unix_nano(), 1000 * kSecond);
  EXPECT_EQ(point.time_unix_nano(), 1020 * kSecond);
  ASSERT_EQ(point.attributes_size(), 1);
  EXPECT_EQ(point.attributes(0).key(), "db");
  EXPECT_EQ(point.attributes(0).value().string_value(), "main");

  const pb::Metric& g = only_metric(requests, 1);
  ASSERT_TRUE(g.has_gauge());
  EXPECT_EQ(g.gauge().data_points(0).as_int(), 9);

  const pb::Metric& h = only_metric(requests, 2);
  EXPECT_EQ(h.unit(), "ns");
  ASSERT_TRUE(h.has_exponential_histogram());
  const auto& hp = h.exponential_histogram().data_points(0);
  EXPECT_EQ(hp.count(), 3u);
  EXPECT_EQ(hp.zero_count(), 1u);
  EXPECT_EQ(hp.sum(), 3000);
  // Scale 8 splits each doubling into 256 buckets. From 1000 to 1500 is log2(1.5), about 0.585 of
  // a doubling, which gives the span of about 150 buckets.
  EXPECT_EQ(hp.scale(), 8);
  EXPECT_EQ(hp.positive().offset(), ExpHistogram::index_of(1000, 8));
  // Dense from the first bucket to the last, empty ones included (150 of them: scale 8 fits).
  const int span = ExpHistogram::index_of(1500, 8) - ExpHistogram::index_of(1000, 8) + 1;
  ASSERT_EQ(hp.positive().bucket_counts_size(), span);
  EXPECT_EQ(hp.positive().bucket_counts(0), 1u);
  EXPECT_EQ(hp.positive().bucket_counts(span - 1), 1u);
  EXPECT_FALSE(hp.has_min());  // unknown over a cumulative series' life
}

// The series are seen at 1010 and missing at 1020, 1030 and 1040. The first two gaps resend the
// totals with a new time; the third reaches idle_intervals and drops them.
TEST(OtlpEncoder, IdleCumulativeSeriesAreResentUntilIdleIntervalsThenReturnAsAReset) {
  OtlpConfig config;
  config.push.idle_intervals = 3;
  Encoder encoder(config, 1000);
  TimingValue t;
  t.count = 2;
  t.sum = 2000;
  t.buckets = TimingBuckets({{1000, 2}});
  encoder.encode({{metric("c;db=main", CounterValue{5}), metric("g", GaugeValue{1}), metric("t", t)}, 1010});
  // Only c and t are held. A gauge has no total to carry on, so it is not sent again once the
  // snapshots lack it.
  EXPECT_EQ(encoder.held(), 2u);
  for (const std::uint64_t at : {1020u, 1030u}) {
    const auto requests = encoder.encode({{}, at});
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].resource_metrics(0).scope_metrics(0).metrics_size(), 2) << "no gauge";
    const auto& c = only_metric(requests, 0);
    EXPECT_EQ(c.name(), "c");
    const auto& point = c.sum().data_points(0);
    EXPECT_EQ(point.as_int(), 5);
    EXPECT_EQ(point.start_time_unix_nano(), 1000 * kSecond);
    EXPECT_EQ(point.time_unix_nano(), at * kSecond);
    ASSERT_EQ(point.attributes_size(), 1);
    EXPECT_EQ(point.attributes(0).value().string_value(), "main");
    const auto& h = only_metric(requests, 1);
    EXPECT_EQ(h.name(), "t");
    EXPECT_EQ(h.exponential_histogram().aggregation_temporality(), pb::AGGREGATION_TEMPORALITY_CUMULATIVE);
    EXPECT_EQ(h.exponential_histogram().data_points(0).count(), 2u);
    EXPECT_EQ(h.exponential_histogram().data_points(0).time_unix_nano(), at * kSecond);
  }
  // The third snapshot in a row without the series: both are let go, and with nothing left to send
  // there is no request at all.
  EXPECT_TRUE(encoder.encode({{}, 1040}).empty());
  EXPECT_EQ(encoder.held(), 0u);
  // c comes back from 0 with a new start (the snapshot before), which marks the reset.
  const auto back = encoder.encode({{metric("c;db=main", CounterValue{2})}, 1050});
  // The total restarts at 2 instead of 5 + 2 = 7. The start is 1040 although that snapshot sent
  // nothing, so the encoder must note the time of empty snapshots too.
  const auto& point = only_metric(back).sum().data_points(0);
  EXPECT_EQ(point.as_int(), 2);
  EXPECT_EQ(point.start_time_unix_nano(), 1040 * kSecond);
}

// Same counter amounts as in the cumulative test, but each point stands alone: 7 and not 12,
// starting at the previous snapshot's 1010 and not at the encoder's 1000.
TEST(OtlpEncoder, DeltaPointsCoverTheirIntervalAndSummariesCarryQuantiles) {
  OtlpConfig config;
  config.delta_temporality = true;
  config.timers_as_summary = true;
  Encoder encoder(config, 1000);
  TimingValue t{.mean = 2, .std = 0, .max = 9, .min = 1, .sum = 20, .count = 4, .median = 3,
                .quantiles = {{0.99, 8}}, .buckets = {}};
  encoder.encode({{metric("c", CounterValue{5})}, 1010});
  const auto requests = encoder.encode({{metric("c", CounterValue{7}), metric("t", t)}, 1020});
  const auto& c = only_metric(requests, 0);
  EXPECT_EQ(c.sum().aggregation_temporality(), pb::AGGREGATION_TEMPORALITY_DELTA);
  EXPECT_EQ(c.sum().data_points(0).as_int(), 7);
  EXPECT_EQ(c.sum().data_points(0).start_time_unix_nano(), 1010 * kSecond);
  const auto& s = only_metric(requests, 1);
  ASSERT_TRUE(s.has_summary());
  const auto& sp = s.summary().data_points(0);
  EXPECT_EQ(sp.count(), 4u);
  EXPECT_EQ(sp.sum(), 20);
  // One configured quantile becomes four values: the minimum 1 goes out as quantile 0, the
  // configured 0.99 is third, and the maximum 9 comes last.
  ASSERT_EQ(sp.quantile_values_size(), 4);
  EXPECT_EQ(sp.quantile_values(0).quantile(), 0.0);
  EXPECT_EQ(sp.quantile_values(0).value(), 1);
  EXPECT_EQ(sp.quantile_values(2).quantile(), 0.99);
  EXPECT_EQ(sp.quantile_values(3).value(), 9);
  // Deltas hold nothing: a snapshot without them sends nothing again.
  EXPECT_EQ(encoder.held(), 0u);
  EXPECT_TRUE(encoder.encode({{}, 1030}).empty());
}

// Five gauges at two per request make requests of 2, 2 and 1. They share one name and still count
// as five, so the limit is on series and not on distinct names.
TEST(OtlpEncoder, BatchesAndGzipBodies) {
  OtlpConfig config;
  config.push.max_series_per_request = 2;
  config.gzip = true;
  Encoder encoder(config, 0);
  AggregatedTimestamp snapshot{{}, 10};
  for (int i = 0; i < 5; ++i) snapshot.data.push_back(metric("g", GaugeValue{1}));
  const auto requests = encoder.encode(snapshot);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].resource_metrics(0).scope_metrics(0).metrics_size(), 1);
  Request back;
  // Unpacking and parsing the body must give back the first request with both its metrics.
  ASSERT_TRUE(back.ParseFromString(gunzip(encoder.body(requests[0]))));
  EXPECT_EQ(back.resource_metrics(0).scope_metrics(0).metrics_size(), 2);
}

}  // namespace
}  // namespace velmard::aggregator::backends::otlp
