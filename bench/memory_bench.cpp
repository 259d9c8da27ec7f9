// Resident memory of the aggregator's tables: 10,000 timers holding one interval of values up
// to 1 s (and up to 10 s), and 100,000 counters, each measured as the growth of the process's
// resident set while the tables fill (reported per metric), next to the heap the timer
// histograms hold and to what the same histograms would take as plain 64-bit counts over
// their range (slot_count * 8), the reference.

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <metrics_server/aggregator/aggregator.h>

namespace {

using metrics::MetricKind;
using velmard::aggregator::Aggregator;

// The resident set after giving freed heap back, so that what earlier cases freed is not
// counted as reused.
std::int64_t resident_bytes() {
  ::malloc_trim(0);
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

std::vector<metrics::SharedName> names(std::size_t n, const std::string& stem) {
  std::vector<metrics::SharedName> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(metrics::make_shared_name(stem + std::to_string(i)));
  return out;
}

// Values from 1 µs up to `top`, log-uniform (every octave as likely) or uniform.
std::uint64_t draw(std::mt19937_64& random, std::uint64_t top, bool log_uniform) {
  if (!log_uniform) return 1'000 + random() % (top - 1'000);
  const std::uint64_t octave = random() % 64;
  const std::uint64_t low = std::uint64_t{1000} << (octave % 24);
  const std::uint64_t value = low + random() % low;
  return value > top ? top : value;
}

// Arguments: top value in ms, values per timer, log-uniform (1) or uniform (0).
void BM_MemoryPerTimer(benchmark::State& state) {
  constexpr std::size_t kTimers = 10'000;
  const std::uint64_t top = static_cast<std::uint64_t>(state.range(0)) * 1'000'000;
  const auto per_timer = static_cast<std::size_t>(state.range(1));
  const bool log_uniform = state.range(2) != 0;
  for (auto _ : state) {
    const auto all = names(kTimers, "bench.timer.");
    const std::int64_t before = resident_bytes();
    auto aggregator = Aggregator::with_gauge_lifetime({50, 90, 95, 99, 999}, std::chrono::seconds(300));
    std::mt19937_64 random(11);
    for (std::size_t round = 0; round < per_timer; ++round) {
      for (const auto& name : all) aggregator->dispatch({name, MetricKind::timing({draw(random, top, log_uniform)})});
    }
    const std::int64_t after = resident_bytes();
    std::size_t heap = 0, dense = 0;
    for (const auto& name : all) {
      const auto histogram = aggregator->dataset().timer_histogram(*name);
      heap += histogram->allocated_bytes();
      dense += histogram->slot_count() * sizeof(std::uint64_t);
    }
    state.counters["rss_per_timer_B"] = static_cast<double>(after - before) / kTimers;
    state.counters["histogram_heap_per_timer_B"] = static_cast<double>(heap) / kTimers;
    state.counters["dense_counts_per_timer_B"] = static_cast<double>(dense) / kTimers;
  }
}
BENCHMARK(BM_MemoryPerTimer)
    ->ArgNames({"top_ms", "values", "log"})
    ->Args({1'000, 1'000, 0})
    ->Args({1'000, 1'000, 1})
    ->Args({10'000, 1'000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_MemoryPerCounter(benchmark::State& state) {
  constexpr std::size_t kCounters = 100'000;
  for (auto _ : state) {
    const auto all = names(kCounters, "bench.counter.");
    const std::int64_t before = resident_bytes();
    auto aggregator = Aggregator::with_gauge_lifetime({50, 90, 95, 99, 999}, std::chrono::seconds(300));
    for (const auto& name : all) aggregator->dispatch({name, MetricKind::counter(1)});
    state.counters["rss_per_counter_B"] = static_cast<double>(resident_bytes() - before) / kCounters;
    state.counters["rss_total_MiB"] = static_cast<double>(resident_bytes() - before) / (1 << 20);
  }
}
BENCHMARK(BM_MemoryPerCounter)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
