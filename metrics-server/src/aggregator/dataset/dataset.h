#pragma once
// The data set: three tables of named metrics (counters, gauges, timers) that every input
// path updates through the Aggregator (aggregator.h) and that the aggregation thread reads
// and resets once per send interval.
//
// Any number of threads may write at once; a known name costs a hash, a shared table lock
// (whose readers write no common cache line) and one atomic operation or one timer mutex,
// with no allocation. Only a new name takes a table exclusively.
// Table keys are references to the callers' shared name strings, never copies.
//
// Lock order: a writer holds at most one table lock (plus one timer mutex inside the timers
// table). The aggregation thread uses the take/visit functions below one after another,
// never nested, in the order timers, counters, gauges.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <new>
#include <mutex>
#include <optional>
#include <span>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include <metrics/collected_metric.h>
#include <metrics/error.h>
#include <metrics/result.h>
#include <metrics/shared_name.h>

#include <metrics_server/aggregator/bounds.h>
#include <metrics_server/aggregator/dataset/counter.h>
#include <metrics_server/aggregator/dataset/gauge.h>
#include <metrics_server/aggregator/dataset/hdr_histogram.h>
#include <metrics_server/aggregator/dataset/read_mostly_lock.h>
#include <metrics_server/aggregator/dataset/set.h>
#include <metrics_server/aggregator/dataset/timer.h>
#include <metrics_server/aggregator/feeds.h>
#include <metrics_server/daemon/config.h>

namespace velmard::aggregator {

namespace dataset {

// Key equality by content that first tries identity: names that come from the registry or
// the receiver's names holder are the very strings stored as keys, so most lookups never
// touch the stored key's text.
struct SameName {
  using is_transparent = void;
  bool operator()(const metrics::SharedName& a, const metrics::SharedName& b) const noexcept {
    return a.get() == b.get() || *a == *b;
  }
  bool operator()(const metrics::HashedName& a, const metrics::SharedName& b) const noexcept { return (*this)(a.name, b); }
  bool operator()(const metrics::SharedName& a, const metrics::HashedName& b) const noexcept { return (*this)(a, b.name); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return metrics::SharedNameEqual{}(a, b);
  }
};

// One name-keyed table behind a read-mostly lock. The open-addressing index holds only keys
// and pointers, written when a name is inserted; each entry sits in its own cache line, so
// updates of one entry never disturb lookups of its neighbours, and entries come from the
// table's own pool, so they stay close together whatever else the process allocates.
template <class Entry>
class Table {
 public:
  struct alignas(64) Slot {
    template <class... Args>
    explicit Slot(Args&&... args) : entry(std::forward<Args>(args)...) {}
    Entry entry;
    // Aggregations in a row that found the entry without an update; the aggregation thread's
    // own, read and written under the exclusive lock only.
    std::uint32_t idle_ticks = 0;
  };
  // Gives a slot back to the pool it came from.
  struct Release {
    std::pmr::memory_resource* pool;
    void operator()(Slot* slot) const noexcept {
      slot->~Slot();
      pool->deallocate(slot, sizeof(Slot), alignof(Slot));
    }
  };
  using SlotPtr = std::unique_ptr<Slot, Release>;
  using Map = boost::unordered_flat_map<metrics::SharedName, SlotPtr, metrics::SharedNameHash, SameName>;

  // At most `max_entries` names; a new name beyond them is refused.
  explicit Table(std::size_t max_entries = SIZE_MAX) noexcept : max_entries_(max_entries) {}

