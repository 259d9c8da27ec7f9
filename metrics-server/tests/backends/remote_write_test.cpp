// Remote write encoding: series per kind with their labels (tags, external labels, sorting),
// running totals across snapshots, native histogram spans and deltas, classic buckets,
// batching, and the snappy body.

#include <metrics_server/backends/remote_write.h>

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <snappy.h>

#include <velmard_proto/remote_write.pb.h>

namespace velmard::aggregator::backends::remote_write {
namespace {

AggregatedMetric metric(const char* name, AggregatedMetricKind kind) {
  return AggregatedMetric{metrics::make_shared_name(name), std::move(kind)};
}

// Slots must come in ascending order, since the last one sets the maximum. Each sample is taken to
// be exactly its slot's highest value: {0, 2}, {1000, 1}, {1001, 3}, {4000, 1} gives count 7, sum
// 8003 and max 4000.
TimingValue timing(std::vector<TimingBucket> slots) {
  TimingValue t;
  for (const auto& s : slots) {
    t.count += s.count;
    t.sum += s.highest * s.count;
    t.max = s.highest;
  }
  t.buckets = TimingBuckets(std::move(slots));
  return t;
}

// One external label that a metric's own tag may override, and one whose name is not allowed and
// has to be rewritten to `_bad_name`.
RemoteWriteConfig config() {
  RemoteWriteConfig c;
  c.external_labels = {{"instance", "db1"}, {"1bad-name", "x"}};
  return c;
}

// Besides building the map it checks the order on the way. `previous` starts empty and the
// comparison is strict, so an empty name or a repeated one fails as well.
std::map<std::string, std::string> labels(const ::prometheus::TimeSeries& series) {
  std::map<std::string, std::string> out;
  std::string previous;
  for (const auto& label : series.labels()) {
    EXPECT_LT(previous, label.name()) << "labels are sorted and unique";
    previous = label.name();
    out[label.name()] = label.value();
  }
  return out;
}

TEST(RemoteWriteEncoder, SeriesOfEveryKindWithTheirLabels) {
  Encoder encoder(config());
  const AggregatedTimestamp snapshot{{metric("db.commits;db=main;instance=mine", CounterValue{5}),
                                      metric("1min.load", GaugeValue{7})},
                                     1700000000};
  const auto requests = encoder.encode(snapshot);
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].timeseries_size(), 2);
  const auto& counter = requests[0].timeseries(0);
  // The metric's own tag wins over the external label of the same name.
  EXPECT_EQ(labels(counter), (std::map<std::string, std::string>{
                                 {"__name__", "db_commits_total"}, {"_bad_name", "x"}, {"db", "main"}, {"instance", "mine"}}));
  ASSERT_EQ(counter.samples_size(), 1);
  EXPECT_EQ(counter.samples(0).value(), 5);
  // Snapshots carry seconds, the samples milliseconds.
  EXPECT_EQ(counter.samples(0).timestamp(), 1700000000000);
  const auto& gauge = requests[0].timeseries(1);
  // The leading digit and the dot each become an underscore. A gauge gets no `_total` suffix,
  // unlike the counter above.
  EXPECT_EQ(labels(gauge).at("__name__"), "_min_load");
  EXPECT_EQ(labels(gauge).at("instance"), "db1");
  EXPECT_EQ(gauge.samples(0).value(), 7);
}

// The amounts 5, 0 and 7 give the totals 5, 5 and 12. The snapshot with amount 0 still has to
// produce a sample, as each round reads one.
TEST(RemoteWriteEncoder, CountersAreRunningTotals) {
  Encoder encoder(config());
  double last = 0;
  for (const std::uint64_t amount : {5u, 0u, 7u}) {
    const auto requests = encoder.encode({{metric("c", CounterValue{amount})}, 10});
    last = requests[0].timeseries(0).samples(0).value();
  }
  EXPECT_EQ(last, 12);
  // A second encoder (a restarted daemon) starts again from the amount itself.
  Encoder restarted(config());
  EXPECT_EQ(restarted.encode({{metric("c", CounterValue{3})}, 20})[0].timeseries(0).samples(0).value(), 3);
}

