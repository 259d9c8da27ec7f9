#pragma once
// The data set: three tables of named metrics (counters, gauges, timers) that every input
// path updates through the Aggregator (aggregator.h) and that the aggregation thread reads
// and resets once per send interval.
//
// Any number of threads may write at once; a known name costs a hash, a shared table lock
// (whose readers write no common cache line) and one atomic operation or one timer update,
// with no allocation. Only a new name takes a table exclusively.
// Table keys are references to the callers' shared name strings, never copies.
//
// The aggregation thread builds a snapshot without holding a table lock while it reads: it
// takes a table exclusively only to swap a drained table's contents for an empty one, to take
// the entries new since its last pass, or to remove a bounded batch of idle entries, so that a
// tick stops no writer for longer than that, whatever the number of names.
//
// Lock order: a writer holds at most one table lock. The aggregation thread uses the
// aggregation functions below one after another, never nested, and holds no lock while it
// calls back.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include <metrics/collected_metric.h>
#include <metrics/error.h>
#include <metrics/mutex.h>
#include <metrics/result.h>
#include <metrics/shared_name.h>

#include <metrics_server/aggregator/bounds.h>
#include <metrics_server/aggregator/dataset/counter.h>
#include <metrics_server/aggregator/dataset/gauge.h>
#include <metrics_server/aggregator/dataset/hdr_histogram.h>
#include <metrics_server/aggregator/dataset/read_mostly_lock.h>
#include <metrics_server/aggregator/dataset/set.h>
#include <metrics_server/aggregator/dataset/slot_store.h>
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

// Aggregations in a row that found an entry without an update (the aggregation thread's own),
// for a table whose entries leave once idle; NoIdleTicks for the others.
struct IdleTicks {
  std::uint32_t count = 0;
};
struct NoIdleTicks {};

// One name-keyed table behind a read-mostly lock, built so that the aggregation thread reads
// it without holding the lock: receive threads keep writing while a tick runs.
//
// Each entry is a Slot from the generation's own store (slot_store.h) that carries its name;
// the open-addressing index holds only the slots' 32-bit numbers (a rehash hashes the names'
// text again, as a table keyed by the names would). The aggregation thread works on slots
// that no writer can reach any more, or on entries whose effects are atomic:
// - a drained table (counters, sets) swaps its whole generation (index and store) for an empty
//   one under the exclusive lock, then reads and frees the old one with no lock held;
// - a kept table (gauges, timers) lists every slot for the aggregation thread as it is
//   inserted; the thread visits its list with no lock held and takes the exclusive lock only
//   to take the new slots and to remove entries, a bounded batch at a time.
// Only the aggregation thread frees slots, so a slot on its list stays valid until it goes.
//
// A slot is the name (8 bytes), the entry and, for a table whose entries leave when idle
// (`Idle` = IdleTicks: timers), the count of aggregations that found the entry idle; the
// others (`Idle` = NoIdleTicks) spend no byte on it: a counter's slot is 16 bytes, a gauge's 24.
template <class Entry, class Idle = NoIdleTicks>
class Table {
 public:
  // The name first: a lookup compares it, then goes on to the entry, which for a timer starts
  // on the next line (the lookup asks for that line before it compares, see SlotEqual).
  struct Slot {
    template <class... Args>
    Slot(metrics::HashedName key, Args&&... args)
        : name(key.name), entry(std::forward<Args>(args)...) {}
    metrics::SharedName name;
    [[no_unique_address]] Idle idle;  // the aggregation thread's own
    Entry entry;
  };

  using Store = SlotStore<Slot>;