  // Applies `effect(Entry&)` to the entry of `name`, creating it first with `make_args...`
  // when absent. Returns false, and applies nothing, when the name is new and the table
  // already holds its maximum. Hot path: a known name takes the lock shared and allocates
  // nothing; its text is hashed only if the caller did not bring the hash along.
  template <class Effect, class... MakeArgs>
  bool upsert(metrics::HashedName name, Effect&& effect, MakeArgs&&... make_args) {
    {
      std::shared_lock<ReadMostlyLock> shared(lock_);
      if (auto it = map_.find(name); it != map_.end()) {
        effect(it->second->entry);
        return true;
      }
    }
    std::unique_lock<ReadMostlyLock> exclusive(lock_);
    auto it = map_.find(name);  // another thread may have inserted it meanwhile
    if (it == map_.end()) {
      if (map_.size() >= max_entries_) return false;
      it = map_.emplace(name.name, make_slot(std::forward<MakeArgs>(make_args)...)).first;
    }
    effect(it->second->entry);
    return true;
  }

  // With the table held exclusively, calls `remove(const SharedName&, Slot&)` for every
  // entry and removes those for which it returns true. Returns how many went.
  template <class Remove>
  std::size_t remove_if(Remove&& remove) {
    std::unique_lock<ReadMostlyLock> exclusive(lock_);
    return static_cast<std::size_t>(boost::unordered::erase_if(map_, [&](auto& pair) {
      return remove(pair.first, *pair.second);
    }));
  }

  // REQUIRES: the table held exclusively (inside with_exclusive or remove_if's caller).
  // Gives back the index's room beyond twice what `keep` entries (at least the present
  // ones) need, and the entries' pool once the table is empty. Returns whether it shrank.
  bool trim_locked(Map& map, std::size_t keep) {
    static constexpr std::size_t kKeepAtLeast = 1024;
    keep = std::max(keep, map.size());
    if (map.max_load() <= 2 * std::max(keep, kKeepAtLeast)) return false;
    map.rehash(keep);
    if (map.empty()) pool_.release();
    return true;
  }
  // The same, taking the lock.
  bool trim(std::size_t keep) {
    std::unique_lock<ReadMostlyLock> exclusive(lock_);
    return trim_locked(map_, keep);
  }

  std::size_t size() const {
    std::shared_lock<ReadMostlyLock> shared(lock_);
    return map_.size();
  }
  std::size_t capacity() const {
    std::shared_lock<ReadMostlyLock> shared(lock_);
    return map_.max_load();
  }

  // Runs `fn(Map&)` with the table held exclusively.
  template <class Fn>
  decltype(auto) with_exclusive(Fn&& fn) {
    std::unique_lock<ReadMostlyLock> exclusive(lock_);
    return fn(map_);
  }
  // Runs `fn(const Map&)` with the table held shared.
  template <class Fn>
  decltype(auto) with_shared(Fn&& fn) const {
    std::shared_lock<ReadMostlyLock> shared(lock_);
    return fn(std::as_const(map_));
  }

 private:
  // REQUIRES: lock_ held exclusively.
  template <class... Args>
  SlotPtr make_slot(Args&&... args) {
    void* memory = pool_.allocate(sizeof(Slot), alignof(Slot));
    try {
      return SlotPtr(new (memory) Slot(std::forward<Args>(args)...), Release{&pool_});
    } catch (...) {
      pool_.deallocate(memory, sizeof(Slot), alignof(Slot));
      throw;
    }
  }

  const std::size_t max_entries_;
  mutable ReadMostlyLock lock_;
  std::pmr::unsynchronized_pool_resource pool_;  // guarded by lock_ (exclusive); outlives map_
  Map map_;                                      // guarded by lock_
};

// What one aggregation pass removed from the tables and gave back.
// One timer value and how many times it counts (a sampled timing counts more than once).
struct TimerValue {
  std::uint64_t nanos = 0;
  std::uint64_t count = 1;
};

struct Eviction {
  std::size_t timers = 0;
  std::size_t gauges = 0;
  bool shrunk = false;  // a table's index or pool was given back
  std::size_t total() const noexcept { return timers + gauges; }
};

class DataSet {
 public:
  // Timers are created from `reference`'s parameters; gauge times come from `clock`'s coarse
  // monotonic reading (gauges keep whole seconds only). Each
  // table holds at most `max_names` names, the timers table at most `max_timer_names`; a timer that sees no value for `idle_intervals`
  // aggregations in a row is removed, and the counters table keeps room for the most
  // counters of the last `idle_intervals` aggregations only.
  DataSet(HdrHistogram reference, metrics::ClockPtr clock, std::size_t max_names = SIZE_MAX,
          std::uint32_t idle_intervals = UINT32_MAX, std::size_t max_timer_names = SIZE_MAX);
  DataSet(const DataSet&) = delete;
  DataSet& operator=(const DataSet&) = delete;

