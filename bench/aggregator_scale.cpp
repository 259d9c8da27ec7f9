// How the aggregator's cost grows with the number of distinct names, and how long a tick
// stops the receive threads.
//
// For each size (1,000, 10,000, 100,000 and 1,000,000 distinct names):
// - CPU per record of counters and of timers as a receive thread takes them, on the binary
//   input (the collector's frames) and on the statsd text input: datagrams of the collector's
//   payload size, names in a random order, each datagram handed to the input's own handler,
//   which decodes it, looks its names up in the thread's names holder, holds the records back
//   and flushes them to the shared tables, as on a socket; several passes over all names;
// - the tick's time (aggregate) with that many counters, gauges and timers in the tables;
// - the longest pause of a thread that writes into the tables without pause (counters, all of
//   them new after every tick, gauges and timers) during a tick, next to its longest pause in
//   as long a time without a tick (the machine's own noise, preemption included): a tick that
//   stops ingest for no longer than a swap keeps the two alike at every size. Medians over
//   the ticks, so that one preemption does not decide the figure.
//
//   aggregator_scale [--sizes 1000,10000,100000,1000000] [--ticks 9]
//   aggregator_scale --profile-timers --sizes 1000   # timers alone, ten times as long
//   aggregator_scale --only text-counter --sizes 1000000   # one figure alone, ten times as long
//                                          (counter, timer, text-counter or text-timer; or tick)
//
// Figures are thread CPU time (records) and wall time (ticks, pauses), so the machine's other
// load shows in the pauses more than in the CPU figures.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <metrics/clock.h>
#include <metrics/collected_metric.h>
#include <metrics/datagram.h>

#include <metrics_server/aggregator/aggregator.h>
#include <metrics_server/aggregator/bounds.h>
#include <metrics_server/aggregator/statsd_input.h>
#include <metrics_server/aggregator/tick.h>
#include <metrics_server/aggregator/udp_input.h>
#include <metrics_server/aggregator/udp_receive_group.h>