  // The index's hash and equality: a slot's number stands for its name, found in the store
  // they are made with; lookups come with the hash.
  struct SlotHash {
    using is_transparent = void;
    using is_avalanching = void;  // SharedNameHash is well mixed (seeded_hash.h)
    const Store* store;
    std::size_t operator()(std::uint32_t n) const noexcept { return metrics::SharedNameHash{}(store->slot(n).name); }
    std::size_t operator()(const metrics::HashedName& name) const noexcept { return name.hash; }
    std::size_t operator()(std::string_view name) const noexcept { return metrics::SharedNameHash{}(name); }
  };
  struct SlotEqual {
    using is_transparent = void;
    const Store* store;
    bool operator()(std::uint32_t a, std::uint32_t b) const noexcept { return a == b; }
    // The entry's line is fetched while the name is compared: a hit needs both.
    bool operator()(const metrics::HashedName& a, std::uint32_t b) const noexcept {
      const Slot& slot = store->slot(b);
      __builtin_prefetch(&slot.entry, 1);
      return SameName{}(a.name, slot.name);
    }
    bool operator()(std::uint32_t a, const metrics::HashedName& b) const noexcept { return (*this)(b, a); }
    bool operator()(std::string_view a, std::uint32_t b) const noexcept { return a == *store->slot(b).name; }
    bool operator()(std::uint32_t a, std::string_view b) const noexcept { return b == *store->slot(a).name; }
  };
  using Index = boost::unordered_flat_set<std::uint32_t, SlotHash, SlotEqual>;

  // Calls fn(Slot&) for every slot of `slots` (what `slot_of` turns into a slot pointer: a
  // list's pointers, an index's numbers), in order, with each slot's line asked for
  // kWalkSlotsAhead slots ahead and its name's block kWalkNamesAhead ahead: the slots lie
  // anywhere in the store and the names anywhere in the name arena, so that a walk over many
  // of them would otherwise wait for one miss after another. The aggregation thread's walks
  // over a whole table.
  template <class Slots, class SlotOf, class Fn>
  static void walk(Slots& slots, SlotOf&& slot_of, Fn&& fn) {
    static constexpr int kWalkSlotsAhead = 16;
    static constexpr int kWalkNamesAhead = 8;
    auto slot_ahead = slots.begin(), name_ahead = slots.begin();
    const auto end = slots.end();
    for (int i = 0; i < kWalkSlotsAhead && slot_ahead != end; ++i) __builtin_prefetch(slot_of(*slot_ahead++));
    for (int i = 0; i < kWalkNamesAhead && name_ahead != end; ++i) __builtin_prefetch(slot_of(*name_ahead++)->name.get(), 1);
    for (auto it = slots.begin(); it != end; ++it) {
      if (slot_ahead != end) __builtin_prefetch(slot_of(*slot_ahead++));
      if (name_ahead != end) __builtin_prefetch(slot_of(*name_ahead++)->name.get(), 1);
      fn(*slot_of(*it));
    }
  }

  // An index and the store its slots come from.
  struct Generation {
    Generation() : index(0, SlotHash{&store}, SlotEqual{&store}) {}
    Generation(const Generation&) = delete;
    Generation& operator=(const Generation&) = delete;
    ~Generation() {
      for_each([](Slot& slot) { slot.~Slot(); });  // the store then lets its chunks go
    }

    // The slot of `key`, or null.
    template <class Key>
    Slot* find(const Key& key) const {
      const auto it = index.find(key);
      return it == index.end() ? nullptr : &store.slot(*it);
    }
    // Calls fn(Slot&) for every slot (walk).
    template <class Fn>
    void for_each(Fn&& fn) const {
      walk(index, [this](std::uint32_t n) { return &store.slot(n); }, fn);
    }
    std::size_t size() const noexcept { return index.size(); }

    // A new slot in the store and the index. REQUIRES: the name is not in the index.
    template <class... Args>
    Slot* insert(metrics::HashedName key, Args&&... args) {
      std::uint32_t n;
      Slot* slot = store.make(n, key, std::forward<Args>(args)...);
      try {
        index.insert(n);
      } catch (...) {
        store.free(n);
        throw;
      }
      return slot;
    }
    // Removes the slot of a name in the index.
    void erase(Slot& slot) noexcept {
      const auto it = index.find(metrics::HashedName(slot.name));
      const std::uint32_t n = *it;
      index.erase(it);
      store.free(n);
    }

