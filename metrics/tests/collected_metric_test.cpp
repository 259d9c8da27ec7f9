/*
 * Checks that copying a collected metric shares its name string, by comparing addresses rather
 * than text.
 */
#include <metrics/collected_metric.h>

#include <gtest/gtest.h>

namespace {

TEST(CollectedMetric, CopiesShareTheName) {
  metrics::CollectedMetric a{metrics::make_shared_name("db.queries"), metrics::MetricKind::counter(1)};
  metrics::CollectedMetric b = a;
  EXPECT_EQ(a.name.get(), b.name.get());
}

}  // namespace
