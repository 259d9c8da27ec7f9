#pragma once
// The Prometheus exposition of prepared series (PreparedSeries, built by SeriesBook): the
// classic text format (version 0.0.4) or OpenMetrics 1.0 text, with one HELP and TYPE per
// family, every sample of a family together, and families in the order they first appear.
//
// Plain functions over values the caller owns; any thread. The caller guarantees that family
// names are unique per kind and that no two series of one block share a family and labels
// (SeriesBook resolves names that fold together before a series gets here).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <metrics/shared_name.h>

#include <metrics_server/aggregator/snapshot.h>

namespace velmard::aggregator::backends::prometheus {

enum class Format { Text, OpenMetrics };

// What the scraper's Accept header asks for: OpenMetrics when it accepts
// application/openmetrics-text (version 1.0.0 or 0.0.1, or none) at least as much as
// text/plain; the classic text otherwise, and when the header is absent or unreadable.
Format negotiate(std::string_view accept) noexcept;
std::string_view content_type(Format format) noexcept;

// How a family is exposed.
enum class FamilyType : std::uint8_t {
  Gauge,      // a gauge, or a counter's per-interval amount (which goes up and down)
  Counter,    // a running total: "_total" samples (and "_created" in OpenMetrics)
  Summary,    // a timer's quantiles, with "_sum" and "_count" unless `quantiles_only`
  Histogram,  // a timer's buckets, "_sum" and "_count"
};

// One family, shared by every series of it: its exposed name (the counter's stem, without
// "_total"), type and HELP text. Timer families in seconds carry "_seconds" in the name.
struct Family {
  std::string name;
  FamilyType type = FamilyType::Gauge;
  bool seconds = false;         // timers: values in seconds (else nanoseconds)
  bool quantiles_only = false;  // summaries beside a histogram of the same timer
  // The HELP text is "velmard " + kind + " " + the origin's name without tags + detail: the
  // metric that named the family (shared with the snapshots, not copied) and static texts.
  std::string_view kind;
  metrics::SharedName origin;
  std::string_view detail;
};

// The bounds of a timer's histogram, nanoseconds, strictly ascending (+Inf is implied).
using Bounds = std::shared_ptr<const std::vector<std::uint64_t>>;

// One series of one block: a family, its labels, its values.
struct PreparedSeries {
  std::shared_ptr<const Family> family;
  // The rendered label pairs without braces ("k=\"v\",k2=\"v2\""), maybe empty.
  std::shared_ptr<const std::string> labels;
  std::uint64_t value = 0;  // gauge, counter
  // Timers: count and sum (maybe running totals), and the interval's max, median and
  // quantiles when `fresh`.
  std::uint64_t count = 0;
  std::uint64_t sum = 0;
  std::uint64_t max = 0;
  std::uint64_t median = 0;
  std::vector<QuantileValue> quantiles{};
  bool fresh = true;
  // Histograms: the bounds and the count of each bucket alone (not cumulative), one per
  // bound; values above the last bound are count minus their sum.
  Bounds bounds{};
  std::shared_ptr<const std::vector<std::uint64_t>> bucket_counts{};
  // OpenMetrics "_created", seconds since the epoch; 0 for none.
  std::uint64_t created = 0;
  // The metric exposed (canonical, with its tags), which the keep file records; set in the
  // draining mode only, whose blocks may outlive the process (prometheus_keep.h).
  metrics::SharedName name{};
};

// The series of one snapshot (draining), or of the whole state (cumulative: no timestamp).
struct PreparedBlock {
  std::vector<PreparedSeries> series;
  std::optional<std::uint64_t> timestamp_s;
};

using Block = std::shared_ptr<const PreparedBlock>;

// The exposition of `blocks`, in order, each sample with its block's timestamp (if any).
std::string render(std::span<const Block> blocks, Format format);

// A valid exposition metric name: a numeric first character and every character outside
// [a-zA-Z0-9_:] become one "_" each; an empty name becomes "_".
std::string refactor_metric_name(std::string_view name);

// Shortest decimal that reads back to `value`, without exponent: 0.5, 0.999, 1.
std::string format_quantile(double value);

}  // namespace velmard::aggregator::backends::prometheus