  // --- Writers: any thread. Hot path for known names. Each returns false, changing
  // nothing, when the name is new and its table is full. A SharedName converts to the
  // HashedName they take; a receiver that hashed the name already passes its hash.
  bool counter_add(metrics::HashedName name, std::uint64_t amount);
  bool gauge_update(metrics::HashedName name, std::uint64_t value);
  bool gauge_add(metrics::HashedName name, std::uint64_t amount);
  bool gauge_sub(metrics::HashedName name, std::uint64_t amount);
  // Records `count` occurrences of the value.
  bool timer_record(metrics::HashedName name, std::uint64_t nanos, std::uint64_t count = 1);
  // Records every value of one timer under one table lookup (a receiver that holds values
  // back, pending_timers.h).
  bool timer_record_all(metrics::HashedName name, std::span<const TimerValue> values);
  // Adds a member (the hash of its text) to the set `name`.
  bool set_insert(metrics::HashedName name, std::uint64_t member_hash);

  // --- Aggregation side (the aggregation thread; never nest these calls).

  // Calls fn(const SharedName&, Timer&) for every timer, timers table held exclusively.
  // Timers stay in the table (inspection, tests).
  template <class Fn>
  void visit_timers(Fn&& fn) {
    timers_.with_exclusive([&](auto& map) {
      for (auto& [name, slot] : map) fn(name, slot->entry);
    });
  }

  // Calls fn(const SharedName&, Timer&) -> bool (whether the timer had values) for every
  // timer, timers table held exclusively; Timer::aggregate reads and clears one. A timer
  // that had none for idle_intervals calls in a row is removed. Returns how many went.
  template <class Fn>
  std::size_t aggregate_timers(Fn&& fn) {
    const std::size_t removed = timers_.remove_if([&](const metrics::SharedName& name, auto& slot) {
      if (fn(name, slot.entry)) {
        slot.idle_ticks = 0;
        return false;
      }
      return ++slot.idle_ticks >= idle_intervals_;
    });
    if (removed != 0) timers_shrunk_ = timers_.trim(0);
    return removed;
  }

  // Calls fn(const SharedName&, std::uint64_t value) for every counter (zero values included),
  // then removes them all. The table keeps the room the largest of the last idle_intervals
  // drains needed and gives back the rest. Counters table held exclusively.
  template <class Fn>
  void drain_counters(Fn&& fn) {
    counters_.with_exclusive([&](auto& map) {
      for (auto& [name, slot] : map) fn(name, slot->entry.value());
      const std::size_t drained = map.size();
      map.clear();
      counters_shrunk_ = counters_.trim_locked(map, remember_counter_drain(drained));
    });
  }

  // Calls fn(const SharedName&, std::size_t distinct_members) for every set, then removes them
  // all, keeping the table's capacity. Sets table held exclusively.
  template <class Fn>
  void drain_sets(Fn&& fn) {
    sets_.with_exclusive([&](auto& map) {
      for (auto& [name, slot] : map) fn(name, slot->entry.size());
      map.clear();
    });
  }

