// Prometheus exposition: the families and samples of every mode (draining, counter totals,
// cumulative; text and OpenMetrics), names that fold together, labels from tags, histogram
// buckets from the timers' slots, and the Accept negotiation.

#include <metrics_server/backends/prometheus.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <metrics_server/aggregator/aggregator.h>
#include <metrics_server/aggregator/dataset/timer.h>

namespace velmard::aggregator::backends::prometheus {
namespace {

using namespace std::chrono_literals;

AggregatedMetric metric(const char* name, AggregatedMetricKind kind) {
  return AggregatedMetric{metrics::make_shared_name(name), std::move(kind)};
}

// A timer's figures and slots as the aggregator's histograms give them.
TimingValue timing(const std::vector<std::uint64_t>& values, const std::vector<double>& quantiles = {0.5, 0.99}) {
  // Each call records into a timer of its own, so the figures cover just these values. The last
  // argument asks for the slots, without which no histogram buckets could be built.
  dataset::Timer timer(dataset::HdrHistogram(1, 2, 3));
  for (std::uint64_t v : values) timer.record(v);
  return *timer.aggregate(quantiles, true);
}

// Cumulative mode implies counter totals, whatever totals says. The bounds are in nanoseconds, 1
// ms and 10 ms, and appear as le="0.001" and le="0.01" where durations are served in seconds.
SeriesOptions options(bool cumulative, bool totals, TimerExposure timers = TimerExposure::Summary) {
  SeriesOptions o;
  o.cumulative = cumulative;
  o.counter_totals = totals || cumulative;
  o.timers = timers;
  o.bounds = std::make_shared<const std::vector<std::uint64_t>>(std::vector<std::uint64_t>{1'000'000, 10'000'000});
  return o;
}

// Families come in the order they first appear, and samples of later snapshots join their family
// instead of opening it again. Times turn from seconds into milliseconds, 10 into 10000. A counter
// is typed gauge here because an amount per interval can fall. In names, a dot and a leading digit
// each become an underscore.
TEST(PrometheusExposition, DrainingGroupsEachFamilyOnceWithEverySnapshotsSamples) {
  const std::vector<AggregatedTimestamp> snapshots{
      {{metric("db.rows;region=eu", CounterValue{3}), metric("1min.load", GaugeValue{7}),
        metric("q.time", timing({100, 200, 900}, {0.5, 0.9, 1}))},
       10},
      {{metric("db.rows;region=us", CounterValue{4}), metric("db.rows;region=eu", CounterValue{5})}, 20}};
  // The median and the 50th percentile, the maximum and the 100th, are one sample each.
  EXPECT_EQ(render_snapshots(snapshots, options(false, false)), R"(# HELP db_rows velmard counter db.rows, amount per interval
# TYPE db_rows gauge
db_rows{region="eu"} 3 10000
db_rows{region="us"} 4 20000
db_rows{region="eu"} 5 20000
# HELP _min_load velmard gauge 1min.load
# TYPE _min_load gauge
_min_load 7 10000
# HELP q_time velmard timer q.time in nanoseconds
# TYPE q_time summary
q_time{quantile="0.5"} 200 10000
q_time{quantile="0.9"} 900 10000
q_time{quantile="1"} 900 10000
q_time_sum 1200 10000
q_time_count 3 10000
)");
  // With no snapshots the text format is empty, but OpenMetrics still needs its end marker.
  EXPECT_EQ(render_snapshots({}, options(false, false)), "");
  EXPECT_EQ(render_snapshots({}, options(false, false), Format::OpenMetrics), "# EOF\n");
}

// Sums and counts run on while quantiles stay those of their own interval: the second snapshot
// gives 100 + 200 + 300 = 600 and 1 + 2 = 3, but its quantiles come from 200 and 300 alone. The
// median and maximum are served even though no quantiles were asked for.
TEST(PrometheusExposition, CounterTotalsMakeCountersAndTimersRunningTotals) {
  const std::vector<AggregatedTimestamp> snapshots{
      {{metric("hits", CounterValue{3}), metric("t", timing({100}, {}))}, 10},
      {{metric("hits", CounterValue{0}), metric("t", timing({200, 300}, {}))}, 20},
      {{metric("hits", CounterValue{UINT64_MAX})}, 30}};  // saturates: a wrap would read as a reset
  EXPECT_EQ(render_snapshots(snapshots, options(false, true)), R"(# HELP hits_total velmard counter hits, total since start
# TYPE hits_total counter
hits_total 3 10000
hits_total 3 20000
hits_total 18446744073709551615 30000
# HELP t velmard timer t in nanoseconds
# TYPE t summary
t{quantile="0.5"} 100 10000
t{quantile="1"} 100 10000
t_sum 100 10000
t_count 1 10000
t{quantile="0.5"} 200 20000
t{quantile="1"} 300 20000
t_sum 600 20000
t_count 3 20000
)");
}

// Cumulative: the state without timestamps, durations in seconds, histograms by the bounds;
// a timer idle since keeps its totals without quantiles; a gauge the aggregator stopped
// reporting is gone; every series goes after idle_intervals snapshots without it.
TEST(PrometheusExposition, CumulativeServesTheRunningStateInTextAndOpenMetrics) {
  // With 3 idle intervals the counter, last seen at 20, is still served at 30 and 40 and gone at
  // 50. The timer, last seen at 30, lasts until 50 and is gone at 60.
  SeriesOptions o = options(true, true, TimerExposure::Both);
  o.idle_intervals = 3;
  SeriesBook book(o);
  (void)book.prepare({{metric("req_total;code=200", CounterValue{5}), metric("temp", GaugeValue{40}),
                       metric("lat", timing({1'000'000, 2'000'000, 20'000'000}, {0.5}))},
                      10},
                     1000);
  // The counter becomes 5 + 2 = 7. The gauge temp is missing from this snapshot and so from the
  // output at once, while lat keeps its buckets without quantiles.
  const auto second = book.prepare({{metric("req_total;code=200", CounterValue{2})}, 20}, 1005);
  const std::vector<Block> blocks{second};
  // Buckets count upwards: the 1 ms value is within 0.001, the 2 ms one within 0.01, and the 20 ms
  // one only within +Inf.
  EXPECT_EQ(render(blocks, Format::Text), R"(# HELP req_total velmard counter req_total, total since start
# TYPE req_total counter
req_total{code="200"} 7
# HELP lat_seconds velmard timer lat in seconds
# TYPE lat_seconds histogram
lat_seconds_bucket{le="0.001"} 1
lat_seconds_bucket{le="0.01"} 2
lat_seconds_bucket{le="+Inf"} 3
lat_seconds_sum 0.023006205
lat_seconds_count 3
)");
  // OpenMetrics names the family req and keeps _total for the sample. The created stamps are 1000,
  // the time passed when the series first came, not the 1005 of the later call.
  EXPECT_EQ(render(blocks, Format::OpenMetrics), R"(# HELP req velmard counter req_total, total since start
# TYPE req counter
req_total{code="200"} 7
req_created{code="200"} 1000
# HELP lat_seconds velmard timer lat in seconds
# TYPE lat_seconds histogram
lat_seconds_bucket{le="0.001"} 1
lat_seconds_bucket{le="0.01"} 2
lat_seconds_bucket{le="+Inf"} 3
lat_seconds_sum 0.023006205
lat_seconds_count 3
lat_seconds_created 1000
# EOF
)");
  // lat is in this snapshot, so its quantiles return. They sit in a family of their own, because
  // one family cannot be histogram and summary at once.
  const auto first_view = book.prepare({{metric("lat", timing({5'000'000}, {0.5}))}, 30}, 1010);
  const std::string fresh = render(std::vector<Block>{first_view}, Format::Text);
  EXPECT_NE(fresh.find("# TYPE lat_seconds_quantiles summary\nlat_seconds_quantiles{quantile=\"0.5\"} 0.005001215\n"
                       "lat_seconds_quantiles{quantile=\"1\"} 0.005001215\n"),
            std::string::npos)
      << fresh;
  EXPECT_NE(fresh.find("lat_seconds_count 4\n"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("req_total{code=\"200\"} 7\n"), std::string::npos) << "held while its name is" << fresh;
  (void)book.prepare({{}, 40}, 1015);
  const auto later = book.prepare({{}, 50}, 1020);
  // The 5 ms value is read back from its slot as 5001215 ns, and the sum takes that same figure:
  // 0.023006205 + 0.005001215 = 0.02800742.
  EXPECT_EQ(render(std::vector<Block>{later}, Format::Text), R"(# HELP lat_seconds velmard timer lat in seconds
# TYPE lat_seconds histogram
lat_seconds_bucket{le="0.001"} 1
lat_seconds_bucket{le="0.01"} 3
lat_seconds_bucket{le="+Inf"} 4
lat_seconds_sum 0.02800742
lat_seconds_count 4
)") << "the counter went idle for 3 snapshots";
  (void)book.prepare({{}, 60}, 1025);
  // Once the timer has gone too, neither the series nor the families may stay behind, or names
  // that come and go would make the book grow.
  EXPECT_EQ(book.entries(), 0u);
  EXPECT_EQ(book.families(), 0u);
}

// A value equal to a bound counts as at most that bound, whatever the width of its slot; so
// do the values that share its slot (within 0.1 % above it), which the histogram cannot tell
// apart from it.
TEST(PrometheusExposition, HistogramBucketsCountValuesUpToAndIncludingTheirBound) {
  SeriesOptions o = options(false, false, TimerExposure::Histogram);
  o.bounds = std::make_shared<const std::vector<std::uint64_t>>(std::vector<std::uint64_t>{5, 2'048, 1'000'000, 3'000'000});
  // The rule replaces the default bounds for timers matching its pattern. It is matched against
  // the dotted name, before the dots become underscores, so db.a.fast gets the single bound 10.
  o.rules.push_back({"db.*.fast", TimerExposure::Histogram,
                     std::make_shared<const std::vector<std::uint64_t>>(std::vector<std::uint64_t>{10})});
  const std::vector<AggregatedTimestamp> snapshots{
      {{metric("t", timing({5, 6, 2'048, 2'049, 1'000'000, 1'000'001, 999'999, 3'000'000, 3'001'000})),
        metric("db.a.fast", timing({10, 11}))},
       1}};
  // Traced by bound: 5 holds one value; 2048 adds 6, 2048 and 2049, making 4; 1000000 adds 999999,
  // 1000000 and 1000001, making 7; 3000000 adds itself, making 8. 3001000 lies beyond the slot of
  // 3000000 and counts only in +Inf.
  const std::string text = render_snapshots(snapshots, o);
  EXPECT_NE(text.find("t_bucket{le=\"5\"} 1 1000\nt_bucket{le=\"2048\"} 4 1000\nt_bucket{le=\"1000000\"} 7 1000\n"
                      "t_bucket{le=\"3000000\"} 8 1000\nt_bucket{le=\"+Inf\"} 9 1000\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("db_a_fast_bucket{le=\"10\"} 1 1000\ndb_a_fast_bucket{le=\"+Inf\"} 2 1000\n"), std::string::npos)
      << text;
}

// With only Prometheus endpoints reading timer histograms, a snapshot's timers carry their
// slots merged at the endpoints' bounds: a few buckets instead of thousands, from which every
// endpoint serves what it serves from every slot.
TEST(PrometheusExposition, SlotsMergedAtTheEndpointsBoundsServeTheSame) {
  // Three endpoints that want different things from the same timers: histograms at their own
  // bounds with rules per name, the cumulative state at the default bounds, and summaries without
  // buckets. The merged slots have to serve all three.
  PrometheusConfig histograms{"127.0.0.1:1"};
  histograms.timers = TimerExposure::Histogram;
  histograms.buckets = {1ms, 10ms, 1s};
  histograms.timer_rules = {{"db.*", TimerExposure::Both, std::vector<Nanos>{5ms, 2s}},
                            {"s.*", TimerExposure::Summary, std::nullopt}};
  PrometheusConfig cumulative{"127.0.0.1:2"};
  cumulative.cumulative = true;  // both, at the default bounds
  PrometheusConfig summaries{"127.0.0.1:3"};
  aggregator::Config section;
  section.backends = {histograms, cumulative, summaries};
  // keep says whether timers carry slots at all, and merge_at lists the bounds at which they may
  // be merged. An empty merge_at with keep set means every slot is kept.
  const auto plan = slot_plan_of(section);
  ASSERT_TRUE(plan.keep);
  ASSERT_FALSE(plan.merge_at.empty());

  // Values over the whole range up to 7 days, and at, just below and just above every bound.
  std::vector<std::uint64_t> values;
  for (std::uint64_t i = 1; i <= 20000; ++i) values.push_back(1 + i * 2654435761u % 604'800'000'000'000u);
  // Values next to a bound are the ones a wrong merge would put on its other side.
  for (const auto bound : plan.merge_at) values.insert(values.end(), {bound - 1, bound, bound + 1});
  // Leaving out the first few values makes the series differ from one another. The same skips are
  // used for both plans, so the slots are the only difference between the two sets of snapshots.
  const auto aggregate = [&](const dataset::SlotPlan& slots, std::size_t skip) {
    dataset::Timer timer(dataset::HdrHistogram(1, 2, 3));
    for (std::size_t i = skip; i < values.size(); ++i) timer.record(values[i]);
    return *timer.aggregate({0.5, 0.99}, slots);
  };
  const auto snapshots = [&](const dataset::SlotPlan& slots) {
    return std::vector<AggregatedTimestamp>{
        {{metric("db.q", aggregate(slots, 0)), metric("x.t", aggregate(slots, 7)), metric("s.t", aggregate(slots, 3))}, 10},
        {{metric("db.q", aggregate(slots, 11)), metric("x.t", aggregate(slots, 0))}, 20}};
  };
  const auto every = snapshots(dataset::SlotPlan{true, {}});
  const auto merged = snapshots(plan);
  // Makes sure the comparison means something: the reference really has over a thousand slots,
  // while the merged timer has at most one per bound and one for values above the last.
  EXPECT_GT(std::get<TimingValue>(every[0].data[0].kind).buckets.view().size(), 1000u);
  EXPECT_LE(std::get<TimingValue>(merged[0].data[0].kind).buckets.view().size(), plan.merge_at.size() + 1);
  // The lines of an exposition; the cumulative state lists its families in its tables' order,
  // which differs from one book to the next.
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t start = 0; start < text.size();) {
      // The min covers a last line without a newline; start then moves past the end and stops the
      // loop.
      const auto end = std::min(text.find('\n', start), text.size());
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const auto* config : {&histograms, &cumulative, &summaries}) {
    SCOPED_TRACE(config->listening_address);
    const auto series = SeriesOptions::from(*config);
    const auto served = render_snapshots(merged, series);
    // Without this check two outputs that both lack buckets would still compare equal. Only the
    // summaries endpoint may have none.
    EXPECT_EQ(served.find("_bucket{le=") != std::string::npos, config != &summaries);
    EXPECT_EQ(lines(served), lines(render_snapshots(every, series)));
  }

  // Summaries only: no slots at all; a push backend builds its histograms from every slot.
  section.backends = {summaries, PrometheusConfig{"127.0.0.1:4"}};
  // An endpoint given nothing but an address exposes summaries, so adding one still asks for no
  // slots.
  EXPECT_FALSE(slot_plan_of(section).keep);
  // One backend that needs every slot rules merging out for all, even though the Prometheus
  // endpoint alone would allow it.
  section.backends = {histograms, RemoteWriteConfig{}};
  EXPECT_TRUE(slot_plan_of(section).keep);
  EXPECT_TRUE(slot_plan_of(section).merge_at.empty());
}

TEST(PrometheusExposition, NamesThatFoldTogetherKeepTheFirstAndAreCounted) {
  (void)take_folded_names();
  const std::vector<AggregatedTimestamp> snapshots{
      {{metric("1min.load", GaugeValue{1}), metric("5min.load", GaugeValue{5}),  // both _min_load
        metric("x", CounterValue{1}), metric("x", GaugeValue{2}),                 // one name, two kinds
        metric("t", timing({1})), metric("t_count", GaugeValue{3}),               // a timer's own sample
        metric("k;a.b=1;a_b=2", GaugeValue{4})},                                  // two tags, one label
       1},
      {{metric("5min.load", GaugeValue{6}), metric("1min.load", GaugeValue{2})}, 2}};
  const std::string text = render_snapshots(snapshots, options(false, false));
  // The four are 5min.load, the gauge x, the gauge t_count and the tag a_b. 5min.load comes in
  // both snapshots but counts once.
  EXPECT_EQ(take_folded_names(), 4u) << "each name once, however often it comes";
  EXPECT_EQ(text.find("_min_load 5"), std::string::npos) << text;
  // In the second snapshot 5min.load comes first, yet 1min.load keeps the name: the first owner
  // holds it across snapshots, so the line never mixes two sources.
  EXPECT_NE(text.find("_min_load 1 1000\n_min_load 2 2000\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("# TYPE x gauge\nx 2"), std::string::npos) << text;
  EXPECT_EQ(text.find("t_count 3"), std::string::npos) << text;
  // The first of the two tags gives the label its value. The second is dropped, and the sample
  // itself is still served.
  EXPECT_NE(text.find("k{a_b=\"1\"} 4 1000\n"), std::string::npos) << text;
}

TEST(PrometheusExposition, TagsBecomeValidEscapedLabelsWithConstantTags) {
  SeriesOptions o = options(false, false);
  o.constant_tags = {{"host", "db1"}, {"region", "default"}};
  const std::vector<AggregatedTimestamp> snapshots{
      {{metric("g;9lives=a\\b;__x=\"q\";le=1;quantile=2;region=eu;x-y=z", GaugeValue{1}), metric("plain", GaugeValue{2})},
       1}};
  const std::string text = render_snapshots(snapshots, o);
  // Prometheus reserves labels starting with two underscores, and le and quantile belong to
  // histograms and summaries, so such tags get the prefix exported_. The series' own region=eu
  // wins over the constant one. Labels are ordered by their original tag names, which puts host
  // between __x and le.
  EXPECT_NE(text.find(R"(g{_lives="a\\b",exported___x="\"q\"",host="db1",exported_le="1",exported_quantile="2",region="eu",x_y="z"} 1 1000)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("plain{host=\"db1\",region=\"default\"} 2 1000\n"), std::string::npos) << text;
}

TEST(PrometheusExposition, AcceptNegotiation) {
  const struct {
    const char* accept;
    Format format;
  } cases[] = {
      {"", Format::Text},
      {"*/*", Format::Text},
      {"text/plain;version=0.0.4", Format::Text},
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::OpenMetrics},  // what Prometheus 2.42 sends
      {"application/openmetrics-text", Format::OpenMetrics},
      {"application/openmetrics-text; version=2.0.0", Format::Text},
      {"application/openmetrics-text;q=0.2, text/plain;q=0.9", Format::Text},
      {"application/openmetrics-text;q=0", Format::Text},
      {"application/openmetrics-text;q=x", Format::Text},
      {"APPLICATION/OpenMetrics-Text ; Q=1", Format::OpenMetrics},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiate(c.accept), c.format) << c.accept;
  EXPECT_EQ(content_type(Format::Text), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(content_type(Format::OpenMetrics), "application/openmetrics-text; version=1.0.0; charset=utf-8");
}

// A star stands for any run of characters, an empty one too, and the pattern must cover the whole
// name. In aXbYbc the second star has to take "Yb", so a matcher that settles for the first b must
// be able to go on to a later one.
TEST(PrometheusExposition, TimerPatterns) {
  const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {{"*", "", true},           {"*", "a.b", true},        {"db.*", "db.q", true},
               {"db.*", "dbx", false},    {"*.time", "q.time", true}, {"a*b*c", "aXbYbc", true},
               {"a*b*c", "aXbYbd", false}, {"exact", "exact", true},  {"exact", "exactly", false}};
  for (const auto& c : cases) EXPECT_EQ(matches(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

}  // namespace
}  // namespace velmard::aggregator::backends::prometheus
