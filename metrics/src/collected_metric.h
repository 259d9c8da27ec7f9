#pragma once
// CollectedMetric: a metric whose name has been resolved; what sinks and the aggregator take.
// Copying it copies the name reference, never the text.

#include <metrics/metric.h>
#include <metrics/shared_name.h>

namespace metrics {

struct CollectedMetric {
  SharedName name;
  MetricKind kind;

  friend bool operator==(const CollectedMetric& a, const CollectedMetric& b) {
    return *a.name == *b.name && a.kind == b.kind;
  }
};

}  // namespace metrics
