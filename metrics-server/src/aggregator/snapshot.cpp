/*
 * Renders a snapshot as text: a header line, then one indented line per metric, whose value is
 * written by the KindText overload that std::visit picks.
 */
#include "snapshot.h"

#include <fmt/format.h>

namespace velmard::aggregator {
namespace {

struct KindText {
  std::string& out;
  void operator()(const CounterValue& c) const { fmt::format_to(std::back_inserter(out), "counter {}", c.value); }
  void operator()(const GaugeValue& g) const { fmt::format_to(std::back_inserter(out), "gauge {}", g.value); }
  void operator()(const TimingValue& t) const {
    fmt::format_to(std::back_inserter(out),
                   "timer count={} sum={}ns min={}ns max={}ns mean={}ns std={}ns median={}ns", t.count,
                   t.sum, t.min, t.max, t.mean, t.std, t.median);
    // A quantile of 0.99 adds a part starting with q0.99=, while a timer without quantiles ends at
    // its median.
    for (const auto& q : t.quantiles) fmt::format_to(std::back_inserter(out), " q{}={}ns", q.quantile, q.value);
  }
};

}  // namespace

std::string debug_text(const AggregatedTimestamp& snapshot) {
  std::string out = fmt::format("timestamp {} with {} metrics", snapshot.timestamp, snapshot.data.size());
  for (const auto& metric : snapshot.data) {
    out += "\n  ";
    // The name pointer may be null, so it is tested before being dereferenced.
    out += metric.metric_name ? *metric.metric_name : std::string("<unnamed>");
    out += ": ";
    std::visit(KindText{out}, metric.kind);
  }
  return out;
}

}  // namespace velmard::aggregator
