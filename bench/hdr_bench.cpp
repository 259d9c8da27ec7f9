// Timer histograms: the cost of recording a value, alone and in the batches a timer folds,
// over 10,000 histograms (one per timer name, as in the dispatch benchmark) so that the slots
// live in memory rather than in cache. The reference is the same walk that increments one
// word per value in as much memory (the floor of any per-value update).

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <metrics_server/aggregator/dataset/hdr_histogram.h>
#include <metrics_server/aggregator/dataset/timer.h>

namespace {

using velmard::aggregator::dataset::HdrHistogram;
using velmard::aggregator::dataset::Timer;

constexpr std::size_t kHistograms = 10'000;
constexpr std::size_t kBatch = Timer::kParked;
constexpr std::size_t kValues = std::size_t{1} << 20;  // and kBatch more, for the last batch

struct Values {
  std::vector<std::uint64_t> values;
  std::vector<std::uint16_t> slots;    // each value's slot, as a timer parks it
  std::vector<std::uint32_t> targets;  // which histogram each value goes to
};

// Uniform values below 100 µs, spread over every histogram in random order.
const Values& values() {
  static const Values v = [] {
    Values out;
    std::mt19937_64 random(7);
    const HdrHistogram::SlotMap slot_map = HdrHistogram(1, 2, 3).slot_map();
    for (std::size_t i = 0; i < kValues + kBatch; ++i) {
      out.values.push_back(random() % 100'000);
      out.slots.push_back(static_cast<std::uint16_t>(slot_map.slot_of(out.values.back())));
      out.targets.push_back(static_cast<std::uint32_t>(random() % kHistograms));
    }
    return out;
  }();
  return v;
}

std::vector<HdrHistogram> histograms() {
  std::vector<HdrHistogram> all(kHistograms, HdrHistogram(1, 2, 3));
  for (auto& h : all) {
    for (std::uint64_t v = 0; v < 100'000; v += 97) h.record(v);  // every page in place
  }
  return all;
}

// Reference: one 64-bit increment per value in a per-histogram word, same walk.
void BM_ReferenceIncrementPerValue(benchmark::State& state) {
  struct alignas(64) Line {
    std::uint64_t word;
  };
  std::vector<std::vector<Line>> lines(kHistograms, std::vector<Line>(256));
  const Values& v = values();
  std::size_t i = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < kBatch; ++k, ++i) {
      const std::size_t at = i & (kValues - 1);
      ++lines[v.targets[at / kBatch * kBatch]][v.values[at] % 256].word;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_ReferenceIncrementPerValue);

// Values one at a time, each to its own histogram.
void BM_RecordSpread(benchmark::State& state) {
  auto all = histograms();
  const Values& v = values();
  std::size_t i = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < kBatch; ++k, ++i) {
      const std::size_t at = i & (kValues - 1);
      all[v.targets[at / kBatch * kBatch]].record(v.values[at]);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_RecordSpread);

// What a timer's fold does: the batch of one round into one histogram.
void BM_RecordBatchOfOneRound(benchmark::State& state) {
  auto all = histograms();
  const Values& v = values();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t at = i & (kValues - 1);
    all[v.targets[at]].record_slots(std::span(v.slots.data() + at, kBatch));
    i += kBatch;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_RecordBatchOfOneRound);

// The same batches, one record() per value.
void BM_RecordBatchOneByOne(benchmark::State& state) {
  auto all = histograms();
  const Values& v = values();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t at = i & (kValues - 1);
    auto& h = all[v.targets[at]];
    for (std::size_t k = 0; k < kBatch; ++k) h.record(v.values[at + k]);
    i += kBatch;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_RecordBatchOneByOne);

}  // namespace

BENCHMARK_MAIN();
