// Record resolution: a known id becomes a named metric on the channel; a full channel counts
// the drop, a closed one does not; an unknown id is left until settled, then dropped, counted,
// and warned about in debug mode.
#include <metrics_collector/ipc/process_item.h>

#include <gtest/gtest.h>
#include <log_capture.h>

namespace metrics_collector::ipc {
namespace {

using metrics::Metric;
using metrics::MetricId;
using metrics::MetricKind;

struct Fixture {
  Fixture() : map(SharedMetricsMap::builder("p").add_names({"known"}).build()), channel(metric_channel(2, 1, map)) {}
  Metric known(MetricKind kind) const { return Metric{MetricId::from_name("p.known"), kind}; }
  bool process(const Metric& m, bool debug = false, bool settled = true) {
    return process_item(map, m, channel.sender.lane(0), discarded, debug, settled);
  }

  SharedMetricsMap map;
  MetricChannel channel;
  std::atomic<std::uint64_t> discarded{0};
};

TEST(ProcessItemTest, KnownIdBecomesANamedMetricWithItsKindUnchanged) {
  Fixture f;
  f.process(f.known(MetricKind::timing({1500})));
  auto metric = f.channel.receiver.try_pop();
  ASSERT_TRUE(metric);
  EXPECT_EQ(*metric->name, "p.known");
  EXPECT_EQ(metric->kind, MetricKind::timing({1500}));
  EXPECT_EQ(f.discarded.load(), 0u);
}

TEST(ProcessItemTest, FullChannelCountsEveryDropUntilSpaceFrees) {
  Fixture f;
  for (int i = 0; i < 5; ++i) f.process(f.known(MetricKind::counter(i)));
  EXPECT_EQ(f.discarded.load(), 3u);
  ASSERT_TRUE(f.channel.receiver.try_pop());
  f.process(f.known(MetricKind::counter(9)));
  EXPECT_EQ(f.discarded.load(), 3u);
  f.process(f.known(MetricKind::counter(10)));
  EXPECT_EQ(f.discarded.load(), 4u);
}

TEST(ProcessItemTest, ClosedChannelDropsWithoutCounting) {
  Fixture f;
  f.channel.receiver.close();
  f.process(f.known(MetricKind::counter(1)));
  EXPECT_EQ(f.discarded.load(), 0u);
}

// An unknown id may still get its name while its Meta can be on its way: the record is left,
// nothing counted. Once settled it is dropped, and the drop must show in the discarded count,
// or the loss is silent.
TEST(ProcessItemTest, UnknownIdIsLeftUntilSettledThenDroppedCountedAndWarnedOnlyInDebugMode) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    Fixture f;
    velmard_test::LogCapture log;
    EXPECT_FALSE(f.process(Metric{MetricId{42}, MetricKind::counter(1)}, debug, false));
    EXPECT_EQ(f.discarded.load(), 0u);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_TRUE(f.process(Metric{MetricId{42}, MetricKind::counter(1)}, debug, true));
    EXPECT_EQ(f.channel.receiver.try_pop(), std::nullopt);
    EXPECT_EQ(f.discarded.load(), 1u);
    EXPECT_EQ(log.messages(), debug ? std::vector<std::string>{"No name found for metric id 42"} : std::vector<std::string>{});
    EXPECT_TRUE(f.process(f.known(MetricKind::counter(2)), debug, false)) << "a known id is taken either way";
    EXPECT_TRUE(f.channel.receiver.try_pop());
  }
}

// A tag no valid producer writes never reaches the channel, and its loss is counted.
TEST(ProcessItemTest, InvalidKindIsDroppedCountedAndWarnedOnlyInDebugMode) {
  for (bool debug : {false, true}) {
    for (std::uint64_t tag : {std::uint64_t{5}, std::uint64_t{7}, std::uint64_t{1} << 32, ~std::uint64_t{0}}) {
      SCOPED_TRACE(::testing::Message() << "debug " << debug << " tag " << tag);
      Fixture f;
      velmard_test::LogCapture log;
      const Metric bad = f.known(MetricKind{tag, 1});
      f.process(bad, debug);
      EXPECT_EQ(f.channel.receiver.try_pop(), std::nullopt);
      EXPECT_EQ(f.discarded.load(), 1u);
      const std::string warning = "Invalid metric kind tag " + std::to_string(tag) + " in a record for metric id " +
                                  std::to_string(bad.id.value);
      EXPECT_EQ(log.messages(), debug ? std::vector<std::string>{warning} : std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace metrics_collector::ipc
