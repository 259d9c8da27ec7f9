// The push backends' encoding cost per series for one 10,000-metric snapshot (45 % counters
// with a tag, 45 % gauges, 10 % timers whose histograms hold 40 slots between 100 us and
// 50 ms): a remote write request built, serialised and snappy-compressed, and an OTLP request
// built and serialised (plain and gzip). The reference is the same snapshot rendered as
// Prometheus exposition text in the same run, so each figure reads as a multiple of it.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <velmard_proto/otlp_metrics.pb.h>
#include <velmard_proto/remote_write.pb.h>

#include <metrics_server/aggregator/snapshot.h>
#include <metrics_server/backends/otlp.h>
#include <metrics_server/backends/prometheus.h>
#include <metrics_server/backends/remote_write.h>

namespace {

using namespace velmard::aggregator;

constexpr std::size_t kMetrics = 10'000;

TimingValue timer(std::size_t i) {
  std::vector<TimingBucket> slots;
  TimingValue t;
  for (std::uint64_t k = 0; k < 40; ++k) {
    const std::uint64_t highest = 100'000 + k * k * 31'000 + i;
    slots.push_back({highest, 1 + k % 7});
    t.count += 1 + k % 7;
    t.sum += highest * (1 + k % 7);
  }
  t.min = slots.front().highest;
  t.max = slots.back().highest;
  t.median = slots[20].highest;
  for (double q : {0.5, 0.9, 0.95, 0.99, 0.999}) t.quantiles.push_back({q, slots[static_cast<std::size_t>(q * 39)].highest});
  t.buckets = TimingBuckets(std::move(slots));
  return t;
}

// One metric appended whole: the kind is built before the metric that holds it.
void add(AggregatedTimestamp& out, const std::string& name, AggregatedMetricKind kind) {
  auto& metric = out.data.emplace_back();
  metric.metric_name = metrics::make_shared_name(name);
  metric.kind = std::move(kind);
}

const AggregatedTimestamp& snapshot() {
  static const AggregatedTimestamp s = [] {
    AggregatedTimestamp out;
    out.timestamp = 1'700'000'000;
    for (std::size_t i = 0; i < kMetrics; ++i) {
      const std::string base = "db.tables.t" + std::to_string(i) + ".reads";
      if (i % 10 == 0) {
        add(out, base, timer(i));
      } else if (i % 2 == 0) {
        add(out, base + ";db=main", CounterValue{i * 3});
      } else {
        add(out, base, GaugeValue{i});
      }
    }
    return out;
  }();
  return s;
}

void per_series(benchmark::State& state, std::size_t bytes) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMetrics));
  state.counters["bytes_per_series"] = static_cast<double>(bytes) / kMetrics;
}

void BM_ReferencePrometheusText(benchmark::State& state) {
  const std::vector<AggregatedTimestamp> snapshots{snapshot()};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = backends::prometheus::render_snapshots(snapshots);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  per_series(state, bytes);
}
BENCHMARK(BM_ReferencePrometheusText);

void BM_RemoteWriteEncodeAndSnappy(benchmark::State& state) {
  backends::RemoteWriteConfig config;
  config.push.max_series_per_request = 2000;
  backends::remote_write::Encoder encoder(config);
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    encoder.encode(snapshot(), [&](const ::prometheus::WriteRequest& request) {
      bytes += backends::remote_write::Encoder::compress(request).size();
    });
    benchmark::DoNotOptimize(bytes);
  }
  per_series(state, bytes);
}
BENCHMARK(BM_RemoteWriteEncodeAndSnappy);

void otlp(benchmark::State& state, bool gzip) {
  backends::OtlpConfig config;
  config.push.max_series_per_request = 2000;
  config.gzip = gzip;
  backends::otlp::Encoder encoder(config, 1'600'000'000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    encoder.encode(snapshot(), [&](const backends::otlp::Request& request) { bytes += encoder.body(request).size(); });
    benchmark::DoNotOptimize(bytes);
  }
  per_series(state, bytes);
}
void BM_OtlpEncode(benchmark::State& state) { otlp(state, false); }
void BM_OtlpEncodeAndGzip(benchmark::State& state) { otlp(state, true); }
BENCHMARK(BM_OtlpEncode);
BENCHMARK(BM_OtlpEncodeAndGzip);

}  // namespace

BENCHMARK_MAIN();
