/*
 * Keeps the worker template's logging and fatal exit out of line; trace_enabled() is asked first,
 * so a metric is formatted only when trace is on.
 */
#include "worker.h"

#include <metrics/fatal.h>

namespace velmard::collector::worker {

bool trace_enabled() noexcept { return spdlog::default_logger_raw()->should_log(spdlog::level::trace); }

void trace_collected(const metrics::CollectedMetric& metric) {
  SPDLOG_TRACE("Collected metric: name = {}, kind = {}", *metric.name, metric.kind.to_string());
}

void fail_to_spawn(const metrics::Error& error) {
  metrics::fatal("Can't spawn the collector worker thread: " + error.chain());
}

}  // namespace velmard::collector::worker