namespace {

using velmard::aggregator::Aggregator;
using velmard::aggregator::Bounds;
using Clock = std::chrono::steady_clock;

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A 35-byte name, distinct per kind and index.
std::string name_of(const char* kind, std::size_t i) {
  std::string name = std::string("db.") + kind + "." + std::to_string(i) + ".";
  name.resize(35, 'x');
  return name;
}

std::shared_ptr<Aggregator> make_aggregator(std::size_t names) {
  Bounds bounds;
  bounds.max_names_per_kind = std::max<std::uint64_t>(bounds.max_names_per_kind, names);
  bounds.max_timer_names = std::max<std::uint64_t>(bounds.max_timer_names, names);
  return std::make_shared<Aggregator>(std::vector<std::uint16_t>{50, 90, 95, 99, 999}, std::chrono::seconds(300),
                                      metrics::system_clock(), bounds);
}

// The datagrams one pass over `names` makes, names in a random order: the collector's binary
// frames, or statsd text lines, packed up to the collector's default payload.
struct Datagrams {
  std::vector<std::byte> bytes;
  std::vector<std::size_t> ends;  // where each datagram ends in bytes
  std::size_t records = 0;
};

constexpr std::size_t kPayload = 1432;  // the collector's default UDP payload
constexpr std::size_t kBatch = 16;      // datagrams per receive call, as the receive threads take them

enum class Input { Binary, Text };

Datagrams datagrams_of(const std::vector<std::string>& names, bool timers, Input input) {
  std::vector<std::uint32_t> order(names.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937_64 random(7);
  std::shuffle(order.begin(), order.end(), random);
  Datagrams out;
  std::size_t begin = 0;
  std::uint64_t value = 1000;
  std::byte frame[256];
  for (std::uint32_t i : order) {
    std::size_t size = 0;
    value = value * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::uint64_t nanos = 1000 + (value >> 44);  // 1 us to about 1 ms
    if (input == Input::Binary) {
      const metrics::CollectedMetric metric{metrics::make_shared_name(names[i]),
                                            timers ? metrics::MetricKind::timing({nanos}) : metrics::MetricKind::counter(1)};
      size = metrics::datagram::encode_frame(metric, frame);
    } else {
      const std::string line = timers ? names[i] + ":" + std::to_string(nanos / 1000) + "." +
                                            std::to_string(nanos % 1000 / 100) + "|ms\n"
                                      : names[i] + ":1|c\n";
      size = line.size();
      std::memcpy(frame, line.data(), size);
    }
    if (out.bytes.size() - begin + size > kPayload) {
      out.ends.push_back(out.bytes.size());
      begin = out.bytes.size();
    }
    out.bytes.insert(out.bytes.end(), frame, frame + size);
    ++out.records;
  }
  out.ends.push_back(out.bytes.size());
  return out;
}

std::unique_ptr<velmard::aggregator::DatagramHandler> handler_for(Input input, const std::shared_ptr<Aggregator>& aggregator) {
  if (input == Input::Binary) return velmard::udp_input::make_frame_handler(aggregator);
  return std::make_unique<velmard::aggregator::StatsdHandler>(
      aggregator, std::make_shared<velmard::aggregator::StatsdBadLineLog>(aggregator));
}

// Nanoseconds of thread CPU per record as a receive thread takes them: datagrams of one pass
// over all names in a random order, each handed to the input's own handler (decode, names
// holder, held back and flushed to the tables), kBatch datagrams per receive call, passes
// repeated until at least `records` records went through.
double cpu_per_record(const std::vector<std::string>& names, bool timers, Input input, std::size_t records) {
  auto aggregator = make_aggregator(names.size());
  const Datagrams datagrams = datagrams_of(names, timers, input);
  const auto handler = handler_for(input, aggregator);
  const auto pass = [&] {
    std::size_t begin = 0;
    for (std::size_t d = 0; d < datagrams.ends.size(); ++d) {
      handler->on_datagram(std::span(datagrams.bytes).subspan(begin, datagrams.ends[d] - begin));
      begin = datagrams.ends[d];
      if (d % kBatch == kBatch - 1) handler->on_batch_end();
    }
    handler->on_batch_end();
  };
  pass();  // every name once: the tables and the holder hold them all
  handler->on_quiet();
  std::size_t passes = 0;
  const double before = thread_cpu_seconds();
  do {
    pass();
    ++passes;
  } while (passes * datagrams.records < records);
  handler->on_quiet();
  const double cpu = thread_cpu_seconds() - before;
  if (aggregator->metrics_received() != (passes + 1) * datagrams.records) {
    std::fprintf(stderr, "the aggregator received %llu records, not %zu\n",
                 static_cast<unsigned long long>(aggregator->metrics_received()), (passes + 1) * datagrams.records);
    std::exit(1);
  }
  return cpu * 1e9 / static_cast<double>(passes * datagrams.records);
}

struct TickFigures {
  double tick_ms = 0;           // median of the ticks
  double pause_us_tick = 0;     // the writer's longest pause in a tick, median of the ticks
  double pause_us_quiet = 0;    // the same over as long a time without a tick
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Fills the tables with `n` counters, gauges and timers each, then ticks `ticks` times while
// one thread writes without pause. Every tick empties the counters table, so the writer meets
// its counter names as new ones after each.
TickFigures tick_figures(std::size_t n, int ticks) {
  auto aggregator = make_aggregator(n);
  std::vector<metrics::SharedName> counters, gauges, timers;
  for (std::size_t i = 0; i < n; ++i) {
    counters.push_back(metrics::make_shared_name(name_of("counter", i)));
    gauges.push_back(metrics::make_shared_name(name_of("gauge", i)));
    timers.push_back(metrics::make_shared_name(name_of("timer", i)));
  }
  const auto fill = [&] {
    for (std::size_t i = 0; i < n; ++i) {
      aggregator->dispatch({counters[i], metrics::MetricKind::counter(1)});
      aggregator->dispatch({gauges[i], metrics::MetricKind::gauge(i)});
      aggregator->dispatch({timers[i], metrics::MetricKind::timing({1000 + i % 1000})});
    }
  };
  fill();
  (void)velmard::aggregator::aggregate(*aggregator, 0);  // every table has grown once

  // The writer's longest time between two finished writes, clipped to [start, end] (steady
  // clock nanoseconds): a write still waiting when the window closes counts up to its end.
  constexpr std::int64_t kNever = INT64_MAX;
  std::atomic<std::int64_t> start{kNever}, end{kNever}, longest_ns{0};
  std::atomic<std::uint64_t> writes{0};
  const auto now_ns = [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); };
  const auto measure = [&](auto&& during) {
    longest_ns.store(0);
    end.store(kNever);
    start.store(now_ns());
    during();
    end.store(now_ns());
    const std::uint64_t seen = writes.load();
    while (writes.load() < seen + 2) std::this_thread::yield();  // the write in flight is counted
    start.store(kNever);
    return static_cast<double>(longest_ns.load()) / 1000.0;
  };
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::mt19937_64 random(3);
    std::int64_t last = now_ns();
    std::uint64_t i = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const std::size_t k = static_cast<std::size_t>(random() % n);
      switch (i++ % 3) {
        case 0: aggregator->dispatch({counters[k], metrics::MetricKind::counter(1)}); break;
        case 1: aggregator->dispatch({gauges[k], metrics::MetricKind::gauge(k)}); break;
        default: aggregator->dispatch({timers[k], metrics::MetricKind::timing({1000 + k % 1000})}); break;
      }
      const std::int64_t now = now_ns();
      const std::int64_t from = std::max(last, start.load()), to = std::min(now, end.load());
      if (to > from && to - from > longest_ns.load()) longest_ns.store(to - from);
      last = now;
      writes.fetch_add(1);
    }
  });

  TickFigures figures;
  std::vector<double> tick_ms, tick_pause, quiet_pause;
  for (int t = 0; t < ticks; ++t) {
    fill();  // every name has something to report
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the writer's new names after the fill
    Clock::duration took{};
    tick_pause.push_back(measure([&] {
      const auto began = Clock::now();
      (void)velmard::aggregator::aggregate(*aggregator, static_cast<std::uint64_t>(t + 1));
      took = Clock::now() - began;
    }));
    tick_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    quiet_pause.push_back(measure([&] { std::this_thread::sleep_for(took); }));
  }
  stop.store(true);
  writer.join();
  figures.tick_ms = median(tick_ms);
  figures.pause_us_tick = median(tick_pause);
  figures.pause_us_quiet = median(quiet_pause);
  return figures;
}

