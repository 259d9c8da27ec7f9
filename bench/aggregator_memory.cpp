// Resident memory of the aggregator under the worst input its bounds let through: names of
// the longest allowed length, as many distinct names per kind as it holds, timer values far
// above the timer bound. Dispatches into a real Aggregator (names interned as the UDP input
// interns them), builds one snapshot as a tick does, and reads the process's resident set
// from /proc/self/statm before and after each kind. Then lets the entries go idle and ticks
// until they are evicted, to show how much of the memory comes back.
//
// Kinds are measured with `--names` entries each (default 20,000 counters and gauges, 2,000
// timers: a full 1,000,000 timers does not fit this machine) and the per-entry cost is
// extrapolated to the configured bound. Every figure is also given as a ratio to a
// reference from the same run: the bytes of name text per entry, and for timers the bytes
// of a histogram that holds the bound alone.
//
//   aggregator_memory [--names N] [--timers N] [--name-length L] [--only counter|gauge|timer]
//
// With --only, one kind alone, and the resident growth over the start once a tick has
// passed and its snapshot is gone, per name: what a daemon holds per name between ticks.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <metrics/clock.h>
#include <metrics/names_holder.h>

#include <metrics_server/aggregator/tick.h>
#include <metrics_server/aggregator/bounds.h>
#include <metrics_server/aggregator/aggregator.h>

