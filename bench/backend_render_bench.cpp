// Each backend's work for one 10,000-metric snapshot (45 % counters, 45 % gauges, 10 % timers
// with five percentiles): Graphite's plaintext lines, Prometheus' exposition text, Vector's
// native JSON body, and the CSV backend's rows written to files in a temporary directory.
// The reference is a copy of as many bytes as the Graphite text holds, so each figure reads as
// a multiple of moving the output once.

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <metrics_server/backends/csv_writer.h>
#include <metrics_server/backends/graphite.h>
#include <metrics_server/backends/prometheus.h>
#include <metrics_server/backends/vector_dev.h>
#include <metrics_server/aggregator/snapshot.h>

namespace {

using namespace velmard::aggregator;

// Both the snapshot's size and the item count of each benchmark come from this number. A multiple
// of ten keeps the shares of the three kinds exact.
constexpr std::size_t kMetrics = 10'000;

// Built on the first call and kept for the life of the process, so the benchmarks all render the
// same data and their figures can be compared.
const AggregatedTimestamp& snapshot() {
  static const AggregatedTimestamp s = [] {
    AggregatedTimestamp out;
    out.timestamp = 1'700'000'000;
    for (std::size_t i = 0; i < kMetrics; ++i) {
      auto name = metrics::make_shared_name("db.tables.t" + std::to_string(i) + ".reads");
      // Of every ten indexes, 0 becomes a timer, 2, 4, 6 and 8 counters and the five odd ones
      // gauges: 1,000 timers, 4,000 counters and 5,000 gauges in all.
      if (i % 10 == 0) {
        TimingValue t{1234.5, 77.25, 9'000'000, 1'000, 12'345'678, 10'000, 1'100, {}, {}};
        // Values rise with the quantile: 0.5 gives 1,000 + 500,000 = 501,000.
        for (double q : {0.5, 0.9, 0.95, 0.99, 0.999}) t.quantiles.push_back({q, 1'000 + static_cast<std::uint64_t>(q * 1e6)});
        out.data.push_back({name, t});
      } else if (i % 2 == 0) {
        out.data.push_back({name, CounterValue{i * 3}});
      } else {
        out.data.push_back({name, GaugeValue{i}});
      }
    }
    return out;
  }();
  return s;
}

// Takes the bytes of one iteration, not of the whole run, and multiplies them by the iterations
// itself. Call it after the timing loop, when the iteration count is final.
void per_metric(benchmark::State& state, std::size_t bytes) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMetrics));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ReferenceCopyOfGraphiteText(benchmark::State& state) {
  // Rendered before the loop, and the target is sized before it too, so only the memcpy is timed.
  const std::string text = backends::graphite::format_snapshot(snapshot(), "velmard.");
  std::string copy(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::ClobberMemory();
  }
  per_metric(state, text.size());
}
BENCHMARK(BM_ReferenceCopyOfGraphiteText);

void BM_RenderGraphite(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = backends::graphite::format_snapshot(snapshot(), "velmard.");
    // The snapshot never changes, so the size from the last iteration holds for each of them.
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  per_metric(state, bytes);
}
BENCHMARK(BM_RenderGraphite);

void BM_RenderPrometheus(benchmark::State& state) {
  // The vector holds a copy of the snapshot, made here to keep that copy out of the timing.
  const std::vector<AggregatedTimestamp> snapshots{snapshot()};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = backends::prometheus::render_snapshots(snapshots);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  per_metric(state, bytes);
}
BENCHMARK(BM_RenderPrometheus);

void BM_RenderVector(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = backends::vector_dev::render_body(snapshot());
    bytes = body ? body->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  per_metric(state, bytes);
}
BENCHMARK(BM_RenderVector);

// Rows to files: formatting plus the buffered writes, into a fresh temporary directory.
void BM_RenderCsvToFiles(benchmark::State& state) {
  // The process id keeps two benchmark processes running at once out of each other's files.
  const auto directory = std::filesystem::temp_directory_path() / ("velmard-csv-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  backends::CsvConfig config;
  config.directory = directory.string();
  config.ovra_instance = "bench";
  auto backend = backends::csv_writer::CSVBackend::init(config);
  if (!backend) {
    state.SkipWithError("CSV backend did not start");
    return;
  }
  for (auto _ : state) {
    if (!backend->send(snapshot())) state.SkipWithError("CSV write failed");
  }
  std::size_t bytes = 0;
  for (const auto& file : std::filesystem::directory_iterator(directory)) bytes += file.file_size();
  // The library may call this function several times with growing iteration counts, under the same
  // directory name. Files left here would be added to the next run's byte total.
  std::filesystem::remove_all(directory);
  // The files hold the rows of the whole run, so the total is divided back to one iteration:
  // 5,000,000 bytes over 10 iterations pass on 500,000. The check avoids dividing by zero.
  per_metric(state, state.iterations() ? bytes / static_cast<std::size_t>(state.iterations()) : 0);
}
BENCHMARK(BM_RenderCsvToFiles);

}  // namespace

BENCHMARK_MAIN();
