// Aggregator::dispatch for names already in the tables: counters, gauges and timers on 1 and
// 4 threads over 10,000 names, each thread walking the names in its own order.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <metrics_server/aggregator/aggregator.h>

namespace {

using metrics::CollectedMetric;
using metrics::MetricKind;
using velmard::aggregator::Aggregator;

constexpr std::size_t kNames = 10'000;

struct Fixture {
  std::shared_ptr<Aggregator> aggregator =
      Aggregator::with_gauge_lifetime({50, 90, 95, 99, 999}, std::chrono::seconds(300));
  std::vector<metrics::SharedName> names;

  Fixture() {
    for (std::size_t i = 0; i < kNames; ++i) {
      names.push_back(metrics::make_shared_name("tevik.backend." + std::to_string(i) + ".calls"));
    }
    for (const auto& name : names) {
      aggregator->dispatch({name, MetricKind::counter(1)});
      aggregator->dispatch({name, MetricKind::gauge(1)});
      aggregator->dispatch({name, MetricKind::timing({100'000})});  // grows every range once
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Metrics of one kind over every name (or, when `threads` is given, over this thread's share
// of them), shuffled per thread.
std::vector<CollectedMetric> workload(MetricKind (*make)(std::uint64_t), int thread, int threads = 0) {
  std::vector<CollectedMetric> metrics;
  std::mt19937_64 random(static_cast<std::uint64_t>(thread) + 1);
  const auto& names = fixture().names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (threads == 0 || static_cast<int>(i % static_cast<std::size_t>(threads)) == thread) {
      metrics.push_back({names[i], make(random() % 100'000)});
    }
  }
  std::shuffle(metrics.begin(), metrics.end(), random);
  return metrics;
}

void run(benchmark::State& state, MetricKind (*make)(std::uint64_t), bool disjoint = false) {
  Aggregator& aggregator = *fixture().aggregator;
  const std::vector<CollectedMetric> metrics =
      workload(make, state.thread_index(), disjoint ? state.threads() : 0);
  std::size_t i = 0;
  for (auto _ : state) {
    aggregator.dispatch(metrics[i]);
    if (++i == metrics.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_DispatchKnownCounter(benchmark::State& state) {
  run(state, [](std::uint64_t v) { return MetricKind::counter(v % 10); });
}
// Each thread on its own names: the cost of the shared parts (table locks, received count)
// without contention on the counters themselves.
void BM_DispatchKnownCounterDisjointNames(benchmark::State& state) {
  run(state, [](std::uint64_t v) { return MetricKind::counter(v % 10); }, true);
}
void BM_DispatchKnownGauge(benchmark::State& state) {
  run(state, [](std::uint64_t v) { return MetricKind::gauge(v); });
}
void BM_DispatchKnownGaugeAdd(benchmark::State& state) {
  run(state, [](std::uint64_t v) { return MetricKind::gauge_add(v % 10); });
}
void BM_DispatchKnownTimer(benchmark::State& state) {
  run(state, [](std::uint64_t v) { return MetricKind::timing({v}); });
}

BENCHMARK(BM_DispatchKnownCounter)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_DispatchKnownCounterDisjointNames)->Threads(4)->UseRealTime();
BENCHMARK(BM_DispatchKnownGauge)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_DispatchKnownGaugeAdd)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_DispatchKnownTimer)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
