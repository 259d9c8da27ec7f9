/*
 * Warns about a metric id that has no name: the outer function forwards the id to the receiver
 * namespace, which logs its number.
 */
#include "process_item.h"

#include <metrics/log.h>

namespace metrics_collector::ipc::receiver {

void log_unknown_metric_id(metrics::MetricId id) noexcept {
  SPDLOG_WARN("No name found for metric id {}", id.value);
}

}  // namespace metrics_collector::ipc::receiver

namespace metrics_collector::ipc {

void warn_unknown_metric_id(metrics::MetricId id) noexcept { receiver::log_unknown_metric_id(id); }

}  // namespace metrics_collector::ipc
