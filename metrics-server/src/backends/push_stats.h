#pragma once
// The push backends' own counters (requests, retries, samples sent, samples dropped), one set
// per backend kind, carried by every snapshot as "_velmard.<kind>.<counter>".
//
// A backend thread takes its kind's set once (push_counters) and adds to it with relaxed
// atomics; the aggregation thread reads and zeroes them once per interval
// (append_push_counters), so each snapshot carries the amounts of its own interval. Two
// backends of the same kind share one set.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <metrics_server/aggregator/snapshot.h>

namespace velmard::aggregator::backends::push {

struct PushCounters {
  std::atomic<std::uint64_t> requests{0};      // HTTP requests sent, retries included
  std::atomic<std::uint64_t> retries{0};       // of them, repeated requests
  std::atomic<std::uint64_t> samples_sent{0};  // series samples the receiver took
  std::atomic<std::uint64_t> dropped{0};       // samples lost: queue overflow, rejected, unencodable

  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t n) noexcept {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
};

// The set of `kind` ("prometheus_remote_write", "otlp"), created on first use and kept for
// the process's lifetime.
std::shared_ptr<PushCounters> push_counters(std::string_view kind);

// Appends one counter per registered kind and counter with the amount since the last call.
void append_push_counters(std::vector<AggregatedMetric>& data);

}  // namespace velmard::aggregator::backends::push
