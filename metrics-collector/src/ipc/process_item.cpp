#include "process_item.h"

#include <metrics/log.h>
#include <metrics/rate_limited_log.h>

namespace metrics_collector::ipc::receiver {

// Both can come with every record of a queue: limited, each kind on its own.
void log_unknown_metric_id(metrics::MetricId id) noexcept {
  static metrics::RateLimitedLog unknown_id;
  METRICS_LOG_LIMITED(unknown_id, spdlog::level::warn, "No name found for metric id {}", id.value);
}

void log_invalid_metric_kind(metrics::MetricId id, std::uint64_t tag) noexcept {
  static metrics::RateLimitedLog invalid_kind;
  METRICS_LOG_LIMITED(invalid_kind, spdlog::level::warn, "Invalid metric kind tag {} in a record for metric id {}",
                      tag, id.value);
}

}  // namespace metrics_collector::ipc::receiver

namespace metrics_collector::ipc {

void warn_unknown_metric_id(metrics::MetricId id) noexcept { receiver::log_unknown_metric_id(id); }

void warn_invalid_metric_kind(metrics::MetricId id, std::uint64_t tag) noexcept {
  receiver::log_invalid_metric_kind(id, tag);
}

}  // namespace metrics_collector::ipc
