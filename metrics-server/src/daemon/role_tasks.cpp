/*
 * Fills the slots of RoleTasks with the real collector and aggregator entry points, converting
 * each task's own error type to metrics::Error so that run can treat both roles alike.
 */
#include "role_tasks.h"

#include <metrics_server/aggregator/aggregator.h>
#include <metrics_server/aggregator/aggregation_task.h>
#include <metrics_server/collector/collector_task.h>

namespace velmard {
namespace {

RoleTasks::Collector collector_task_entry() {
  return [](collector::Config section, std::shared_ptr<aggregator::Aggregator> shared,
            TerminationFlag flag) -> metrics::Result<CollectorThreads, metrics::Error> {
    auto started = collector::collector_task(std::move(section), std::move(shared), std::move(flag));
    if (!started) return metrics::Err(started.error().to_error());
    // Moves the thread handles out of the local Result, so that the caller becomes the one to join
    // them.
    return std::move(*started);
  };
}

RoleTasks::AggregatorTask aggregator_task_entry() {
  return [](std::shared_ptr<aggregator::Aggregator> shared, aggregator::Config section,
            TerminationFlag flag) -> metrics::Result<metrics::JoinHandle, metrics::Error> {
    auto started = aggregator::aggregator_task(std::move(shared), std::move(section), std::move(flag));
    if (!started) return metrics::Err(started.error().to_error());
    return std::move(*started);
  };
}

RoleTasks::MakeAggregator make_aggregator_entry() {
  // Only borrows the section, which lets run move it into the aggregation task afterwards.
  return [](const aggregator::Config& section) {
    return aggregator::Aggregator::from_config(section);
  };
}

}  // namespace

RoleTasks real_role_tasks() {
  // The initializers follow the declaration order of RoleTasks' fields: collector, aggregator,
  // make_aggregator.
  return RoleTasks{collector_task_entry(), aggregator_task_entry(), make_aggregator_entry()};
}

}  // namespace velmard