    Store store;  // before the index: its hash and equality read the store
    Index index;
  };

  // At most `max_entries` names; a new name beyond them is refused. `listed`: the table keeps
  // the aggregation thread's list of its slots (kept tables); a drained table does not.
  explicit Table(std::size_t max_entries = SIZE_MAX, bool listed = false)
      : max_entries_(max_entries), listed_(listed) {}

  // Applies `effect(Entry&)` to the entry of `name`, creating it first with `make_args...`
  // when absent. Returns false, and applies nothing, when the name is new and the table
  // already holds its maximum. Hot path: a known name takes the lock shared and allocates
  // nothing; its text is hashed only if the caller did not bring the hash along.
  template <class Effect, class... MakeArgs>
  bool upsert(metrics::HashedName name, Effect&& effect, MakeArgs&&... make_args) {
    {
      const metrics::ReaderLock shared(lock_);
      if (Slot* slot = live_->find(name)) {
        effect(slot->entry);
        return true;
      }
    }
    const metrics::WriterLock exclusive(lock_);
    Slot* slot = live_->find(name);  // another thread may have inserted it meanwhile
    if (slot == nullptr) {
      if (live_->size() >= max_entries_) return false;
      // Room first, so that nothing is left to undo once the slot is in.
      if (listed_ && fresh_.size() == fresh_.capacity()) fresh_.reserve(2 * fresh_.size() + 16);
      slot = live_->insert(name, std::forward<MakeArgs>(make_args)...);
      if (listed_) fresh_.push_back(slot);
    }
    effect(slot->entry);
    return true;
  }

  // upsert for many names at once: `effect(k, Entry&)` on the entry of `name_at(k)` for every k
  // below `count`, absent entries created with `make_args...` in order of k, and `refused(k)`
  // for each new name the full table refused. Known names are looked up kLookupBlock at a time
  // under one shared lock, and the block's effects run after all of its lookups: an effect is
  // an atomic operation, which on x86 waits for every load before it, so that looking up and
  // applying name by name lets each name's cache misses start only after the last name's
  // ended, where a block's misses overlap. Hot path: a receiver's flush (pending_counters.h).
  template <class NameAt, class Effect, class Refused, class... MakeArgs>
  void upsert_all(std::size_t count, NameAt&& name_at, Effect&& effect, Refused&& refused, MakeArgs&&... make_args) {
    for (std::size_t begin = 0; begin < count; begin += kLookupBlock) {
      const std::size_t end = std::min(count, begin + kLookupBlock);
      Entry* found[kLookupBlock];
      std::size_t absent[kLookupBlock];
      std::size_t absent_count = 0;
      {
        const metrics::ReaderLock shared(lock_);
        for (std::size_t k = begin; k < end; ++k) {
          Slot* slot = live_->find(name_at(k));  // asks for the entry's line (SlotEqual)
          found[k - begin] = slot == nullptr ? nullptr : &slot->entry;
        }
        for (std::size_t k = begin; k < end; ++k) {
          if (found[k - begin] != nullptr) {
            effect(k, *found[k - begin]);
          } else {
            absent[absent_count++] = k;
          }
        }
      }
      for (std::size_t i = 0; i < absent_count; ++i) {
        const std::size_t k = absent[i];
        if (!upsert(name_at(k), [&](Entry& entry) { effect(k, entry); }, make_args...)) refused(k);
      }
    }
  }

  // --- Drained tables (the aggregation thread).