namespace {

using velmard::aggregator::Aggregator;
using velmard::aggregator::Bounds;


double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void trim() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// A distinct name of exactly `length` bytes.
std::string name_of(const char* kind, std::size_t i, std::size_t length) {
  std::string name = std::string(kind) + "." + std::to_string(i) + ".";
  name.resize(length, 'x');
  return name;
}

struct Kind {
  const char* label;
  metrics::MetricKind metric;
  std::size_t count;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t names = 20000;
  std::size_t timers = 2000;
  Bounds bounds;  // the defaults
  const char* only = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--names") == 0) names = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--timers") == 0) timers = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--name-length") == 0) bounds.max_name_length = std::strtoull(argv[i + 1], nullptr, 10);
  }
  const std::size_t length = bounds.max_name_length;
  // Gauge ages come from a clock the bench moves: past the lifetime once the flood is over.
  auto clock = std::make_shared<metrics::ManualClock>(metrics::Clock::WallTime{}, metrics::system_clock()->monotonic_now());
  auto aggregator = std::make_shared<Aggregator>(std::vector<std::uint16_t>{50, 90, 95, 99, 999},
                                                 std::chrono::seconds(300), clock, bounds);
  metrics::MetricNamesHolder holder;

  // One histogram that holds only the bound: what every clamped timer must cost at most.
  auto reference = velmard::aggregator::dataset::HdrHistogram::with_parameters_of(
      aggregator->dataset().reference_histogram());
  reference.record(bounds.max_timer_value);
  const double histogram_kib = static_cast<double>(reference.slot_count() * sizeof(std::uint64_t)) / 1024.0;

  const double start = rss_mib();
  std::printf("bounds: max_name_length %llu, max_names_per_kind %llu, max_timer_value %llu ns, idle_intervals %u\n",
              static_cast<unsigned long long>(bounds.max_name_length),
              static_cast<unsigned long long>(bounds.max_names_per_kind),
              static_cast<unsigned long long>(bounds.max_timer_value), bounds.idle_intervals);
  std::printf("start: %.1f MiB resident\n", start);

  const Kind kinds[] = {
      {"counter", metrics::MetricKind::counter(1), names},
      {"gauge", metrics::MetricKind::gauge(1), names},
      {"timer", metrics::MetricKind::timing({std::numeric_limits<std::uint64_t>::max()}), timers},
  };
  double per_entry_kib[3] = {};
  double before = rss_mib();
  std::size_t measured = 0;
  for (int k = 0; k < 3; ++k) {
    const Kind& kind = kinds[k];
    if (only != nullptr && std::strcmp(only, kind.label) != 0) continue;
    measured += kind.count;
    for (std::size_t i = 0; i < kind.count; ++i) {
      metrics::CollectedMetric metric{holder.intern(name_of(kind.label, i, length)), kind.metric};
      aggregator->dispatch(metric);
      if (kind.metric.tag == metrics::MetricKind::Timing) {
        metric.kind = metrics::MetricKind::timing({1});  // the lowest value too: the widest range
        aggregator->dispatch(metric);
      }
    }
    // The counters table is emptied by every tick: measure it with its names in the table.
    const double after = rss_mib();
    per_entry_kib[k] = (after - before) * 1024.0 / static_cast<double>(kind.count);
    std::printf("%-7s x %7zu: +%8.1f MiB, %7.2f KiB each = %5.2f x its %zu-byte name", kind.label, kind.count,
                after - before, per_entry_kib[k], per_entry_kib[k] * 1024.0 / static_cast<double>(length), length);
    if (kind.metric.tag == metrics::MetricKind::Timing) {
      std::printf(", %4.2f x the %.1f KiB histogram of the bound", per_entry_kib[k] / histogram_kib, histogram_kib);
    }
    std::printf("\n");
    before = after;
  }

  // One tick with everything in the tables: the snapshot lives beside them until delivered.
  const double tables = rss_mib();
  std::size_t reported = 0;
  {
    const auto snapshot = velmard::aggregator::aggregate(*aggregator, 0);
    reported = snapshot.data.size();
    std::printf("tick: snapshot of %zu metrics, peak +%.1f MiB over the tables\n", reported, rss_mib() - tables);
  }
  // What stays once the snapshot is gone, as a daemon holds it between ticks: the names, the
  // entries that outlive a tick and the room the tables keep.
  (void)velmard::aggregator::aggregate(*aggregator, 1);
  trim();
  const double after_tick = rss_mib();
  std::printf("after the tick: +%.1f MiB over the start, %.0f bytes per name (%zu names of %zu bytes)\n",
              after_tick - start, (after_tick - start) * 1048576.0 / static_cast<double>(measured ? measured : 1),
              measured, length);
  if (only != nullptr) return 0;

  const double fixed = start;
  const double bound = static_cast<double>(bounds.max_names_per_kind);
  // A timer whose values fill every slot up to the bound holds the whole histogram: the
  // ceiling counts every timer at that size, whatever the input above made of them.
  const double timer_bound = static_cast<double>(std::min(bounds.max_names_per_kind, bounds.max_timer_names));
  const double timer_kib = std::max(per_entry_kib[2], histogram_kib);
  const double ceiling_mib = fixed + (bound * (per_entry_kib[0] + per_entry_kib[1]) + timer_bound * timer_kib) / 1024.0;
  const double snapshot_kib = (rss_mib() - tables) * 1024.0 / static_cast<double>(reported ? reported : 1);
  std::printf("ceiling at the bounds (%.0f names per kind, %.0f timers at %.1f KiB each): %.1f GiB (counters %.1f, "
              "gauges %.1f, timers %.1f GiB) plus snapshots in flight\n",
              bound, timer_bound, timer_kib, ceiling_mib / 1024.0, bound * per_entry_kib[0] / 1048576.0,
              bound * per_entry_kib[1] / 1048576.0, timer_bound * timer_kib / 1048576.0);
  (void)snapshot_kib;

  // Everything goes idle: gauges outlive their lifetime, timers the idle intervals, the
  // counters' room the same intervals. Then the holder lets go of the names, as the UDP
  // input does after an eviction.
  clock->advance(std::chrono::seconds(301));
  for (std::uint32_t t = 0; t <= bounds.idle_intervals; ++t) (void)velmard::aggregator::aggregate(*aggregator, t);
  holder.sweep();
  trim();
  const double idle = rss_mib();
  std::printf("after eviction: %.1f MiB resident, %.0f %% of the growth given back\n", idle,
              100.0 * (tables - idle) / (tables - start));
  return 0;
}
