/*
 * Stores metric names under 64-bit ids so that lookups take no lock while registrations run one at
 * a time under the table's mutex. At start-up the builder turns names into ids, collects them in a
 * plain map and pours that into a new table. Later registrations form the stored text first, check
 * it against the name already held and the table's bound, and only then write. Whatever readers
 * may still point at, strings and superseded arrays alike, is kept until the table is destroyed.
 */
#include "metrics_map.h"

#include <metrics/log.h>
#include <metrics/rate_limited_log.h>

namespace metrics_collector {

std::atomic<std::uint64_t> ID_COLLISIONS{0};
namespace detail {
namespace {

// Must be a power of two, since make_array turns the slot count into a bit mask. With 1024 slots
// the 513th nonzero id triggers the first growth, as 2 * 513 > 1024.
constexpr std::size_t kInitialSlots = 1024;

std::unique_ptr<NameTable::Array> make_array(std::size_t slots) {
  auto array = std::make_unique<NameTable::Array>();
  array->mask = slots - 1;
  array->slots = std::make_unique<NameTable::Slot[]>(slots);
  return array;
}

// Index of `id` in `array`: its slot, or the free slot where it belongs.
std::size_t probe(const NameTable::Array& array, std::uint64_t id) noexcept {
  // With mask 1023, id 1029 starts at slot 5 and moves to 6, 7 and so on while other ids are
  // there, wrapping from 1023 to 0. The loop ends because put() keeps at least half the slots
  // free. Relaxed loads are enough: callers hold the writer mutex or probe an array not yet
  // published.
  std::size_t i = id & array.mask;
  for (;;) {
    const std::uint64_t key = array.slots[i].key.load(std::memory_order_relaxed);
    if (key == id || key == 0) return i;
    i = (i + 1) & array.mask;
  }
}

}  // namespace

// find() dereferences the current array without a null check, so one must be published before the
// table is used.
NameTable::NameTable() {
  arrays_.push_back(make_array(kInitialSlots));
  current_.store(arrays_.back().get(), std::memory_order_release);
}

NameTable::~NameTable() = default;

bool NameTable::put(std::uint64_t id, metrics::SharedName name) {
  const metrics::SharedName* existing = find(id);
  if (existing != nullptr && **existing == *name) return false;  // same text: nothing changes
  names_.push_back(std::move(name));  // old names stay: readers may still hold them
  const metrics::SharedName* stored = &names_.back();
  if (id == 0) {
    zero_name_.store(stored, std::memory_order_release);
  } else {
    // Growth comes before the slot is chosen, so the new entry goes into the array readers will
    // load next. Replacing a name takes no new slot and never grows the array.
    if (existing == nullptr && 2 * (used_slots_ + 1) > arrays_.back()->mask + 1) grow();
    Array& array = *arrays_.back();
    Slot& slot = array.slots[probe(array, id)];
    // The name first, then the key: a reader that sees the key sees a name.
    slot.name.store(stored, std::memory_order_release);
    // For a replacement the key is already visible, so the name store above is the whole update: a
    // reader gets either the old or the new pointer, both valid.
    if (existing == nullptr) {
      slot.key.store(id, std::memory_order_release);
      ++used_slots_;
    }
  }
  // Counts id 0 as well, which used_slots_ leaves out because it occupies no slot.
  if (existing == nullptr) count_.fetch_add(1, std::memory_order_relaxed);
  return existing == nullptr;
}

bool NameTable::would_exceed(std::uint64_t id, std::string_view name, std::size_t max_held) const {
  // names_ includes replaced strings, so replacing names under one id also uses up the bound.
  if (names_.size() < max_held) return false;
  const metrics::SharedName* existing = find(id);
  return existing == nullptr || **existing != name;  // the same text stores nothing
}

// Builds an array twice the size, copies every entry and publishes it; the old array stays
// alive for readers that are still probing it.
void NameTable::grow() {
  const Array& old = *arrays_.back();
  auto bigger = make_array(2 * (old.mask + 1));
  for (std::size_t i = 0; i <= old.mask; ++i) {
    const std::uint64_t key = old.slots[i].key.load(std::memory_order_relaxed);
    if (key == 0) continue;
    // Positions must be computed again because the mask gains a bit: id 1029 sits at slot 5 under
    // mask 1023 but at 1029 under mask 2047.
    Slot& slot = bigger->slots[probe(*bigger, key)];
    slot.name.store(old.slots[i].name.load(std::memory_order_relaxed), std::memory_order_relaxed);
    slot.key.store(key, std::memory_order_relaxed);
  }
  arrays_.push_back(std::move(bigger));
  // This release store makes the relaxed copies above visible to readers that load the new
  // pointer.
  current_.store(arrays_.back().get(), std::memory_order_release);
}

NameSet NameTable::dump() const {
  const metrics::MutexLock guard(mutex_);
  NameSet names;
  if (const metrics::SharedName* zero = zero_name_.load(std::memory_order_relaxed)) names.insert(*zero);
  const Array& array = *arrays_.back();
  for (std::size_t i = 0; i <= array.mask; ++i) {
    if (array.slots[i].key.load(std::memory_order_relaxed) != 0)
      names.insert(*array.slots[i].name.load(std::memory_order_relaxed));
  }
  return names;
}

}  // namespace detail

namespace metrics_map {
namespace {

// A name registered by a client, logged under the registry's target.
void log_registering(metrics::MetricId id, std::string_view name) { SPDLOG_DEBUG("Registering #{}: {}", id.value, name); }

// Two names under one id. Clients may register such a pair on every connection: limited.
void log_collision(metrics::MetricId id, std::string_view held, std::string_view registered) {
  static metrics::RateLimitedLog collisions;
  METRICS_LOG_LIMITED(collisions, spdlog::level::warn,
                      "Metric id #{} of \"{}\" is registered again for \"{}\": the two names share one id and "
                      "their records count as one metric",
                      id.value, held, registered);
}

}  // namespace
}  // namespace metrics_map

// The registry accepts any number and length of tags: the aggregator applies its bounds.
constexpr metrics::TagLimits kUnbounded{.max_tags = 4096, .max_key_length = 65536, .max_value_length = 65536};

std::string MetricNaming::untagged(std::string_view name) const {
  if (prefix_.empty()) return std::string(name);
  std::string full;
  full.reserve(prefix_.size() + 1 + name.size());
  full.append(prefix_).append(".").append(name);
  return full;
}

std::optional<std::string> MetricNaming::with_tags(std::string full) const {
  // With nothing to merge, the name is kept as it is and the tag builder's limits do not apply.
  if (tags_.empty() && full.find(';') == std::string::npos) return full;
  metrics::TaggedNameBuilder builder(kUnbounded);
  builder.add(tags_);
  const auto bare = builder.add_tags_of(full);
  if (!bare) return std::nullopt;
  const auto canonical = builder.canonical(*bare);
  if (!canonical) return std::nullopt;
  return std::string(*canonical);
}

namespace metrics_map {
namespace {

// Limited: a client flooding bad names cannot flood the log.
void warn_bad_tags(std::string_view name) {
  static metrics::RateLimitedLog refused;
  METRICS_LOG_LIMITED(refused, spdlog::level::warn, "Refused to register the metric name {}: its tags cannot be carried",
                      name);
}

void warn_full(std::string_view name, std::size_t max_names) {
  static metrics::RateLimitedLog refused;
  METRICS_LOG_LIMITED(refused, spdlog::level::warn,
                      "Refused to register the metric name {}: the registry holds its most names ({}, "
                      "collection.max_registered_names)",
                      name, max_names);
}

}  // namespace
}  // namespace metrics_map

// The id comes from the text before configured tags are added, so changing those tags leaves ids
// unchanged.
void SharedMetricsMapBuilder::insert(const std::string& id_text, std::string full) {
  auto stored = naming_.with_tags(full);
  if (!stored) {
    metrics_map::warn_bad_tags(full);
    return;
  }
  const metrics::MetricId id = metrics::MetricId::from_name(id_text);
  map_[id.value] = metrics::make_shared_name(*stored);
}

SharedMetricsMap SharedMetricsMapBuilder::build() && {
  auto table = std::make_shared<detail::NameTable>();
  {
    // No other thread can see the table yet; the lock meets put()'s REQUIRES annotation.
    const metrics::MutexLock guard(table->mutex());
    // put() does not check max_names, so start-up names are never refused, yet they count towards
    // the bound for later registrations.
    for (auto& [id, name] : map_) table->put(id, std::move(name));
  }
  map_.clear();
  return SharedMetricsMap(std::move(naming_), std::move(table));
}

SharedMetricsMap::SharedMetricsMap() : inner_(std::make_shared<detail::NameTable>()) {}

bool SharedMetricsMap::register_metric(metrics::MetricId id, std::string_view name) const {
  // Held from the lookup to put(), so no other writer can change the entry between the checks and
  // the store.
  metrics::MutexLock guard(inner_->mutex());
  const metrics::SharedName* existing = inner_->find(id.value);
  auto stored = naming_.stored(name);
  if (existing != nullptr && stored && **existing != *stored) {
    ID_COLLISIONS.fetch_add(1, std::memory_order_relaxed);
    metrics_map::log_collision(id, **existing, *stored);
  }
  // Comes after the collision check, so a clash is counted even though the first name stays. It
  // also comes before the tag check, so a known id returns true even if the new name's tags cannot
  // be carried.
  if (!naming_.prefix().empty() && existing != nullptr) return true;
  if (!stored) {
    // Released before logging so that other registrations do not wait for the logger.
    guard.unlock();
    metrics_map::warn_bad_tags(name);
    return false;
  }
  const std::size_t max_names = inner_->max_names.load(std::memory_order_relaxed);
  if (inner_->would_exceed(id.value, *stored, max_names)) {
    guard.unlock();
    metrics_map::warn_full(*stored, max_names);
    return false;
  }
  const bool added = inner_->put(id.value, metrics::make_shared_name(*stored));
  guard.unlock();
  if (added) metrics_map::log_registering(id, *stored);
  return true;
}

std::optional<metrics::SharedName> SharedMetricsMap::metric_name(metrics::MetricId id) const {
  const NameRef name = lookup(id);
  if (!name) return std::nullopt;
  return name.shared();
}

std::size_t SharedMetricsMap::length() const noexcept { return inner_->size(); }

void SharedMetricsMap::set_max_names(std::size_t max_names) noexcept {
  // Lowering the bound removes nothing already held; it only makes later new texts fail.
  inner_->max_names.store(max_names, std::memory_order_relaxed);
}

NameSet SharedMetricsMap::dump() const { return inner_->dump(); }

}  // namespace metrics_collector
