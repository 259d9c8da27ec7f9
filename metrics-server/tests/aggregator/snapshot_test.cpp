/*
 * Checks a snapshot's text form, the conversion of a quantile to a percent and the sharing of
 * names between copies. The text and copy tests start from one helper snapshot, in which a
 * counter, a gauge and a timer hold the same shared name.
 */
#include <metrics_server/aggregator/snapshot.h>

#include <gtest/gtest.h>

namespace velmard::aggregator {
namespace {

AggregatedTimestamp mixed_snapshot() {
  auto name = metrics::make_shared_name("db.queries");
  // A mean of 1.5 is not 6 / 3, so the expected text only comes out if the stored figures are
  // printed and not worked out again.
  TimingValue timing{1.5, 0.5, 3, 1, 6, 3, 2, {{0.5, 2}, {0.999, 3}}, {}};
  return AggregatedTimestamp{{{name, CounterValue{5}}, {name, GaugeValue{7}}, {name, timing}}, 1700000010};
}

TEST(SnapshotTest, DebugTextShowsEveryMetricOnItsOwnLine) {
  EXPECT_EQ(debug_text(mixed_snapshot()),
            "timestamp 1700000010 with 3 metrics\n"
            "  db.queries: counter 5\n"
            "  db.queries: gauge 7\n"
            "  db.queries: timer count=3 sum=6ns min=1ns max=3ns mean=1.5ns std=0.5ns median=2ns "
            "q0.5=2ns q0.999=3ns");
  EXPECT_EQ(debug_text(AggregatedTimestamp{{}, 0}), "timestamp 0 with 0 metrics");
}

TEST(SnapshotTest, PercentIsTheConfiguredPercentileWithoutBinaryNoise) {
  struct Case {
    double quantile;
    double percent;
  };
  for (auto c : {Case{0.5, 50}, Case{0.07, 7}, Case{0.29, 29}, Case{0.57, 57}, Case{0.95, 95},
                 Case{0.999, 99.9}, Case{0.101, 10.1}, Case{0.995, 99.5}, Case{1.0, 100}, Case{0.0, 0}}) {
    // The comparison is exact: a plain 0.29 * 100 gives 28.999999999999996 in doubles and would
    // fail here.
    EXPECT_EQ((QuantileValue{c.quantile, 0}.percent()), c.percent) << c.quantile;
  }
}

TEST(SnapshotTest, CopiesShareNamesAndKeepValues) {
  const AggregatedTimestamp original = mixed_snapshot();
  const AggregatedTimestamp copy = original;  // NOLINT: the copy is what is tested
  ASSERT_EQ(copy.data.size(), 3u);
  EXPECT_EQ(copy.timestamp, original.timestamp);
  for (std::size_t i = 0; i < copy.data.size(); ++i) {
    EXPECT_EQ(copy.data[i].metric_name.get(), original.data[i].metric_name.get());
    EXPECT_EQ(copy.data[i].kind, original.data[i].kind);
  }
  // Three entries in each of two snapshots make 3 + 3 = 6; the helper's own handle is gone by now.
  EXPECT_EQ(original.data[0].metric_name.use_count(), 6);
}

}  // namespace
}  // namespace velmard::aggregator
