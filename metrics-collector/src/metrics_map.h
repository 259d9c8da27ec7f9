#pragma once
// SharedMetricsMap: the collector's registry from MetricId to metric name.
//
// Filled at start-up through SharedMetricsMapBuilder (one thread), then shared: every copy
// of a handle carries its own prefix and shares one table. The client connections register
// names (writers, rare); every queue-processing thread resolves every record (readers, tens
// of millions per second).
//
// Design of the read path. A reader-writer lock would make every lookup write its reader
// count, one cache line bounced between all processing threads on every record. Instead the
// table is an insert-only open-addressing array of (id, name pointer) slots published
// RCU-style: readers load the current array with acquire and probe it with plain loads,
// writing nothing shared; writers serialise on a mutex, fill a slot's name before its key,
// and when the array grows they build a larger copy and swap the pointer. Arrays and names
// are never freed before the registry itself, so a reader holding an old array or an old
// name stays valid: the registry keeps every name it ever stored (the table only grows,
// replacements are rare and keep the old string) and superseded arrays (together at most
// the size of the current one). The bucket of an id is the id's own low bits: ids are
// already well-mixed hash values.
//
// Lookups on the hot path return a NameRef, a plain pointer to the registry's reference to
// the name, so resolving a record touches no reference count (whose line every thread using
// that name would bounce). The consumer of the receiver's channel turns the NameRef into
// the CollectedMetric's shared reference on its own thread.
//
// Hot path: SharedMetricsMap::lookup (a few loads, no lock, no write to shared memory).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <metrics/metric.h>
#include <metrics/mutex.h>
#include <metrics/shared_name.h>
#include <metrics/tagged_name.h>

namespace metrics_collector {

// Registrations whose id already belonged to another name (the two names share the id: the id
// hash ignores the last byte of long names), since the collector's last internal report.
extern std::atomic<std::uint64_t> ID_COLLISIONS;

// Handle to a name held by a registry: valid while any handle of that registry lives.
// Trivially copyable; copying it touches no reference count.
class NameRef {
 public:
  NameRef() = default;
  explicit NameRef(const metrics::SharedName* name) noexcept : name_(name) {}

  explicit operator bool() const noexcept { return name_ != nullptr; }
  // The registry's shared reference (copy it to keep the name beyond the registry).
  // REQUIRES: *this.
  const metrics::SharedName& shared() const noexcept { return *name_; }
  std::string_view text() const noexcept { return **name_; }
  friend bool operator==(NameRef, NameRef) = default;

 private:
  const metrics::SharedName* name_ = nullptr;
};

// Hash policy of the builder's table: the id itself (ids are already hash values).
struct SimpleU64HasherBuilder {
  std::size_t operator()(std::uint64_t id) const noexcept { return static_cast<std::size_t>(id); }
};

// Orders names by text; the set returned by dump().
struct SharedNameLess {
  bool operator()(const metrics::SharedName& a, const metrics::SharedName& b) const noexcept { return *a < *b; }
};
using NameSet = std::set<metrics::SharedName, SharedNameLess>;

namespace detail {
class NameTable;
}

class SharedMetricsMap;

// How the registry names what clients register: prefix + "." + name (or the name unchanged
// with an empty prefix), given the configured tags (sorted by key) in the canonical tagged
// form, where a tag the name carries itself ("name;k=v") wins over a configured one.
class MetricNaming {
 public:
  MetricNaming() = default;
  MetricNaming(std::string prefix, std::vector<metrics::OwnedTag> tags)
      : prefix_(std::move(prefix)), tags_(std::move(tags)) {}

  const std::string& prefix() const noexcept { return prefix_; }
  const std::vector<metrics::OwnedTag>& tags() const noexcept { return tags_; }
  // prefix + "." + name, without the tags (the text the builder derives ids from).
  std::string untagged(std::string_view name) const;
  // The name as stored, or nothing when its tags cannot be carried (metrics::valid_tag).
  std::optional<std::string> stored(std::string_view name) const { return with_tags(untagged(name)); }
  // A full name (prefix included) with the configured tags, as stored() for its name.
  std::optional<std::string> with_tags(std::string full) const;

 private:
  std::string prefix_;
  std::vector<metrics::OwnedTag> tags_;
};

// Start-up form of the registry, used by one thread; each step consumes the builder.
class SharedMetricsMapBuilder {
 public:
  // Stores every name as MetricNaming::stored gives it under MetricId::from_name of
  // prefix + "." + name; a later name replaces an earlier one with the same id. A name whose
  // tags cannot be carried is left out with a warning.
  template <class Names>
  SharedMetricsMapBuilder add_names(const Names& names) && {
    for (const auto& name : names) insert_full(naming_.untagged(std::string_view(name)));
    return std::move(*this);
  }
  SharedMetricsMapBuilder add_names(std::initializer_list<std::string_view> names) && {
    for (std::string_view name : names) insert_full(naming_.untagged(name));
    return std::move(*this);
  }

  // Like add_names for names that already are full names (read back from the cache file):
  // stored (with the configured tags) under MetricId::from_name(name).
  template <class Names>
  SharedMetricsMapBuilder add_stored_names(const Names& names) && {
    for (const auto& name : names) insert_full(std::string(std::string_view(name)));
    return std::move(*this);
  }

  // The shared registry that owns the table built so far.
  SharedMetricsMap build() &&;

