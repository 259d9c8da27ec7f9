// The push backends' series book: running totals and cumulative histograms, the held series
// a snapshot did not update handed back for sending, and idle series forgotten.

#include <metrics_server/backends/push_series.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace velmard::aggregator::backends::push {
namespace {

struct Visits {
  std::vector<std::pair<std::string, std::uint64_t>> counters;  // name, total
  std::vector<std::pair<std::string, std::uint64_t>> timers;    // name, count
};

Visits end(PushSeries& book) {
  Visits v;
  book.end([&](std::string_view name, const PushSeries::Counter& c) { v.counters.emplace_back(name, c.total); },
           [&](std::string_view name, const PushSeries::Timer& t) { v.timers.emplace_back(name, t.histogram.count()); });
  return v;
}

TimingValue one_value(std::uint64_t value) {
  TimingValue t;
  t.count = 1;
  t.sum = value;
  t.max = value;
  return t;
}

using Named = std::vector<std::pair<std::string, std::uint64_t>>;

TEST(PushSeries, HeldSeriesComeBackUntilIdleThenReturnAsAReset) {
  PushSeries book(160, 3);
  book.begin(100);
  EXPECT_EQ(book.add_counter("a", 5).total, 5u);
  book.add_counter("b", 1);
  book.add_timing("t", one_value(1000));
  EXPECT_TRUE(end(book).counters.empty()) << "updated series are the caller's to send";
  EXPECT_EQ(book.size(), 3u);

  // Two snapshots without updates of a and t: both are handed back with what they hold; b
  // is updated in the second and so not handed back there.
  book.begin(110);
  Visits idle = end(book);
  EXPECT_EQ(idle.counters, (Named{{"a", 5}, {"b", 1}}));
  EXPECT_EQ(idle.timers, (Named{{"t", 1}}));
  book.begin(120);
  EXPECT_EQ(book.add_counter("b", 2).total, 3u);
  idle = end(book);
  EXPECT_EQ(idle.counters, (Named{{"a", 5}}));
  EXPECT_EQ(idle.timers, (Named{{"t", 1}}));

  // The third snapshot without an update forgets a and t; b, updated since, stays.
  book.begin(130);
  idle = end(book);
  EXPECT_EQ(idle.counters, (Named{{"b", 3}}));
  EXPECT_TRUE(idle.timers.empty());
  EXPECT_EQ(book.size(), 1u);

  // a comes back from 0, started anew.
  book.begin(140);
  const auto& a = book.add_counter("a", 2);
  EXPECT_EQ(a.total, 2u);
  EXPECT_EQ(a.start, 140u);
  EXPECT_EQ(book.add_timing("t", one_value(1000)).histogram.count(), 1u);
  EXPECT_EQ(book.add_counter("b", 0).start, 100u) << "a held series keeps its start";
}

TEST(PushSeries, TotalsSaturate) {
  PushSeries book(160, 1);
  book.begin(0);
  book.add_counter("a", UINT64_MAX - 1);
  EXPECT_EQ(book.add_counter("a", 5).total, UINT64_MAX);
}

TEST(PushSeries, OneIdleIntervalForgetsAtTheNextSnapshotWithoutUpdate) {
  PushSeries book(160, 0);  // taken as 1
  book.begin(0);
  book.add_counter("a", 1);
  end(book);
  book.begin(0);
  EXPECT_TRUE(end(book).counters.empty());
  EXPECT_EQ(book.size(), 0u);
}

}  // namespace
}  // namespace velmard::aggregator::backends::push
