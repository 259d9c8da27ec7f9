#pragma once
// The two role tasks as `run` sees them. main wires in the real collector_task and
// aggregator_task; tests of the role table, readiness and joins pass doubles.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <metrics/error.h>
#include <metrics/result.h>
#include <metrics/thread.h>

#include <metrics_server/daemon/config.h>

namespace velmard {

namespace aggregator {
class Aggregator;
}

// The process-wide termination flag: set only by the SIGTERM/SIGINT handlers, polled by every
// long-running thread.
using TerminationFlag = std::shared_ptr<std::atomic<bool>>;

// What collector_task leaves running: its worker thread and, in debug mode, the cache saver.
struct CollectorThreads {
  metrics::JoinHandle worker;
  std::optional<metrics::JoinHandle> cache_saver;
};

struct RoleTasks {
  // collector_task(section, in-process aggregator or null, flag)
  using Collector = std::function<metrics::Result<CollectorThreads, metrics::Error>(
      collector::Config, std::shared_ptr<aggregator::Aggregator>, TerminationFlag)>;
  // aggregator_task(shared aggregator, section, flag) -> the aggregation thread
  using AggregatorTask = std::function<metrics::Result<metrics::JoinHandle, metrics::Error>(
      std::shared_ptr<aggregator::Aggregator>, aggregator::Config, TerminationFlag)>;
  // Builds the shared Aggregator from percentiles_list and gauge_lifetime.
  using MakeAggregator = std::function<std::shared_ptr<aggregator::Aggregator>(const aggregator::Config&)>;

  Collector collector;
  AggregatorTask aggregator;
  MakeAggregator make_aggregator;
};

}  // namespace velmard