 private:
  friend class SharedMetricsMap;
  explicit SharedMetricsMapBuilder(MetricNaming naming) : naming_(std::move(naming)) {}
  // `full` (prefix included, before the configured tags) names the id (MetricId::from_name)
  // and, with the tags, is the stored name.
  void insert_full(const std::string& full) { insert(full, full); }
  void insert(const std::string& id_text, std::string full);

  MetricNaming naming_;
  std::unordered_map<std::uint64_t, metrics::SharedName, SimpleU64HasherBuilder> map_;
};

class SharedMetricsMap {
 public:
  // Empty prefix, empty table.
  SharedMetricsMap();

  static SharedMetricsMapBuilder builder(std::string prefix, std::vector<metrics::OwnedTag> tags = {}) {
    return SharedMetricsMapBuilder(MetricNaming(std::move(prefix), std::move(tags)));
  }

  // Registers a client's name under the id the client sent (never recomputed), named as
  // MetricNaming::stored says. Empty prefix: the name replaces any earlier one; "Registering
  // #{id}: {name}" at debug level only when the id is new. Non-empty prefix: an id already
  // present is left as it is; otherwise the name is stored and logged the same way. False
  // (nothing stored) for a name whose tags cannot be carried, and for a new text once the
  // table holds set_max_names names. An id that already holds another name is a collision:
  // counted in ID_COLLISIONS and warned about (at most once a second) with both names,
  // since their records are merged into one metric.
  bool register_metric(metrics::MetricId id, std::string_view name) const;

  // A new reference to the name stored under `id`, or nothing.
  std::optional<metrics::SharedName> metric_name(metrics::MetricId id) const;

  // Hot path: the name under `id` without touching its reference count (null when unknown).
  inline NameRef lookup(metrics::MetricId id) const noexcept;

  // Number of ids with a name.
  std::size_t length() const noexcept;
  // The most name strings the table keeps, replaced ones included (they stay for readers):
  // a registration beyond it is refused with a rate-limited warning. For every copy of this
  // registry; set once before clients connect.
  void set_max_names(std::size_t max_names) noexcept;
  // A reference to every stored name (equal texts collapse).
  NameSet dump() const;

  const std::string& prefix() const noexcept { return naming_.prefix(); }

 private:
  friend class SharedMetricsMapBuilder;
  SharedMetricsMap(MetricNaming naming, std::shared_ptr<detail::NameTable> inner) noexcept
      : naming_(std::move(naming)), inner_(std::move(inner)) {}

  MetricNaming naming_;
  std::shared_ptr<detail::NameTable> inner_;
};

namespace detail {

// The shared table behind every copy of one SharedMetricsMap. See the header comment.
class NameTable {
 public:
  struct Slot {
    std::atomic<std::uint64_t> key{0};  // 0 = free (id 0 lives in zero_name_)
    std::atomic<const metrics::SharedName*> name{nullptr};
  };
  struct Array {
    std::size_t mask = 0;  // capacity - 1, capacity a power of two
    std::unique_ptr<Slot[]> slots;
  };

  NameTable();
  ~NameTable();
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;

  // Lock-free read; see the header comment.
  const metrics::SharedName* find(std::uint64_t id) const noexcept {
    if (id == 0) return zero_name_.load(std::memory_order_acquire);
    const Array* array = current_.load(std::memory_order_acquire);
    for (std::size_t i = id & array->mask;; i = (i + 1) & array->mask) {
      const Slot& slot = array->slots[i];
      const std::uint64_t key = slot.key.load(std::memory_order_acquire);
      if (key == id) return slot.name.load(std::memory_order_acquire);
      if (key == 0) return nullptr;
    }
  }

  std::size_t size() const noexcept { return count_.load(std::memory_order_relaxed); }

  // Writers hold this mutex for a whole registration.
  metrics::Mutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }
  // Stores `name` under `id`, replacing an earlier name; true when `id` was new.
  bool put(std::uint64_t id, metrics::SharedName name) REQUIRES(mutex_);
  // Whether put(id, name) would store a string beyond `max_held` (replaced names count, as
  // they are kept).
  bool would_exceed(std::uint64_t id, std::string_view name, std::size_t max_held) const REQUIRES(mutex_);
  // The registry's bound (SharedMetricsMap::set_max_names).
  std::atomic<std::size_t> max_names{SIZE_MAX};
  // Every stored name, under the lock.
  NameSet dump() const EXCLUDES(mutex_);

 private:
  void grow() REQUIRES(mutex_);

  // Read by every reader, written only when a name is added or the array grows.
  alignas(64) std::atomic<const Array*> current_{nullptr};
  std::atomic<const metrics::SharedName*> zero_name_{nullptr};
  std::atomic<std::size_t> count_{0};
  // Writer state, on lines of its own.
  alignas(64) mutable metrics::Mutex mutex_;
  std::size_t used_slots_ GUARDED_BY(mutex_) = 0;                  // occupied slots of the current array
  std::deque<metrics::SharedName> names_ GUARDED_BY(mutex_);       // every name ever stored; addresses stable
  std::vector<std::unique_ptr<Array>> arrays_ GUARDED_BY(mutex_);  // every array ever published; last is current
};

}  // namespace detail

inline NameRef SharedMetricsMap::lookup(metrics::MetricId id) const noexcept {
  return NameRef(inner_->find(id.value));
}

}  // namespace metrics_collector
