#include "dataset.h"

#include <string>

namespace velmard::aggregator {
namespace dataset {

DataSet::DataSet(HdrHistogram reference, MonotonicClock clock)
    : reference_histogram_(std::move(reference)), clock_(clock) {}

void DataSet::counter_add(const metrics::SharedName& name, std::uint64_t amount) {
  counters_.upsert(name, [amount](Counter& counter) { counter.add(amount); });
}

void DataSet::gauge_update(const metrics::SharedName& name, std::uint64_t value) {
  const MonotonicInstant now = clock_();
  gauges_.upsert(name, [value, now](Gauge& gauge) { gauge.set(value, now); }, now);
}

void DataSet::gauge_add(const metrics::SharedName& name, std::uint64_t amount) {
  const MonotonicInstant now = clock_();
  gauges_.upsert(name, [amount, now](Gauge& gauge) { gauge.add(amount, now); }, now);
}

void DataSet::gauge_sub(const metrics::SharedName& name, std::uint64_t amount) {
  const MonotonicInstant now = clock_();
  gauges_.upsert(name, [amount, now](Gauge& gauge) { gauge.sub(amount, now); }, now);
}

void DataSet::timer_record(const metrics::SharedName& name, std::uint64_t nanos) {
  timers_.upsert(name, [nanos](Timer& timer) { timer.record(nanos); }, reference_histogram_);
}

namespace {
template <class Map, class Fn>
auto find_then(const Map& map, std::string_view name, Fn&& fn) -> std::optional<decltype(fn(map.begin()->second->entry))> {
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return fn(it->second->entry);
}

template <class Map>
metrics::SharedName key_of(const Map& map, std::string_view name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->first;
}
}  // namespace

std::optional<std::uint64_t> DataSet::counter_value(std::string_view name) const {
  return counters_.with_shared(
      [&](const auto& map) { return find_then(map, name, [](const Counter& c) { return c.value(); }); });
}

std::optional<std::uint64_t> DataSet::gauge_value(std::string_view name) const {
  return gauges_.with_shared(
      [&](const auto& map) { return find_then(map, name, [](const Gauge& g) { return g.value(); }); });
}

std::optional<std::uint64_t> DataSet::gauge_last_update(std::string_view name) const {
  return gauges_.with_shared([&](const auto& map) {
    return find_then(map, name, [](const Gauge& g) { return g.last_update.load(); });
  });
}

std::optional<HdrHistogram> DataSet::timer_histogram(std::string_view name) const {
  return timers_.with_shared(
      [&](const auto& map) { return find_then(map, name, [](const Timer& t) { return t.histogram(); }); });
}

metrics::SharedName DataSet::counter_key(std::string_view name) const {
  return counters_.with_shared([&](const auto& map) { return key_of(map, name); });
}
metrics::SharedName DataSet::gauge_key(std::string_view name) const {
  return gauges_.with_shared([&](const auto& map) { return key_of(map, name); });
}
metrics::SharedName DataSet::timer_key(std::string_view name) const {
  return timers_.with_shared([&](const auto& map) { return key_of(map, name); });
}

}  // namespace dataset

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
                       dataset::MonotonicClock clock)
    : dataset_(dataset::HdrHistogram(kLowestDiscernible, kHighestTrackable, kSignificantDigits, true), clock),
      quantiles_(percentiles_to_quantiles(percentiles)),
      gauge_lifetime_(gauge_lifetime) {}

std::shared_ptr<Aggregator> Aggregator::with_gauge_lifetime(std::vector<std::uint16_t> percentiles,
                                                            Nanos gauge_lifetime) {
  return with_gauge_lifetime(std::move(percentiles), gauge_lifetime, &dataset::monotonic_coarse_now);
}

std::shared_ptr<Aggregator> Aggregator::with_gauge_lifetime(std::vector<std::uint16_t> percentiles,
                                                            Nanos gauge_lifetime,
                                                            dataset::MonotonicClock clock) {
  return std::make_shared<Aggregator>(std::move(percentiles), gauge_lifetime, clock);
}

void Aggregator::dispatch(const metrics::CollectedMetric& metric) noexcept {
  metrics_received_.add(1);
  const std::uint64_t payload = metric.kind.payload;
  switch (metric.kind.tag) {
    case metrics::MetricKind::Counter: dataset_.counter_add(metric.name, payload); break;
    case metrics::MetricKind::Gauge: dataset_.gauge_update(metric.name, payload); break;
    case metrics::MetricKind::GaugeAdd: dataset_.gauge_add(metric.name, payload); break;
    case metrics::MetricKind::GaugeSub: dataset_.gauge_sub(metric.name, payload); break;
    case metrics::MetricKind::Timing: dataset_.timer_record(metric.name, payload); break;
    default: break;  // no valid producer sends other tags; they are counted and ignored
  }
}

}  // namespace velmard::aggregator
