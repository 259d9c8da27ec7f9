/*
 * Copies the configured limits into a Bounds value, forcing two of them into range, and logs what
 * those limits dropped or clamped. The warning function only formats counts handed to it, so its
 * caller must take them from the counters first.
 */
#include "bounds.h"

#include <algorithm>
#include <limits>

#include <metrics/log.h>

namespace velmard::aggregator {

Bounds Bounds::from(const Config& config) noexcept {
  Bounds bounds;
  bounds.max_name_length = config.max_name_length;
  bounds.max_names_per_kind = config.max_names_per_kind;
  bounds.max_timer_names = config.max_timer_names;
  bounds.max_set_members = config.max_set_members;
  // A negative duration becomes 0 here; converted directly to unsigned it would turn into a huge
  // limit.
  bounds.max_timer_value = static_cast<std::uint64_t>(std::max<Nanos::rep>(config.max_timer_value.count(), 0));
  // Clamped to 1 through 4294967295 before narrowing: 0 becomes 1, and 5000000000 becomes
  // 4294967295 instead of wrapping to 705032704.
  bounds.idle_intervals = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(config.idle_intervals, 1), std::numeric_limits<std::uint32_t>::max()));
  bounds.tags = config.tag_limits();
  return bounds;
}

void warn_bound_counts(const BoundCounts& counts, const Bounds& bounds) {
  if (counts.long_names != 0) {
    SPDLOG_WARN("Dropped {} metric(s) whose name is longer than {} bytes (max_name_length)", counts.long_names,
                bounds.max_name_length);
  }
  if (counts.new_names != 0) {
    // Timers obey both name limits, so the smaller is printed: with 1000000 and 10000 the message
    // says 10000.
    SPDLOG_WARN("Dropped {} metric(s) of new names: their kind already holds {} names (max_names_per_kind; "
                "timers {}, max_timer_names)",
                counts.new_names, bounds.max_names_per_kind, std::min(bounds.max_names_per_kind, bounds.max_timer_names));
  }
  if (counts.clamped_timers != 0) {
    SPDLOG_WARN("Recorded {} timer value(s) above {} ns as {} ns (max_timer_value)", counts.clamped_timers,
                bounds.max_timer_value, bounds.max_timer_value);
  }
  if (counts.tags != 0) {
    SPDLOG_WARN("Dropped {} metric(s) for their tags: more than {} tags (max_tags_per_metric), a key over {} or a "
                "value over {} bytes (max_tag_key_length, max_tag_value_length), or a tag that cannot be carried",
                counts.tags, bounds.tags.max_tags, bounds.tags.max_key_length, bounds.tags.max_value_length);
  }
}

}  // namespace velmard::aggregator
