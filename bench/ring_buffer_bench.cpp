// Shared-memory ring buffer: cost per record of the producer and of the consumer, alone in
// one thread (no cache-line traffic) and against a live peer thread (the real case), next to
// their references in the same memory: a plain 24-byte memcpy per record into the queue's
// slots for the producer, a sequential read of the slots for the consumer.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <mc_ring_buffer/consumer.h>
#include <mc_ring_buffer/producer.h>

namespace {

using mc_ring_buffer::MmappedConsumer;
using mc_ring_buffer::MmappedProducer;

constexpr std::uint64_t kLength = 100000;
constexpr std::uint64_t kBatch = 100;

std::string bench_name() {
  static int counter = 0;
  return "/velmard-rb-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

struct Queue {
  Queue()
      : name(bench_name()),
        consumer(*mc_ring_buffer::create_queue(name, kLength, kBatch, false, 0600)),
        producer(*mc_ring_buffer::open_queue(name, kLength, kBatch)) {}
  std::string name;
  MmappedConsumer consumer;
  MmappedProducer producer;
};

metrics::Metric record(std::uint64_t i) { return metrics::Metric{metrics::MetricId{i}, metrics::MetricKind::counter(1)}; }

// Push `kBatch * 10` records, then take them all, in one thread.
void BM_PushThenPopSameThread(benchmark::State& state) {
  Queue q;
  auto& producer = q.producer.producer();
  auto& consumer = q.consumer.consumer();
  std::uint64_t sum = 0;
  constexpr std::uint64_t kRun = kBatch * 10;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < kRun; ++i) producer.push(record(i));
    producer.flush();
    while (consumer.pop_in_place_raw([&](const metrics::Metric& m) { sum += m.id.value; })) {
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRun));
}
BENCHMARK(BM_PushThenPopSameThread);

// Producer cost per record while a consumer thread drains the queue. Each iteration writes
// half a queue in one burst, timed, into a queue the consumer has emptied (waited for with the
// clock stopped), so every write finds room: a producer outruns any consumer, and a write
// into a full queue is only a refusal.
void BM_ProducerPushWithLiveConsumer(benchmark::State& state) {
  constexpr std::uint64_t kBurst = kLength / 2;
  Queue q;
  std::atomic<bool> stop{false};
  std::thread drainer([&] {
    auto& consumer = q.consumer.consumer();
    while (!stop.load(std::memory_order_relaxed))
      while (consumer.pop_in_place_raw([](const metrics::Metric& m) { benchmark::DoNotOptimize(m.id); })) {
      }
  });
  auto& producer = q.producer.producer();
  auto* shared = static_cast<mc_ring_buffer::SharedQueueData*>(q.producer.memory().begin());
  auto pending = [&] {
    return (shared->write.load(std::memory_order_acquire) + kLength - shared->read.load(std::memory_order_acquire)) %
           kLength;
  };
  std::uint64_t i = 0, dropped = 0;
  for (auto _ : state) {
    state.PauseTiming();
    while (pending() >= kBatch) std::this_thread::yield();  // the consumer publishes read per batch
    state.ResumeTiming();
    for (std::uint64_t k = 0; k < kBurst; ++k) dropped += producer.push(record(i++)) ? 0 : 1;
  }
  producer.flush();
  stop = true;
  drainer.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
  state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_ProducerPushWithLiveConsumer);

// Consumer cost per record while a producer thread keeps the queue filled.
void BM_ConsumerPopWithLiveProducer(benchmark::State& state) {
  Queue q;
  std::atomic<bool> stop{false};
  std::thread filler([&] {
    auto& producer = q.producer.producer();
    std::uint64_t i = 0;
    while (!stop.load(std::memory_order_relaxed)) producer.push(record(i++));
  });
  auto& consumer = q.consumer.consumer();
  std::uint64_t empty = 0;
  for (auto _ : state) {
    if (!consumer.pop_in_place_raw([](const metrics::Metric& m) { benchmark::DoNotOptimize(m.id); })) ++empty;
  }
  stop = true;
  filler.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() - empty));
  state.counters["empty_polls"] = static_cast<double>(empty);
}
BENCHMARK(BM_ConsumerPopWithLiveProducer);

// Reference for the producer: a plain 24-byte memcpy per record into the queue's slots, in
// order and wrapping, with nothing else.
void BM_ReferenceMemcpy24IntoQueueSlots(benchmark::State& state) {
  Queue q;
  auto* slots = mc_ring_buffer::slots_of(static_cast<mc_ring_buffer::SharedQueueData*>(q.consumer.memory().begin()));
  std::uint64_t i = 0, at = 0;
  for (auto _ : state) {
    const metrics::Metric m = record(i++);
    std::memcpy(&slots[at], &m, sizeof m);
    benchmark::ClobberMemory();
    if (++at == kLength) at = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ReferenceMemcpy24IntoQueueSlots);

// The consumer draining a full queue (refilled with timing paused), per record.
void BM_ConsumerDrainFullQueue(benchmark::State& state) {
  Queue q;
  auto& producer = q.producer.producer();
  auto& consumer = q.consumer.consumer();
  std::uint64_t sum = 0, drained = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::uint64_t i = 0; producer.push(record(i)); ++i) {
    }
    producer.flush();
    state.ResumeTiming();
    while (consumer.pop_in_place_raw([&](const metrics::Metric& m) { sum += m.id.value; })) ++drained;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(drained));
}
BENCHMARK(BM_ConsumerDrainFullQueue);

// Reference for the consumer: one sequential read of every slot of the queue's memory.
void BM_ReferenceSequentialReadOfQueueSlots(benchmark::State& state) {
  Queue q;
  const auto* slots =
      mc_ring_buffer::slots_of(static_cast<mc_ring_buffer::SharedQueueData*>(q.consumer.memory().begin()));
  std::uint64_t sum = 0;
  for (auto _ : state) {
    for (std::uint64_t at = 0; at + 1 < kLength; ++at) sum += slots[at].id.value;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kLength - 1)));
}
BENCHMARK(BM_ReferenceSequentialReadOfQueueSlots);

}  // namespace

BENCHMARK_MAIN();