TEST(RemoteWriteEncoder, IdleSeriesAreResentUntilIdleIntervalsThenReturnAsAReset) {
  RemoteWriteConfig c = config();
  c.push.idle_intervals = 3;
  Encoder encoder(c);
  encoder.encode({{metric("c", CounterValue{5}), metric("g", GaugeValue{1}), metric("t", timing({{1000, 2}}))}, 10});
  // The counter and the timer are held, because their totals run across snapshots. The gauge is
  // not.
  EXPECT_EQ(encoder.held(), 2u);
  // Two snapshots without c and t: both go out again with what they hold, stamped with the
  // snapshot's time; the gauge does not.
  for (const std::int64_t at : {11, 12}) {
    // An empty snapshot still yields a request, made up of the held series alone.
    const auto requests = encoder.encode({{}, static_cast<std::uint64_t>(at)});
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].timeseries_size(), 2);
    const auto& counter = requests[0].timeseries(0);
    EXPECT_EQ(labels(counter).at("__name__"), "c_total");
    EXPECT_EQ(counter.samples(0).value(), 5);
    EXPECT_EQ(counter.samples(0).timestamp(), at * 1000);
    const auto& timer = requests[0].timeseries(1);
    EXPECT_EQ(labels(timer).at("__name__"), "t");
    ASSERT_EQ(timer.histograms_size(), 1);
    EXPECT_EQ(timer.histograms(0).count_int(), 2u);
    EXPECT_EQ(timer.histograms(0).timestamp(), at * 1000);
  }
  // The third one without an update forgets them.
  EXPECT_TRUE(encoder.encode({{}, 13}).empty());
  EXPECT_EQ(encoder.held(), 0u);
  // c comes back from 0: a reset to the receiver.
  const auto back = encoder.encode({{metric("c", CounterValue{2})}, 14});
  // The total is 2 and not 7: the 5 from before was forgotten with the series.
  ASSERT_EQ(back.size(), 1u);
  ASSERT_EQ(back[0].timeseries_size(), 1);
  EXPECT_EQ(back[0].timeseries(0).samples(0).value(), 2);
}

TEST(RemoteWriteEncoder, TimersAreCumulativeNativeHistograms) {
  RemoteWriteConfig c = config();
  // At scale 8 an octave has 2^8 = 256 buckets. The limit must leave room for the whole range
  // between 1000 and 4000, or the histogram would go to a coarser scale and the schema below would
  // differ.
  c.push.max_histogram_buckets = 1000;  // keeps scale 8 for two octaves
  Encoder encoder(c);
  // 1000 and 1001 share a bucket; 4000 is two octaves (512 buckets) above them; zeros go apart.
  encoder.encode({{metric("t", timing({{0, 2}, {1000, 1}, {1001, 3}, {4000, 1}}))}, 10});
  const auto requests = encoder.encode({{metric("t", timing({{1000, 1}}))}, 11});
  const auto& series = requests[0].timeseries(0);
  EXPECT_EQ(labels(series).at("__name__"), "t");
  ASSERT_EQ(series.histograms_size(), 1);
  const auto& h = series.histograms(0);
  // Both snapshots add up: 7 samples from the first and 1 from the second, two of them zeros.
  EXPECT_EQ(h.count_int(), 8u);
  EXPECT_EQ(h.zero_count_int(), 2u);
  EXPECT_EQ(h.zero_threshold(), 0);
  EXPECT_EQ(h.schema(), 8);
  EXPECT_EQ(h.timestamp(), 11000);
  EXPECT_EQ(h.sum(), 1000 + 3003 + 4000 + 1000);
  // Two buckets, two spans (they are not neighbours); deltas from one bucket to the next.
  ASSERT_EQ(h.positive_spans_size(), 2);
  EXPECT_EQ(h.positive_spans(0).length(), 1u);
  EXPECT_EQ(h.positive_spans(1).length(), 1u);
  // In a Prometheus native histogram bucket i ends at base^i. The numbering of index_of is one
  // lower, hence the + 1.
  const std::int32_t first = ExpHistogram::index_of(1000, 8) + 1;
  const std::int32_t second = ExpHistogram::index_of(4000, 8) + 1;
  EXPECT_EQ(h.positive_spans(0).offset(), first);
  // The first span's offset is a bucket index; a later one counts the empty buckets since the end
  // of the span before it.
  EXPECT_EQ(h.positive_spans(1).offset(), second - first - 1);
  ASSERT_EQ(h.positive_deltas_size(), 2);
  // The first delta is the count itself: 1000 and 1001 share a bucket, with 1 + 3 samples from the
  // first snapshot and 1 from the second. The next bucket holds 1, so its delta is -4.
  EXPECT_EQ(h.positive_deltas(0), 5);
  EXPECT_EQ(h.positive_deltas(1), 1 - 5);
}

