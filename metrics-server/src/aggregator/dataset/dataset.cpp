#include "dataset.h"

#include <string>

namespace velmard::aggregator {
namespace dataset {

namespace {
// The counters table remembers this many drain sizes at most, whatever idle_intervals is.
constexpr std::size_t kMaxRememberedDrains = 1024;
}  // namespace

DataSet::DataSet(HdrHistogram reference, metrics::ClockPtr clock, std::size_t max_names,
                 std::uint32_t idle_intervals)
    : reference_histogram_(std::move(reference)),
      clock_(std::move(clock)),
      idle_intervals_(std::max<std::uint32_t>(idle_intervals, 1)),
      counter_drains_(std::min<std::size_t>(idle_intervals_, kMaxRememberedDrains), 0),
      timers_(max_names),
      gauges_(max_names),
      counters_(max_names) {}

std::size_t DataSet::remember_counter_drain(std::size_t size) {
  counter_drains_[next_drain_] = size;
  next_drain_ = (next_drain_ + 1) % counter_drains_.size();
  return *std::max_element(counter_drains_.begin(), counter_drains_.end());
}

bool DataSet::counter_add(const metrics::SharedName& name, std::uint64_t amount) {
  return counters_.upsert(name, [amount](Counter& counter) { counter.add(amount); });
}

bool DataSet::gauge_update(const metrics::SharedName& name, std::uint64_t value) {
  const MonotonicInstant now = clock_->monotonic_coarse_now();
  return gauges_.upsert(name, [value, now](Gauge& gauge) { gauge.set(value, now); }, now);
}

bool DataSet::gauge_add(const metrics::SharedName& name, std::uint64_t amount) {
  const MonotonicInstant now = clock_->monotonic_coarse_now();
  return gauges_.upsert(name, [amount, now](Gauge& gauge) { gauge.add(amount, now); }, now);
}

bool DataSet::gauge_sub(const metrics::SharedName& name, std::uint64_t amount) {
  const MonotonicInstant now = clock_->monotonic_coarse_now();
  return gauges_.upsert(name, [amount, now](Gauge& gauge) { gauge.sub(amount, now); }, now);
}

bool DataSet::timer_record(const metrics::SharedName& name, std::uint64_t nanos) {
  return timers_.upsert(name, [nanos](Timer& timer) { timer.record(nanos); }, reference_histogram_);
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
