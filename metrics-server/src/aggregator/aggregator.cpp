#include "aggregator.h"

#include <string>
#include <utility>

namespace velmard::aggregator {

std::vector<double> percentiles_to_quantiles(const std::vector<std::uint16_t>& percentiles) {
  std::vector<double> quantiles;
  quantiles.reserve(percentiles.size());
  for (std::uint16_t p : percentiles) {
    quantiles.push_back(p <= 100 ? static_cast<double>(p) / 100.0 : static_cast<double>(p) / 1000.0);
  }
  return quantiles;
}

metrics::Result<void, metrics::Error> check_percentiles(const std::vector<std::uint16_t>& percentiles) {
  for (std::uint16_t p : percentiles) {
    if (p > 1000) {
      return metrics::Err(metrics::Error("Percentile " + std::to_string(p) +
                                         " is out of range: percentiles must be at most 1000"));
    }
  }
  return {};
}

Aggregator::Aggregator(std::vector<std::uint16_t> percentiles, Nanos gauge_lifetime,
                       metrics::ClockPtr clock, Bounds bounds)
    : dataset_(dataset::HdrHistogram(kLowestDiscernible, kHighestTrackable, kSignificantDigits, true), std::move(clock),
               static_cast<std::size_t>(bounds.max_names_per_kind), bounds.idle_intervals),
      quantiles_(percentiles_to_quantiles(percentiles)),
      gauge_lifetime_(gauge_lifetime),
      bounds_(bounds) {}

std::shared_ptr<Aggregator> Aggregator::from_config(const Config& config) {
  return std::make_shared<Aggregator>(config.percentiles_list, config.gauge_lifetime, metrics::system_clock(),
                                      Bounds::from(config));
}

std::shared_ptr<Aggregator> Aggregator::with_gauge_lifetime(std::vector<std::uint16_t> percentiles,
                                                            Nanos gauge_lifetime, metrics::ClockPtr clock) {
  return std::make_shared<Aggregator>(std::move(percentiles), gauge_lifetime, std::move(clock));
}

void Aggregator::dispatch(const metrics::CollectedMetric& metric) noexcept {
  metrics_received_.add(1);
  if (metric.name->size() > bounds_.max_name_length) {
    bound_counters_.long_name();
    return;
  }
  std::uint64_t payload = metric.kind.payload;
  bool kept = true;
  switch (metric.kind.tag) {
    case metrics::MetricKind::Counter: kept = dataset_.counter_add(metric.name, payload); break;
    case metrics::MetricKind::Gauge: kept = dataset_.gauge_update(metric.name, payload); break;
    case metrics::MetricKind::GaugeAdd: kept = dataset_.gauge_add(metric.name, payload); break;
    case metrics::MetricKind::GaugeSub: kept = dataset_.gauge_sub(metric.name, payload); break;
    case metrics::MetricKind::Timing:
      if (payload > bounds_.max_timer_value) {
        payload = bounds_.max_timer_value;
        bound_counters_.clamped_timer();
      }
      kept = dataset_.timer_record(metric.name, payload);
      break;
    default: break;  // no valid producer sends other tags; they are counted and ignored
  }
  if (!kept) bound_counters_.new_name();
}

}  // namespace velmard::aggregator
