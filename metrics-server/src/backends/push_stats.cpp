/*
 * Keeps one shared set of counters per backend kind in a process-wide registry and drains all sets
 * into a snapshot's metrics. The mutex guards the list of kinds; the counters are atomics, so a
 * backend adds to its set without the lock.
 */
#include "push_stats.h"

#include <string>
#include <utility>

#include <metrics/mutex.h>

namespace velmard::aggregator::backends::push {
namespace {

struct Registered {
  std::string kind;
  std::shared_ptr<PushCounters> counters;
  metrics::SharedName requests, retries, samples_sent, dropped;
};

struct Registry {
  metrics::Mutex mutex;
  std::vector<Registered> kinds GUARDED_BY(mutex);
};

Registry& registry() {
  static Registry* instance = new Registry;  // outlives every backend thread
  return *instance;
}

metrics::SharedName counter_name(std::string_view kind, std::string_view counter) {
  std::string name = "_velmard.";
  name.append(kind);
  name += '.';
  name.append(counter);
  return metrics::make_shared_name(name);
}

}  // namespace

std::shared_ptr<PushCounters> push_counters(std::string_view kind) {
  Registry& r = registry();
  metrics::MutexLock lock(r.mutex);
  // Search and insertion share one lock, so two threads asking for the same new kind get the same
  // set.
  for (const auto& entry : r.kinds) {
    if (entry.kind == kind) return entry.counters;
  }
  r.kinds.push_back({std::string(kind), std::make_shared<PushCounters>(), counter_name(kind, "requests"),
                     counter_name(kind, "retries"), counter_name(kind, "samples_sent"),
                     counter_name(kind, "dropped")});
  // The caller gets its own pointer: a later push_back may move the entries, but not the
  // PushCounters they point to.
  return r.kinds.back().counters;
}

void append_push_counters(std::vector<AggregatedMetric>& data) {
  Registry& r = registry();
  metrics::MutexLock lock(r.mutex);
  for (const auto& entry : r.kinds) {
    auto take = [](std::atomic<std::uint64_t>& counter) {
      // The exchange reads and zeroes in one step, so an amount added meanwhile lands in this
      // snapshot or the next, not in both or neither. Zero amounts are appended too.
      return CounterValue{counter.exchange(0, std::memory_order_relaxed)};
    };
    data.push_back({entry.requests, take(entry.counters->requests)});
    data.push_back({entry.retries, take(entry.counters->retries)});
    data.push_back({entry.samples_sent, take(entry.counters->samples_sent)});
    data.push_back({entry.dropped, take(entry.counters->dropped)});
  }
}

}  // namespace velmard::aggregator::backends::push
