// What keeping a Prometheus endpoint's state across a restart adds to the stop and to the
// start: a cumulative endpoint holding 10,000 and 1,000,000 counter series (with tags) is
// kept (its book walked, encoded and written through write_file_durably), and revived into a
// fresh book. The reference is write_file_durably of as many bytes as the keep file holds, so
// each figure reads as a multiple of writing the file once; the file's size is reported too.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <metrics/clock.h>
#include <metrics/durable_file.h>

#include <metrics_server/backends/prometheus.h>
#include <metrics_server/backends/prometheus_keep.h>

namespace {

namespace fs = std::filesystem;
using namespace velmard::aggregator;
using namespace velmard::aggregator::backends::prometheus;

SeriesOptions cumulative() {
  SeriesOptions options;
  options.cumulative = true;
  options.counter_totals = true;
  return options;
}

// One directory and one book per size, made once.
struct Setup {
  fs::path dir;
  KeepPlace place;
  std::unique_ptr<SeriesBook> book;
  std::size_t file_bytes = 0;

  explicit Setup(std::size_t series) : book(std::make_unique<SeriesBook>(cumulative())) {
    spdlog::set_level(spdlog::level::warn);
    std::string pattern = (fs::temp_directory_path() / "prometheus-keep-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    place = KeepPlace{dir / "prometheus-bench.keep", "127.0.0.1:9898", std::chrono::hours(1)};
    AggregatedTimestamp snapshot{{}, 1'700'000'000};
    snapshot.data.reserve(series);
    for (std::size_t i = 0; i < series; ++i) {
      auto name = metrics::make_shared_name("db.tables.t" + std::to_string(i) + ".reads;shard=" + std::to_string(i % 16));
      snapshot.data.push_back({name, CounterValue{i * 3 + 1}});
    }
    (void)book->prepare(snapshot, 1'700'000'000);
    SnapshotStore store(StoreLimits{}, true);
    (void)keep(place, *book, store, *metrics::system_clock(), std::chrono::seconds(2));
    file_bytes = fs::file_size(place.file);
  }
  ~Setup() { fs::remove_all(dir); }
};

Setup& setup(std::size_t series) {
  static Setup small(10'000);
  if (series == 10'000) return small;
  static Setup large(1'000'000);
  return large;
}

void report(benchmark::State& state, const Setup& s) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.file_bytes));
  state.counters["file_bytes"] = static_cast<double>(s.file_bytes);
}

void BM_ReferenceDurableWriteOfTheFileSize(benchmark::State& state) {
  Setup& s = setup(static_cast<std::size_t>(state.range(0)));
  const std::string bytes(s.file_bytes, 'k');
  for (auto _ : state) {
    if (!metrics::write_file_durably(s.dir / "reference", bytes)) state.SkipWithError("write failed");
  }
  report(state, s);
}

void BM_KeepAtTheStop(benchmark::State& state) {
  Setup& s = setup(static_cast<std::size_t>(state.range(0)));
  SnapshotStore store(StoreLimits{}, true);
  for (auto _ : state) {
    if (!keep(s.place, *s.book, store, *metrics::system_clock(), std::chrono::seconds(2))) state.SkipWithError("keep failed");
  }
  report(state, s);
}

void BM_ReviveAtTheStart(benchmark::State& state) {
  Setup& s = setup(static_cast<std::size_t>(state.range(0)));
  SnapshotStore kept_from(StoreLimits{}, true);
  for (auto _ : state) {
    state.PauseTiming();
    (void)keep(s.place, *s.book, kept_from, *metrics::system_clock(), std::chrono::seconds(2));
    auto book = std::make_unique<SeriesBook>(cumulative());
    SnapshotStore store(StoreLimits{}, true);
    state.ResumeTiming();
    (void)revive(s.place, *book, store, *metrics::system_clock());
    benchmark::DoNotOptimize(store.size());
    state.PauseTiming();
    book.reset();  // freeing the book is not the start's work
    state.ResumeTiming();
  }
  report(state, s);
}

BENCHMARK(BM_ReferenceDurableWriteOfTheFileSize)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeepAtTheStop)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReviveAtTheStart)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