  // Calls fn(const SharedName&, std::uint64_t value) for every gauge whose age at the clock's
  // current time is strictly below `lifetime`, gauges table held shared; then, if some were
  // not, removes those (table held exclusively). Returns how many went.
  template <class Fn>
  std::size_t aggregate_gauges(std::chrono::nanoseconds lifetime, Fn&& fn) {
    const std::uint64_t now = now_seconds_since_baseline();
    const std::size_t stale = gauges_.with_shared([&](const auto& map) {
      std::size_t expired = 0;
      for (const auto& [name, slot] : map) {
        if (slot->entry.is_fresh(now, lifetime)) {
          fn(name, slot->entry.value());
        } else {
          ++expired;
        }
      }
      return expired;
    });
    if (stale == 0) return 0;
    // A gauge updated since the visit is fresh at `now` again and stays.
    const std::size_t removed = gauges_.remove_if(
        [&](const metrics::SharedName&, auto& slot) { return !slot.entry.is_fresh(now, lifetime); });
    if (removed != 0) gauges_shrunk_ = gauges_.trim(0);
    return removed;
  }

  // Calls fn(const SharedName&, std::uint64_t value) for every gauge whose age at the clock's
  // current time is strictly below `lifetime`. Gauges table held shared; nothing is removed.
  template <class Fn>
  void visit_fresh_gauges(std::chrono::nanoseconds lifetime, Fn&& fn) const {
    const std::uint64_t now = now_seconds_since_baseline();
    gauges_.with_shared([&](const auto& map) {
      for (const auto& [name, slot] : map) {
        if (slot->entry.is_fresh(now, lifetime)) fn(name, slot->entry.value());
      }
    });
  }

  // Whether the last aggregate_timers, drain_counters or aggregate_gauges gave memory back;
  // reading it clears it.
  bool take_shrunk() noexcept {
    const bool shrunk = timers_shrunk_ || counters_shrunk_ || gauges_shrunk_;
    timers_shrunk_ = counters_shrunk_ = gauges_shrunk_ = false;
    return shrunk;
  }

  // Names held per kind (inspection, tests).
  std::size_t counter_count() const { return counters_.size(); }
  std::size_t gauge_count() const { return gauges_.size(); }
  std::size_t timer_count() const { return timers_.size(); }
  // Entries the counters table has room for without growing (inspection, tests).
  std::size_t counter_capacity() const { return counters_.capacity(); }

  // --- Inspection (tests, diagnostics): one short shared lock each. A counter read while
  // another thread pushes it past 2^64 - 1 may show the wrapped sum for that moment.
  std::optional<std::uint64_t> counter_value(std::string_view name) const;
  std::optional<std::uint64_t> gauge_value(std::string_view name) const;
  std::optional<std::size_t> set_size(std::string_view name) const;
  // The gauge's last update in seconds since the baseline.
  std::optional<std::uint64_t> gauge_last_update(std::string_view name) const;
  // A copy of the timer's histogram.
  std::optional<HdrHistogram> timer_histogram(std::string_view name) const;
  // The table key for `name` in the counters, gauges or timers table (null when absent).
  metrics::SharedName counter_key(std::string_view name) const;
  metrics::SharedName gauge_key(std::string_view name) const;
  metrics::SharedName timer_key(std::string_view name) const;

  std::uint64_t now_seconds_since_baseline() const noexcept {
    return AtomicInstant::seconds_since_baseline(clock_->monotonic_coarse_now());
  }
  const HdrHistogram& reference_histogram() const noexcept { return reference_histogram_; }

 private:
  // Records the size of this drain; returns the largest of the last idle_intervals.
  // REQUIRES: the counters table held exclusively.
  std::size_t remember_counter_drain(std::size_t size);

  // Constant after construction.
  HdrHistogram reference_histogram_;
  metrics::ClockPtr clock_;
  std::uint32_t idle_intervals_;

  // The aggregation thread's own.
  std::vector<std::size_t> counter_drains_;  // the last idle_intervals drain sizes, a ring
  std::size_t next_drain_ = 0;
  bool timers_shrunk_ = false;
  bool counters_shrunk_ = false;
  bool gauges_shrunk_ = false;

  Table<Timer> timers_;
  Table<Gauge> gauges_;
  Table<Counter> counters_;
  Table<Set> sets_;
};

}  // namespace dataset

}  // namespace velmard::aggregator
