/*
 * Checks the in-memory layout of a metric record, the range of valid tags and the text forms of
 * kinds and durations. The layout test looks at raw bytes, so reordering or resizing fields breaks
 * it.
 */
#include <metrics/metric.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(MetricRecord, LayoutMatchesTheQueueContract) {
  metrics::Metric m{metrics::MetricId{0x0102030405060708ULL}, metrics::MetricKind::timing({1500})};
  unsigned char bytes[24];
  std::memcpy(bytes, &m, sizeof bytes);
  // The lowest byte of the id comes first, so these two checks hold on a little-endian machine.
  EXPECT_EQ(bytes[0], 0x08);
  EXPECT_EQ(bytes[7], 0x01);
  EXPECT_EQ(bytes[8], 4);  // tag word, nanoseconds payload follows
  std::uint64_t payload;
  std::memcpy(&payload, bytes + 16, 8);
  EXPECT_EQ(payload, 1500u);
}

TEST(MetricKind, TagWordAboveFourIsInvalid) {
  for (std::uint64_t tag : {0ULL, 4ULL}) EXPECT_TRUE((metrics::MetricKind{tag, 0}.is_valid()));
  // 8, 0x100 and 1 << 63 have zeros in their low bits, so a check that looked at only part of the
  // word would accept them.
  for (std::uint64_t tag : {5ULL, 7ULL, 8ULL, 0x100ULL, 1ULL << 63})
    EXPECT_FALSE((metrics::MetricKind{tag, 0}.is_valid())) << tag;
}

TEST(MetricKind, DiagnosticText) {
  EXPECT_EQ(metrics::MetricKind::counter(5).to_string(), "Counter { add: 5 }");
  EXPECT_EQ(metrics::MetricKind::gauge(7).to_string(), "Gauge { value: 7 }");
  EXPECT_EQ(metrics::MetricKind::gauge_sub(2).to_string(), "GaugeSub { sub: 2 }");
  EXPECT_EQ(metrics::MetricKind::timing({1'500'000}).to_string(), "Timing { value: 1.5ms }");
}

TEST(Duration, UsesTheLargestWholeUnit) {
  struct Case {
    std::uint64_t nanos;
    const char* text;
  };
  // Seconds are the largest unit: 60 s is not turned into a minute. Fractions keep their digits
  // without trailing zeros.
  for (auto c : {Case{0, "0ns"}, Case{999, "999ns"}, Case{1000, "1µs"}, Case{1'000'001, "1.000001ms"},
                 Case{2'500'000'000, "2.5s"}, Case{60'000'000'000, "60s"}}) {
    EXPECT_EQ(metrics::Duration{c.nanos}.to_string(), c.text);
  }
}

}  // namespace