  // Swaps the live generation for a new one with room for `room` names, made before the
  // exclusive lock is taken: the only step under the lock is the swap. Returns the old
  // generation, which no writer reaches any more (read it, then let it go). Sets `shrunk`
  // when the old one had room for more than twice `room` names (and 1,024): that room is
  // given back when it goes.
  std::unique_ptr<Generation> retire(std::size_t room, bool& shrunk) {
    auto next = std::make_unique<Generation>();
    next->index.reserve(room);
    {
      const metrics::WriterLock exclusive(lock_);
      live_.swap(next);
    }
    shrunk = next->index.max_load() > 2 * std::max(room, kKeepAtLeast);
    return next;
  }

  // --- Kept tables (the aggregation thread).

  // Calls fn(Slot&) for every slot with no lock held (after taking the slots inserted since
  // the last call under one short exclusive lock). Writers may update the entries meanwhile.
  template <class Fn>
  void visit_listed(Fn&& fn) {
    {
      const metrics::WriterLock exclusive(lock_);
      taken_.swap(fresh_);
    }
    listed_slots_.insert(listed_slots_.end(), taken_.begin(), taken_.end());
    // The room of a wave of new names is not kept twice: the list of all slots has it.
    if (taken_.capacity() > kKeepAtLeast) {
      std::vector<Slot*>().swap(taken_);
    } else {
      taken_.clear();
    }
    walk(listed_slots_, [](Slot* slot) { return slot; }, fn);
  }

  // Removes the listed slots for which `remove(Slot&)` returns true when asked again under
  // the exclusive lock (no writer runs then), kRemoveBatch candidates per holding of the
  // lock, so that no writer waits longer than one batch. `candidates` are positions in the
  // visit order of the last visit_listed. Gives back the index's room once some went (see
  // trim) and the store once the table is empty. Returns how many went; `shrunk` is set when
  // room was given back.
  template <class Remove>
  std::size_t remove_listed(std::span<const std::size_t> candidates, Remove&& remove, bool& shrunk) {
    static constexpr std::size_t kRemoveBatch = 1024;
    std::size_t removed = 0;
    for (std::size_t begin = 0; begin < candidates.size(); begin += kRemoveBatch) {
      const std::size_t end = std::min(candidates.size(), begin + kRemoveBatch);
      const metrics::WriterLock exclusive(lock_);
      for (std::size_t k = begin; k < end; ++k) {
        Slot*& slot = listed_slots_[candidates[k]];
        if (!remove(*slot)) continue;
        live_->erase(*slot);
        slot = nullptr;
        ++removed;
      }
    }
    if (removed == 0) return 0;
    std::erase(listed_slots_, nullptr);
    const metrics::WriterLock exclusive(lock_);
    shrunk = trim(live_->index);
    if (live_->index.empty()) {
      live_->store.clear();
      shrunk = true;
    }
    return removed;
  }

  // --- Any thread.

  std::size_t size() const {
    const metrics::ReaderLock shared(lock_);
    return live_->index.size();
  }
  // Entries the live index has room for without growing.
  std::size_t capacity() const {
    const metrics::ReaderLock shared(lock_);
    return live_->index.max_load();
  }

  // Runs `fn(const Generation&)` with the table held shared (inspection, tests).
  template <class Fn>
  decltype(auto) with_shared(Fn&& fn) const {
    const metrics::ReaderLock shared(lock_);
    return fn(std::as_const(*live_));
  }
  // Runs `fn(Generation&)` with the table held exclusively (inspection, tests).
  template <class Fn>
  decltype(auto) with_exclusive(Fn&& fn) {
    const metrics::WriterLock exclusive(lock_);
    return fn(*live_);
  }

 private:
  // A table keeps room for at least this many names whatever it gives back.
  static constexpr std::size_t kKeepAtLeast = 1024;
  // Names upsert_all looks up under one shared lock before it applies their effects.
  static constexpr std::size_t kLookupBlock = 16;