TEST(RemoteWriteEncoder, ClassicBucketsAreCumulativeWithInf) {
  RemoteWriteConfig c = config();
  c.native_histograms = false;
  c.classic_histograms = true;
  Encoder encoder(c);
  // The slots hold 1, 2 and 1 samples, so the running counts are 1, 3 and 4, and the +Inf bucket
  // repeats the full 4.
  const auto requests = encoder.encode({{metric("t", timing({{0, 1}, {1000, 2}, {4000, 1}}))}, 10});
  std::vector<std::pair<std::string, double>> buckets;
  std::map<std::string, double> others;
  for (const auto& series : requests[0].timeseries()) {
    EXPECT_EQ(series.histograms_size(), 0);
    const auto l = labels(series);
    if (l.at("__name__") == "t_bucket") {
      buckets.emplace_back(l.at("le"), series.samples(0).value());
    } else {
      others[l.at("__name__")] = series.samples(0).value();
    }
  }
  ASSERT_EQ(buckets.size(), 4u);
  EXPECT_EQ(buckets[0], (std::pair<std::string, double>("0", 1)));
  EXPECT_EQ(buckets[1].second, 3);
  // The bound is the upper edge of the bucket that holds 1000. A bucket at scale 8 is a factor of
  // 2^(1/256), about 1.0027, wide, so the edge lies less than 0.3 % above the value.
  EXPECT_GE(std::stod(buckets[1].first), 1000);
  EXPECT_LT(std::stod(buckets[1].first), 1000 * 1.003);
  EXPECT_EQ(buckets[3], (std::pair<std::string, double>("+Inf", 4)));
  EXPECT_EQ(others.at("t_count"), 4);
  EXPECT_EQ(others.at("t_sum"), 6000);
}

TEST(RemoteWriteEncoder, BatchesAndSkipsNamesThatAreNotUtf8) {
  RemoteWriteConfig c = config();
  // Five valid gauges at two per request make requests of 2, 2 and 1 series. The invalid name is
  // counted as skipped and takes no place in a request.
  c.push.max_series_per_request = 2;
  Encoder encoder(c);
  AggregatedTimestamp snapshot{{}, 10};
  for (int i = 0; i < 5; ++i) snapshot.data.push_back(metric("g", GaugeValue{1}));
  snapshot.data.push_back(metric("bad\xff", GaugeValue{1}));
  const auto requests = encoder.encode(snapshot);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].timeseries_size(), 1);
  EXPECT_EQ(encoder.skipped(), 1u);
  // The body is a snappy block of the serialised request.
  std::string raw;
  const std::string body = Encoder::compress(requests[0]);
  ASSERT_TRUE(snappy::Uncompress(body.data(), body.size(), &raw));
  ::prometheus::WriteRequest back;
  ASSERT_TRUE(back.ParseFromString(raw));
  EXPECT_EQ(back.timeseries_size(), 2);
}

// `__name__` is reserved for the metric's name, so a tag called that gets a prefix. Replacement
// goes byte by byte: the two bytes of the accented letter become two underscores. An empty name
// still has to give a valid one.
TEST(RemoteWriteLabels, NamesFollowThePrometheusRule) {
  EXPECT_EQ(label_name("db"), "db");
  EXPECT_EQ(label_name("db.name"), "db_name");
  EXPECT_EQ(label_name("9lives"), "_lives");
  EXPECT_EQ(label_name("__name__"), "tag__name__");
  EXPECT_EQ(label_name(""), "_");
  EXPECT_EQ(label_name("caf\xc3\xa9"), "caf__");
}

}  // namespace
}  // namespace velmard::aggregator::backends::remote_write
