#include "process_item.h"

#include <metrics/log.h>

namespace metrics_collector::ipc::receiver {

void log_unknown_metric_id(metrics::MetricId id) noexcept {
  SPDLOG_WARN("No name found for metric id {}", id.value);
}

void log_invalid_metric_kind(metrics::MetricId id, std::uint64_t tag) noexcept {
  SPDLOG_WARN("Invalid metric kind tag {} in a record for metric id {}", tag, id.value);
}

}  // namespace metrics_collector::ipc::receiver

namespace metrics_collector::ipc {

void warn_unknown_metric_id(metrics::MetricId id) noexcept { receiver::log_unknown_metric_id(id); }

void warn_invalid_metric_kind(metrics::MetricId id, std::uint64_t tag) noexcept {
  receiver::log_invalid_metric_kind(id, tag);
}

}  // namespace metrics_collector::ipc