  // Gives back the index's room beyond twice what its entries (and kKeepAtLeast) need.
  // Returns whether it did.
  static bool trim(Index& index) {
    if (index.max_load() <= 2 * std::max(index.size(), kKeepAtLeast)) return false;
    index.rehash(static_cast<std::size_t>(static_cast<double>(index.size()) / index.max_load_factor()) + 1);
    return true;
  }

  const std::size_t max_entries_;
  const bool listed_;
  mutable ReadMostlyLock lock_;
  std::unique_ptr<Generation> live_ GUARDED_BY(lock_) = std::make_unique<Generation>();
  std::vector<Slot*> fresh_ GUARDED_BY(lock_);  // listed slots inserted since the last visit

  // The aggregation thread's own.
  std::vector<Slot*> listed_slots_;  // every slot of a listed table, nulls while removing
  std::vector<Slot*> taken_;         // fresh_ as taken, kept for its room while small
};

// One counter's amount summed over `records` records by a receiver that holds its counters
// back (pending_counters.h), with the hash of its name.
struct CounterSum {
  metrics::SharedName name;
  std::size_t hash = 0;
  std::uint64_t amount = 0;   // saturating, as the counter itself
  std::uint64_t records = 0;  // counter records summed in amount
};

// One timer's values held back by a receiver (pending_timers.h), with its name and its hash:
// values as their slots (numbered by Timer::slot_map_of) and values kept whole. The name is
// the receiver's, valid for the call it is handed to.
struct TimerValues {
  const metrics::SharedName* name = nullptr;
  std::size_t hash = 0;
  std::span<const std::uint16_t> slots;
  std::span<TimerValue> values;
};

// What one aggregation pass removed from the tables and gave back.
struct Eviction {
  std::size_t timers = 0;
  std::size_t gauges = 0;
  bool shrunk = false;  // a table's index or store was given back
  std::size_t total() const noexcept { return timers + gauges; }
};

