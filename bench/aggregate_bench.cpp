// Cost of one aggregation tick: building the snapshot (aggregate) from 100,000 names.
//
// The tables are refilled with timing paused, so only aggregate itself is measured: the
// counters table is drained, gauges are read, timers are summarised and cleared. The timer
// cases use 10,000 timers (the mixed case: 45,000 counters, 45,000 gauges, 10,000 timers).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <metrics_server/aggregator/aggregator.h>
#include <metrics_server/aggregator/aggregation_task.h>

namespace {

using velmard::aggregator::Aggregator;

std::vector<metrics::SharedName> names(std::size_t n, const char* stem) {
  std::vector<metrics::SharedName> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(metrics::make_shared_name(std::string(stem) + std::to_string(i)));
  return out;
}

enum Mix { kCounters, kGauges, kTimers, kMixed };

Mix kind_of(std::size_t i, Mix mix) {
  if (mix != kMixed) return mix;
  if (i % 10 == 0) return kTimers;
  return i % 2 == 0 ? kCounters : kGauges;
}

// Dispatches one round of input, one metric per name (three values per timer).
void fill(Aggregator& aggregator, const std::vector<metrics::SharedName>& all, Mix mix) {
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Mix kind = kind_of(i, mix);
    switch (kind) {
      case kCounters: aggregator.dispatch({all[i], metrics::MetricKind::counter(i)}); break;
      case kGauges: aggregator.dispatch({all[i], metrics::MetricKind::gauge(i)}); break;
      default:
        for (std::uint64_t v : {1000u, 25000u, 1300000u}) aggregator.dispatch({all[i], metrics::MetricKind::timing({v + i})});
    }
  }
}

void BM_Aggregate(benchmark::State& state) {
  const auto mix = static_cast<Mix>(state.range(0));
  const auto all = names(mix == kTimers ? 10000 : 100000, "ovra.bench.metric.");
  auto aggregator = Aggregator::with_gauge_lifetime({50, 90, 95, 99, 999}, std::chrono::seconds(300));
  std::size_t reported = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fill(*aggregator, all, mix);
    state.ResumeTiming();
    auto snapshot = velmard::aggregator::aggregate(*aggregator, 1700000000, reported);
    reported = snapshot.data.size();
    benchmark::DoNotOptimize(snapshot);
    state.PauseTiming();
    { auto gone = std::move(snapshot); }  // freeing the snapshot is not part of the tick's cost
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
  state.counters["reported"] = static_cast<double>(reported);
}

}  // namespace

BENCHMARK(BM_Aggregate)->ArgName("counters0_gauges1_timers2_mixed3")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
