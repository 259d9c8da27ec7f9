// The push backends' counters: one set per kind, shared by its backends, read and zeroed by
// the aggregation thread while backend threads add to them.

#include <metrics_server/backends/push_stats.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmard::aggregator::backends::push {
namespace {

// The call below takes no prefix, so the wanted kind is picked out here, and the amounts of other
// kinds handed out by the same call are lost with `data`. Taking zeroes the counters, so two calls
// in a row give different results.
std::map<std::string, std::uint64_t> taken(const char* prefix) {
  std::vector<AggregatedMetric> data;
  append_push_counters(data);
  std::map<std::string, std::uint64_t> out;
  for (const auto& m : data) {
    if (m.metric_name->starts_with(prefix)) out[std::string(*m.metric_name)] += std::get<CounterValue>(m.kind).value;
  }
  return out;
}

TEST(PushStats, OneSetPerKindEachSnapshotCarriesItsIntervalsAmounts) {
  auto a = push_counters("stats_test_kind");
  auto b = push_counters("stats_test_kind");
  // Both handles are the same set, so the 2 added through `a` and the 5 through `b` show up
  // together.
  EXPECT_EQ(a, b);
  PushCounters::add(a->requests, 2);
  PushCounters::add(b->dropped, 5);
  const auto first = taken("_velmard.stats_test_kind.");
  EXPECT_EQ(first, (std::map<std::string, std::uint64_t>{{"_velmard.stats_test_kind.dropped", 5},
                                                          {"_velmard.stats_test_kind.requests", 2},
                                                          {"_velmard.stats_test_kind.retries", 0},
                                                          {"_velmard.stats_test_kind.samples_sent", 0}}));
  EXPECT_EQ(taken("_velmard.stats_test_kind.").at("_velmard.stats_test_kind.requests"), 0u);
}

// Each add must land in exactly one take. If reading and zeroing were two steps, an add between
// them would vanish and the sum would fall short of 4 * 20000 = 80000.
TEST(PushStats, NothingIsLostWhileThreadsAddAndTheAggregationTakes) {
  constexpr int kThreads = 4, kAdds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      auto counters = push_counters("stats_race_kind");
      for (int i = 0; i < kAdds; ++i) PushCounters::add(counters->samples_sent, 1);
    });
  }
  std::uint64_t sum = 0;
  // The subscript yields 0 when the name is absent, which can happen before the first thread has
  // created the kind.
  for (int i = 0; i < 50; ++i) sum += taken("_velmard.stats_race_kind.")["_velmard.stats_race_kind.samples_sent"];
  for (auto& t : threads) t.join();
  // Collects what was added after the last take in the loop. It must follow the joins, or late
  // adds would be missed.
  sum += taken("_velmard.stats_race_kind.")["_velmard.stats_race_kind.samples_sent"];
  EXPECT_EQ(sum, std::uint64_t{kThreads} * kAdds);
}

}  // namespace
}  // namespace velmard::aggregator::backends::push
