#pragma once
// process_item: resolves one record taken from a client queue into a named metric and offers
// it to the collector's channel without waiting. Called by every queue-processing thread for
// every record, on its own lane of the channel.
//
// A record whose id has no name yet is left where it lies until it is settled (every Meta its
// client sent before it has been handled; see ipc_spsc/processor.h): it may have overtaken
// its Meta. DISCARDED_METRICS counts the records dropped because the channel was full,
// because their id still had no name once settled or because their kind tag is invalid; the
// collector's worker takes and zeroes it when it reports.
//
// Hot path: process_item (one lock-free registry probe, one lane store; no allocation, no
// string copy, no reference count, no shared line written).

#include <atomic>
#include <cstdint>

#include <metrics/metric.h>
#include <metrics_collector/ipc/channel.h>
#include <metrics_collector/metrics_map.h>

namespace metrics_collector::ipc {

inline std::atomic<std::uint64_t> DISCARDED_METRICS{0};

// Looks item.id up in `map` and returns whether the record was taken. Known: offers
// (name, kind) on `sender`; a full channel drops it and adds 1 to `discarded`, a closed one
// drops it silently. Unknown and not `settled`: leaves it (false), nothing counted. Unknown
// and `settled`: drops it, adds 1 to `discarded`, and with `debug_mode` logs "No name found
// for metric id {id}" at warning level. A record whose kind tag no valid producer writes (5
// and above) is dropped as well, counted in `discarded` and warned about only with
// `debug_mode`: the aggregator would refuse it anyway.
inline bool process_item(const SharedMetricsMap& map, const metrics::Metric& item, const LaneSender& sender,
                         std::atomic<std::uint64_t>& discarded, bool debug_mode, bool settled) noexcept;

// The warnings for an unknown id and for an invalid kind (out of line: the cold path).
void warn_unknown_metric_id(metrics::MetricId id) noexcept;
void warn_invalid_metric_kind(metrics::MetricId id, std::uint64_t tag) noexcept;

inline bool process_item(const SharedMetricsMap& map, const metrics::Metric& item, const LaneSender& sender,
                         std::atomic<std::uint64_t>& discarded, bool debug_mode, bool settled) noexcept {
  const NameRef name = map.lookup(item.id);
  if (!name) [[unlikely]] {
    if (!settled) return false;
    discarded.fetch_add(1, std::memory_order_relaxed);
    if (debug_mode) warn_unknown_metric_id(item.id);
    return true;
  }
  const metrics::MetricKind kind = item.kind;  // checked and sent as one copy
  if (!kind.is_valid()) [[unlikely]] {
    discarded.fetch_add(1, std::memory_order_relaxed);
    if (debug_mode) warn_invalid_metric_kind(item.id, kind.tag);
    return true;
  }
  if (sender.offer(name, kind) == metrics::PushResult::Full) discarded.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace metrics_collector::ipc
