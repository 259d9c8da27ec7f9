// Queue processing: records per second drained by one "ipc-queue-processor" thread from
// prefilled queues, with a no-op callback and with process_item into the metric channel
// (drained meanwhile by a worker thread, as in the collector). Timed from the first to the
// last record the thread hands to the callback.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <ipc_spsc/processor.h>
#include <mc_ring_buffer/producer.h>
#include <metrics_collector/ipc/process_item.h>

namespace {

using Clock = std::chrono::steady_clock;
using metrics_collector::SharedMetricsMap;

constexpr std::uint64_t kLength = 100000;
constexpr std::uint64_t kBatch = 100;
constexpr std::size_t kQueues = 4;
constexpr std::size_t kNames = 1000;
// What always fits: the consumer may still hold up to kBatch - 1 taken slots unpublished.
constexpr std::uint64_t kPerQueue = kLength - kBatch;

std::string bench_name() {
  static int counter = 0;
  return "/velmard-proc-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Counts records and notes when the first and the last of a round went by.
struct Stopwatch {
  std::atomic<std::uint64_t> count{0};
  std::uint64_t target = 0;
  Clock::time_point first, last;
  std::atomic<bool> done{false};

  void tick() {
    const std::uint64_t n = count.load(std::memory_order_relaxed) + 1;
    count.store(n, std::memory_order_relaxed);  // only the processing thread writes
    if (n == 1) first = Clock::now();
    if (n == target) {
      last = Clock::now();
      done.store(true, std::memory_order_release);
    }
  }
  void reset(std::uint64_t n) {
    count.store(0);
    target = n;
    done.store(false);
  }
};

std::vector<metrics::MetricId> ids() {
  std::vector<metrics::MetricId> out;
  for (std::size_t i = 0; i < kNames; ++i) out.push_back(metrics::MetricId::from_name("bench.metric." + std::to_string(i)));
  return out;
}

// Fills every queue almost to the brim with records of the registered ids, then publishes them.
void run_rounds(benchmark::State& state, ipc_spsc::processor::ConsumersProcessor& processor, Stopwatch& watch) {
  const auto names = ids();
  std::vector<mc_ring_buffer::MmappedProducer> producers;
  for (std::size_t q = 0; q < kQueues; ++q) {
    const std::string name = bench_name();
    auto consumer = mc_ring_buffer::create_queue(name, kLength, kBatch, false, 0600);
    producers.push_back(std::move(*mc_ring_buffer::open_queue(name, kLength, kLength)));
    processor.add_consumer(std::move(*consumer));
  }
  const std::uint64_t per_round = kQueues * kPerQueue;
  for (auto _ : state) {
    watch.reset(per_round);
    std::uint64_t i = 0;
    for (auto& p : producers)
      for (std::uint64_t k = 0; k < kPerQueue; ++k)
        p.producer().push(metrics::Metric{names[i++ % kNames], metrics::MetricKind::counter(1)});
    for (auto& p : producers) p.producer().flush();
    while (!watch.done.load(std::memory_order_acquire)) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(watch.last - watch.first).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * per_round));
}

void BM_DrainNoOpCallback(benchmark::State& state) {
  Stopwatch watch;
  auto processor = *ipc_spsc::processor::ConsumersProcessor::create(
      1, [&](std::size_t, const metrics::Metric& m, bool) {
        benchmark::DoNotOptimize(m.kind.payload);
        watch.tick();
        return true;
      }, kBatch);
  run_rounds(state, *processor, watch);
}
BENCHMARK(BM_DrainNoOpCallback)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DrainProcessItemIntoChannel(benchmark::State& state) {
  auto builder = SharedMetricsMap::builder("");
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < kNames; ++i) texts.push_back("bench.metric." + std::to_string(i));
  const SharedMetricsMap map = std::move(builder).add_names(texts).build();
  auto channel = metrics_collector::ipc::metric_channel(metrics_collector::ipc::channel_capacity(10485760), 1, map);
  std::atomic<std::uint64_t> discarded{0};
  std::atomic<bool> stop{false};
  // Like the collector's worker: drain back to back, sleep 1 ms whenever the channel is empty.
  std::thread worker([&] {
    std::uint64_t received = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      if (auto metric = channel.receiver.try_pop()) {
        ++received;
        benchmark::DoNotOptimize(metric->kind);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    benchmark::DoNotOptimize(received);
  });
  Stopwatch watch;
  const metrics_collector::ipc::LaneSender lane = channel.sender.lane(0);
  auto processor = *ipc_spsc::processor::ConsumersProcessor::create(
      1, [&](std::size_t, const metrics::Metric& m, bool settled) {
        const bool taken = metrics_collector::ipc::process_item(map, m, lane, discarded, false, settled);
        watch.tick();
        return taken;
      }, kBatch);
  run_rounds(state, *processor, watch);
  processor.reset();
  stop = true;
  worker.join();
  state.counters["discarded"] = static_cast<double>(discarded.load());
}
BENCHMARK(BM_DrainProcessItemIntoChannel)->UseManualTime()->Unit(benchmark::kMillisecond);

// Resolution alone, in one thread: registry probe and lane store, the lane emptied in runs.
void BM_ProcessItemSameThread(benchmark::State& state) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < kNames; ++i) texts.push_back("bench.metric." + std::to_string(i));
  const SharedMetricsMap map = SharedMetricsMap::builder("").add_names(texts).build();
  auto channel = metrics_collector::ipc::metric_channel(4096, 1, map);
  const auto lane = channel.sender.lane(0);
  const auto names = ids();
  std::atomic<std::uint64_t> discarded{0};
  std::size_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 1000; ++k)
      metrics_collector::ipc::process_item(map, metrics::Metric{names[i++ % kNames], metrics::MetricKind::counter(1)},
                                           lane, discarded, false, false);
    while (auto item = channel.receiver.try_pop_item()) benchmark::DoNotOptimize(item->kind);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1000));
}
BENCHMARK(BM_ProcessItemSameThread);

// The channel alone: four producer threads offer as fast as they can (retrying when their
// lane is full), one consumer takes CollectedMetric values; records per second received.
void BM_ChannelFourProducersOneConsumer(benchmark::State& state) {
  constexpr std::size_t kProducers = 4;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < kNames; ++i) texts.push_back("bench.metric." + std::to_string(i));
  const SharedMetricsMap map = SharedMetricsMap::builder("").add_names(texts).build();
  auto channel = metrics_collector::ipc::metric_channel(327680, kProducers, map);
  const auto names = ids();
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (std::size_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      const auto lane = channel.sender.lane(p);
      std::size_t i = p;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto name = map.lookup(names[i++ % kNames]);
        while (lane.offer(name, metrics::MetricKind::counter(1)) == metrics::PushResult::Full &&
               !stop.load(std::memory_order_relaxed)) {
        }
      }
    });
  }
  constexpr std::uint64_t kPerIteration = 1000000;
  for (auto _ : state) {
    std::uint64_t received = 0;
    while (received < kPerIteration) {
      if (auto metric = channel.receiver.try_pop()) {
        benchmark::DoNotOptimize(metric->kind);
        ++received;
      }
    }
  }
  stop = true;
  for (auto& t : producers) t.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_ChannelFourProducersOneConsumer)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