std::vector<std::size_t> parse_sizes(const char* text) {
  std::vector<std::size_t> sizes;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    sizes.push_back(std::strtoull(p, &end, 10));
    p = *end == ',' ? end + 1 : end;
    if (end == p && *end != '\0') break;
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes{1000, 10000, 100000, 1000000};
  int ticks = 9;
  // The figure run alone, as an index into the four columns (profiling), or -1 for all.
  static const char* const kColumns[] = {"counter", "timer", "text-counter", "text-timer", "tick"};
  int only = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--profile-timers") == 0) only = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--sizes") == 0) sizes = parse_sizes(argv[++i]);
    if (i + 1 < argc && std::strcmp(argv[i], "--ticks") == 0) ticks = std::atoi(argv[++i]);
    if (i + 1 < argc && std::strcmp(argv[i], "--only") == 0) {
      ++i;
      for (int c = 0; c < 5; ++c) {
        if (std::strcmp(argv[i], kColumns[c]) == 0) only = c;
      }
    }
  }
  std::printf("%-9s %9s %9s %9s %9s %10s %12s %12s\n", "names", "counter", "timer", "text c", "text t", "tick ms",
              "pause tick", "pause quiet");
  std::printf("%-9s %9s %9s %9s %9s %10s %12s %12s\n", "", "ns/rec", "ns/rec", "ns/rec", "ns/rec", "", "us", "us");
  double first[4] = {0, 0, 0, 0};
  for (std::size_t n : sizes) {
    std::vector<std::string> counter_names, timer_names;
    for (std::size_t i = 0; i < n; ++i) {
      counter_names.push_back(name_of("counter", i));
      timer_names.push_back(name_of("timer", i));
    }
    const std::size_t records = std::max<std::size_t>(4'000'000, 4 * n);
    if (only == 4) {
      const TickFigures tick = tick_figures(n, ticks);
      std::printf("%-9zu tick %.2f ms, pause at tick %.0f us, without %.0f us\n", n, tick.tick_ms, tick.pause_us_tick,
                  tick.pause_us_quiet);
      continue;
    }
    if (only >= 0) {
      const bool timers = only % 2 == 1;
      std::printf("%-9zu %s %.1f ns/rec\n", n, kColumns[only],
                  cpu_per_record(timers ? timer_names : counter_names, timers, only < 2 ? Input::Binary : Input::Text,
                                 10 * records));
      continue;
    }
    const double cpu[4] = {cpu_per_record(counter_names, false, Input::Binary, records),
                           cpu_per_record(timer_names, true, Input::Binary, records),
                           cpu_per_record(counter_names, false, Input::Text, records),
                           cpu_per_record(timer_names, true, Input::Text, records)};
    if (first[0] == 0) std::copy(cpu, cpu + 4, first);
    const TickFigures tick = tick_figures(n, ticks);
    std::printf("%-9zu %9.1f %9.1f %9.1f %9.1f %10.2f %12.0f %12.0f\n", n, cpu[0], cpu[1], cpu[2], cpu[3], tick.tick_ms,
                tick.pause_us_tick, tick.pause_us_quiet);
    std::printf("  ratio to the first size: counter %.2f, timer %.2f, text counter %.2f, text timer %.2f; "
                "pause at tick / without %.2f\n",
                cpu[0] / first[0], cpu[1] / first[1], cpu[2] / first[2], cpu[3] / first[3],
                tick.pause_us_quiet > 0 ? tick.pause_us_tick / tick.pause_us_quiet : 0.0);
    std::fflush(stdout);
  }
  return 0;
}
