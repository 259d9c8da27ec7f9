/*
 * Keeps undelivered snapshots in a queue with a running byte total. A push adds at the back and
 * then pops from the front while the total is over the bound; abandon empties the queue at the
 * end. Both add what was lost to the shared statistics.
 */
#include "backlog.h"

#include <utility>

#include <metrics/log.h>

namespace velmard::aggregator::processing {

void Backlog::push(AggregatedTimestamp snapshot) {
  const std::uint64_t bytes = estimated_bytes(snapshot);
  kept_.push_back({std::move(snapshot), bytes});
  bytes_ += bytes;
  std::uint64_t dropped = 0;
  // With a bound of 100, 60 bytes kept and 70 pushed, the total of 130 drops the first and leaves
  // 70.
  while (kept_.size() > 1 && bytes_ > max_bytes_) {
    pop();
    ++dropped;
  }
  if (dropped == 0) return;
  stats_.backlog_dropped.fetch_add(dropped, std::memory_order_relaxed);
  METRICS_LOG_LIMITED(stats_.backlog_log, spdlog::level::warn,
                      "Backend {} dropped its {} oldest undelivered snapshot(s): what it keeps while its peer is down "
                      "is full ({} snapshots, {} bytes of backlog_bytes {}). Raise backlog_bytes to bridge longer "
                      "outages",
                      name_, dropped, kept_.size(), bytes_, max_bytes_);
}

void Backlog::pop() {
  bytes_ -= kept_.front().bytes;
  kept_.pop_front();
  // The progress belongs to the snapshot just removed; kept, it would make the next one skip
  // metrics.
  front_delivered_ = 0;
}

void Backlog::abandon() {
  if (kept_.empty()) return;
  stats_.backlog_dropped.fetch_add(kept_.size(), std::memory_order_relaxed);
  SPDLOG_WARN("Backend {} stops with {} undelivered snapshot(s) (timestamps {} to {}): its peer did not take them "
              "in time",
              name_, kept_.size(), kept_.front().snapshot.timestamp, kept_.back().snapshot.timestamp);
  kept_.clear();
  bytes_ = 0;
  front_delivered_ = 0;
}

}  // namespace velmard::aggregator::processing
