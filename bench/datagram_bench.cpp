// The collector-to-aggregator datagram codec alone: encoding the frames of 1432-byte datagrams
// (1,000 counter names, as the collector packs them) and decoding them again with names
// interned, per metric. The reference is a copy of the same datagram bytes.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <metrics/datagram.h>

namespace {

namespace datagram = metrics::datagram;
using metrics::CollectedMetric;
using metrics::MetricKind;

constexpr std::size_t kNames = 1000;
constexpr std::size_t kPayload = 1432;

// Built once, on the first call, and shared after that. The names run from "db.calls.0" to
// "db.calls.999", 10 to 12 bytes long, and each carries its own index as the counter value.
const std::vector<CollectedMetric>& metrics_in_turn() {
  static const std::vector<CollectedMetric> all = [] {
    std::vector<CollectedMetric> out;
    for (std::size_t i = 0; i < kNames; ++i) {
      out.push_back({metrics::make_shared_name("db.calls." + std::to_string(i)), MetricKind::counter(i)});
    }
    return out;
  }();
  return all;
}

// Fills one datagram with whole frames starting at metric `next`; returns the bytes used.
std::size_t fill(std::span<std::byte> out, std::size_t& next, std::uint64_t& frames) {
  const auto& all = metrics_in_turn();
  std::size_t used = 0;
  for (;;) {
    // `next` only grows; the modulo wraps it, so metric 1000 is name 0 again.
    const CollectedMetric& m = all[next % kNames];
    // The size is checked before encoding, so no frame is cut short. A metric that doesn't fit
    // leaves `next` alone and opens the following datagram.
    if (used + datagram::frame_size(m) > out.size()) return used;
    used += datagram::encode_frame(m, out.subspan(used));
    ++next;
    ++frames;
  }
}

std::vector<std::vector<std::byte>> datagrams() {
  std::vector<std::vector<std::byte>> out;
  std::size_t next = 0;
  std::uint64_t frames = 0;
  // `next` carries over from one datagram to the next, so each continues through the names where
  // the last one stopped.
  for (int d = 0; d < 100; ++d) {
    std::vector<std::byte> bytes(kPayload);
    // The buffer starts at full size because `fill` takes its limit from the span, then shrinks to
    // the bytes used so that decoding meets no unused tail.
    bytes.resize(fill(bytes, next, frames));
    out.push_back(std::move(bytes));
  }
  return out;
}

// Counts by decoding with a holder of its own; callers run it after their timed loop.
std::uint64_t frames_in(const std::vector<std::vector<std::byte>>& all) {
  metrics::MetricNamesHolder names;
  std::uint64_t frames = 0;
  for (const auto& d : all) (void)datagram::decode_datagram(d, names, [&](CollectedMetric&&) { ++frames; });
  return frames;
}

void BM_ReferenceCopyOfDatagrams(benchmark::State& state) {
  const auto all = datagrams();
  // No datagram exceeds kPayload, so one buffer fits them all.
  std::vector<std::byte> copy(kPayload);
  for (auto _ : state) {
    for (const auto& d : all) {
      std::memcpy(copy.data(), d.data(), d.size());
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames_in(all)));
}
BENCHMARK(BM_ReferenceCopyOfDatagrams);

void BM_EncodeFrames(benchmark::State& state) {
  std::vector<std::byte> out(kPayload);
  std::size_t next = 0;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fill(out, next, frames));
    benchmark::ClobberMemory();
  }
  // Frames are summed as they are written, since the number per datagram can vary with name
  // length.
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_EncodeFrames);

void BM_DecodeFrames(benchmark::State& state) {
  const auto all = datagrams();
  // One holder serves all iterations, so later passes intern names it has already been given.
  metrics::MetricNamesHolder names;
  std::uint64_t payloads = 0;
  for (auto _ : state) {
    for (const auto& d : all) {
      // Summing the payloads gives the callback a result that depends on every decoded metric.
      const auto failure = datagram::decode_datagram(d, names, [&](CollectedMetric&& m) { payloads += m.kind.payload; });
      benchmark::DoNotOptimize(failure);
    }
  }
  benchmark::DoNotOptimize(payloads);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames_in(all)));
}
BENCHMARK(BM_DecodeFrames);

}  // namespace

BENCHMARK_MAIN();
