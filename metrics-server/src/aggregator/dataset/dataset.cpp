/*
 * Turns each metric operation into a small effect that a table runs on the named entry while it
 * holds its own lock. Single writes go through upsert, which creates an absent name first, and
 * batches go through upsert_all, whose refusals are added up for the caller. Lookups run under
 * with_shared and hand back values, so nothing they return points into a table. The counter drain
 * sizes are kept in a ring without a lock, so only the aggregation thread may touch them.
 */
#include "dataset.h"

#include <string>

namespace velmard::aggregator {
namespace dataset {

namespace {
// The counters table remembers this many drain sizes at most, whatever idle_intervals is.
constexpr std::size_t kMaxRememberedDrains = 1024;
}  // namespace

// Zero idle_intervals becomes one, so the drain ring has at least one place and the modulo by its
// size is defined. Timers and gauges are listed tables because visit_listed walks them; counters
// and sets are swapped out whole.
DataSet::DataSet(HdrHistogram reference, metrics::ClockPtr clock, std::size_t max_names,
                 std::uint32_t idle_intervals, std::size_t max_timer_names)
    : reference_histogram_(std::move(reference)),
      clock_(std::move(clock)),
      idle_intervals_(std::max<std::uint32_t>(idle_intervals, 1)),
      counter_drains_(std::min<std::size_t>(idle_intervals_, kMaxRememberedDrains), 0),
      timers_(std::min(max_names, max_timer_names), true),
      gauges_(max_names, true),
      counters_(max_names),
      sets_(max_names) {}

// With a ring of three holding 5, 9, 2, a drain of 4 overwrites the 5 and returns 9; a drain of 3
// then overwrites the 9 and returns 4, so one large drain stops holding room once the ring has
// gone round.
std::size_t DataSet::remember_counter_drain(std::size_t size) {
  counter_drains_[next_drain_] = size;
  next_drain_ = (next_drain_ + 1) % counter_drains_.size();
  return *std::max_element(counter_drains_.begin(), counter_drains_.end());
}

void DataSet::correct_counter_drain(std::size_t size) {
  // The size is added before the one is taken off so that the unsigned index cannot wrap: with
  // four places and next_drain_ at 0, this gives 3.
  const std::size_t last = (next_drain_ + counter_drains_.size() - 1) % counter_drains_.size();
  counter_drains_[last] = std::max(counter_drains_[last], size);
}

bool DataSet::counter_add(metrics::HashedName name, std::uint64_t amount) {
  return counters_.upsert(name, [amount](Counter& counter) { counter.add(amount); });
}

// Refusals are counted in records, not sums: one refused sum of 40 records adds 40.
std::uint64_t DataSet::counter_add_all(std::span<const CounterSum> sums) {
  std::uint64_t refused = 0;
  counters_.upsert_all(
      sums.size(), [&](std::size_t k) { return metrics::HashedName(sums[k].name, sums[k].hash); },
      [&](std::size_t k, Counter& counter) { counter.add(sums[k].amount); },
      [&](std::size_t k) { refused += sums[k].records; });
  return refused;
}

bool DataSet::gauge_update(metrics::HashedName name, std::uint64_t value) {
  // Read once before any lock is taken; the same instant constructs a new gauge and stamps the
  // update.
  const MonotonicInstant now = clock_->monotonic_coarse_now();
  return gauges_.upsert(name, [value, now](Gauge& gauge) { gauge.set(value, now); }, now);
}

bool DataSet::gauge_add(metrics::HashedName name, std::uint64_t amount) {
  const MonotonicInstant now = clock_->monotonic_coarse_now();
  return gauges_.upsert(name, [amount, now](Gauge& gauge) { gauge.add(amount, now); }, now);
}

bool DataSet::gauge_sub(metrics::HashedName name, std::uint64_t amount) {
  const MonotonicInstant now = clock_->monotonic_coarse_now();
  return gauges_.upsert(name, [amount, now](Gauge& gauge) { gauge.sub(amount, now); }, now);
}

bool DataSet::timer_record(metrics::HashedName name, std::uint64_t nanos, std::uint64_t count) {
  // The reference is passed as an lvalue, so creating a timer cannot move it away.
  return timers_.upsert(name, [nanos, count](Timer& timer) { timer.record(nanos, count); }, reference_histogram_);
}

bool DataSet::timer_record_all(metrics::HashedName name, std::span<const std::uint16_t> slots,
                               std::span<const TimerValue> values) {
  return timers_.upsert(name, [slots, values](Timer& timer) { timer.record_all(slots, values); }, reference_histogram_);
}

std::uint64_t DataSet::timer_record_each(std::span<const TimerValues> timers) {
  std::uint64_t refused = 0;
  // A refused timer with 30 slots and 2 whole values adds 32.
  timers_.upsert_all(
      timers.size(), [&](std::size_t k) { return metrics::HashedName(*timers[k].name, timers[k].hash); },
      [&](std::size_t k, Timer& timer) { timer.record_all(timers[k].slots, timers[k].values); },
      [&](std::size_t k) { refused += timers[k].slots.size() + timers[k].values.size(); }, reference_histogram_);
  return refused;
}

SetInsert DataSet::set_insert(metrics::HashedName name, std::uint64_t member_hash, std::size_t max_members) {
  bool taken = true;
  // The name's refusal is tested first: the effect has not run then, and taken still holds its
  // initial true.
  if (!sets_.upsert(name, [&](Set& set) { taken = set.insert(member_hash, max_members); })) return SetInsert::NameRefused;
  return taken ? SetInsert::Taken : SetInsert::MemberRefused;
}

namespace {
// Call it with the table held. The find in the return type is never evaluated, so an absent name
// is not dereferenced there.
template <class Generation, class Fn>
auto find_then(const Generation& generation, std::string_view name, Fn&& fn)
    -> std::optional<decltype(fn(generation.find(name)->entry))> {
  const auto* slot = generation.find(name);
  if (slot == nullptr) return std::nullopt;
  return fn(slot->entry);
}

template <class Generation>
metrics::SharedName key_of(const Generation& generation, std::string_view name) {
  const auto* slot = generation.find(name);
  return slot == nullptr ? nullptr : slot->name;
}
}  // namespace

// A drained counter is absent, not zero, until it is added to again.
std::optional<std::uint64_t> DataSet::counter_value(std::string_view name) const {
  return counters_.with_shared(
      [&](const auto& map) { return find_then(map, name, [](const Counter& c) { return c.value(); }); });
}

std::optional<std::uint64_t> DataSet::gauge_value(std::string_view name) const {
  return gauges_.with_shared(
      [&](const auto& map) { return find_then(map, name, [](const Gauge& g) { return g.value(); }); });
}

std::optional<std::size_t> DataSet::set_size(std::string_view name) const {
  return sets_.with_shared([&](const auto& map) { return find_then(map, name, [](const Set& set) { return set.size(); }); });
}

std::optional<std::uint64_t> DataSet::gauge_last_update(std::string_view name) const {
  return gauges_.with_shared([&](const auto& map) {
    return find_then(map, name, [](const Gauge& g) { return g.last_update.load(); });
  });
}

// The shared lock keeps the timer from being removed during the copy, but threads recording into
// known timers hold it shared too.
std::optional<HdrHistogram> DataSet::timer_histogram(std::string_view name) const {
  return timers_.with_shared(
      [&](const auto& map) { return find_then(map, name, [](const Timer& t) { return t.histogram(); }); });
}

// The key stays the string that first inserted the name; later updates with equal text do not
// replace it.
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

}  // namespace velmard::aggregator