// What set_insert did with a member.
enum class SetInsert { Taken, NameRefused, MemberRefused };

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
  // counter_add for every sum; returns how many records the sums the full table refused held.
  std::uint64_t counter_add_all(std::span<const CounterSum> sums);
  // Records `count` occurrences of the value.
  bool timer_record(metrics::HashedName name, std::uint64_t nanos, std::uint64_t count = 1);
  // Records every value of one timer under one table lookup (a receiver that holds values
  // back, pending_timers.h).
  bool timer_record_all(metrics::HashedName name, std::span<const std::uint16_t> slots, std::span<const TimerValue> values);
  // timer_record_all for every timer's slots and values; returns how many slots and values the
  // timers the full table refused held.
  std::uint64_t timer_record_each(std::span<const TimerValues> timers);
  // Adds a member (the hash of its text) to the set `name`, unless the set holds
  // `max_members` other members already.
  SetInsert set_insert(metrics::HashedName name, std::uint64_t member_hash, std::size_t max_members = SIZE_MAX);

  // --- Aggregation side (the aggregation thread; never nest these calls). None of them
  // holds a table lock while it calls `fn`: writers go on meanwhile, waiting at most for a
  // swap or a bounded batch of removals.

  // Calls fn(const SharedName&, Timer&) for every timer, timers table held exclusively.
  // Timers stay in the table (inspection, tests).
  template <class Fn>
  void visit_timers(Fn&& fn) {
    timers_.with_exclusive([&](auto& generation) {
      generation.for_each([&](auto& slot) { fn(slot.name, slot.entry); });
    });
  }

  // Calls fn(const SharedName&, Timer&) -> bool (whether the timer had values) for every
  // timer while writers record into them (Timer::aggregate reads and clears one, and a value
  // recorded meanwhile counts in this aggregation or the next). A timer that had none for
  // idle_intervals calls in a row, and got none since, is removed. Returns how many went.
  template <class Fn>
  std::size_t aggregate_timers(Fn&& fn) {
    idle_.clear();
    std::size_t position = 0;
    timers_.visit_listed([&](auto& slot) {
      if (fn(slot.name, slot.entry)) {
        slot.idle.count = 0;
      } else if (++slot.idle.count >= idle_intervals_) {
        idle_.push_back(position);
      }
      ++position;
    });
    if (idle_.empty()) return 0;
    return timers_.remove_listed(idle_, [](auto& slot) { return slot.entry.quiet(); }, timers_shrunk_);
  }

  // Calls fn(const SharedName&, std::uint64_t value) for every counter (zero values included),
  // then removes them all. The table keeps the room the largest of the last idle_intervals
  // drains needed and gives back the rest. Writers meet an empty table from the swap on.
  template <class Fn>
  void drain_counters(Fn&& fn) {
    const auto retired = counters_.retire(remember_counter_drain(counters_.size()), counters_shrunk_);
    retired->for_each([&](const auto& slot) { fn(slot.name, slot.entry.value()); });
    correct_counter_drain(retired->size());
  }

  // Calls fn(const SharedName&, std::size_t distinct_members) for every set, then removes them
  // all, keeping the table's capacity.
  template <class Fn>
  void drain_sets(Fn&& fn) {
    bool shrunk = false;
    const auto retired = sets_.retire(sets_.size(), shrunk);
    retired->for_each([&](const auto& slot) { fn(slot.name, slot.entry.size()); });
  }

  // Calls fn(const SharedName&, std::vector<std::uint64_t> member_hashes) for every set, then
  // removes them all, as drain_sets does (an orderly stop carries the members over).
  template <class Fn>
  void drain_set_members(Fn&& fn) {
    bool shrunk = false;
    const auto retired = sets_.retire(sets_.size(), shrunk);
    retired->for_each([&](const auto& slot) { fn(slot.name, slot.entry.members()); });
  }

  // Calls fn(const SharedName&, std::uint64_t value) for every gauge whose age at the clock's
  // current time is strictly below `lifetime`; then removes those that were not (and were not
  // updated since). Returns how many went.
  template <class Fn>
  std::size_t aggregate_gauges(std::chrono::nanoseconds lifetime, Fn&& fn) {
    const std::uint64_t now = now_seconds_since_baseline();
    stale_.clear();
    std::size_t position = 0;
    gauges_.visit_listed([&](auto& slot) {
      if (slot.entry.is_fresh(now, lifetime)) {
        fn(slot.name, slot.entry.value());
      } else {
        stale_.push_back(position);
      }
      ++position;
    });
    if (stale_.empty()) return 0;
    // A gauge updated since the visit is fresh at `now` again and stays.
    return gauges_.remove_listed(
        stale_, [&](auto& slot) { return !slot.entry.is_fresh(now, lifetime); }, gauges_shrunk_);
  }

  // Calls fn(const SharedName&, std::uint64_t value) for every gauge whose age at the clock's
  // current time is strictly below `lifetime`. Gauges table held shared; nothing is removed.
  template <class Fn>
  void visit_fresh_gauges(std::chrono::nanoseconds lifetime, Fn&& fn) const {
    const std::uint64_t now = now_seconds_since_baseline();
    gauges_.with_shared([&](const auto& generation) {
      generation.for_each([&](const auto& slot) {
        if (slot.entry.is_fresh(now, lifetime)) fn(slot.name, slot.entry.value());
      });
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
  // Records the size of this drain as seen before its swap; returns the largest of the last
  // idle_intervals.
  std::size_t remember_counter_drain(std::size_t size);
  // Records the size the drain had after all (writers may have added names before the swap).
  void correct_counter_drain(std::size_t size);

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
  std::vector<std::size_t> idle_;   // timers idle long enough, as positions in the visit
  std::vector<std::size_t> stale_;  // gauges past their lifetime, the same

  Table<Timer, IdleTicks> timers_;
  Table<Gauge> gauges_;
  Table<Counter> counters_;
  Table<Set> sets_;
};

}  // namespace dataset

}  // namespace velmard::aggregator
