// MetricId::from_name over the name lengths clients use, across the 16/17 and 48/49 byte
// boundaries of the hash's short and long paths.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <metrics/metric.h>

namespace {

// Names of `length` bytes that look like real metric names ("db.tables.t0042.reads...").
std::vector<std::string> names_of_length(std::size_t length) {
  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i) {
    std::string name = "db.tables.t" + std::to_string(1000 + i) + ".reads.latency.p99.";
    while (name.size() < length) name += name;
    name.resize(length);
    names.push_back(std::move(name));
  }
  return names;
}

void BM_FromName(benchmark::State& state) {
  const auto names = names_of_length(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(metrics::MetricId::from_name(names[i++ & 63]));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FromName)->Arg(8)->Arg(16)->Arg(17)->Arg(24)->Arg(32)->Arg(48)->Arg(49)->Arg(64)->Arg(96)->Arg(128);

}  // namespace

BENCHMARK_MAIN();
