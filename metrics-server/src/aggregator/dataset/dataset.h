#pragma once
// The aggregator role's in-memory state: three tables of named metrics (counters, gauges,
// timers) that every input path updates through Aggregator::dispatch and that the
// aggregation thread reads and resets once per send interval.
//
// The Aggregator is created once and shared by reference counting among the UDP receiver,
// the in-process collector's worker and the aggregation thread. Any number of threads may
// dispatch at once; a known name costs a hash, a shared table lock (whose readers write no
// common cache line) and one atomic operation or one timer mutex, with no allocation. Only
// a new name takes a table exclusively.
// Table keys are references to the callers' shared name strings, never copies.
//
// Lock order: dispatch holds at most one table lock (plus one timer mutex inside the timers
// table). The aggregation thread uses the take/visit functions below one after another,
// never nested, in the order timers, counters, gauges.

#include <chrono>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <new>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include <metrics/collected_metric.h>
#include <metrics/error.h>
#include <metrics/result.h>
#include <metrics/shared_name.h>

#include <velmard/aggregator/dataset/counter.h>
#include <velmard/aggregator/dataset/gauge.h>
#include <velmard/aggregator/dataset/hdr_histogram.h>
#include <velmard/aggregator/dataset/read_mostly_lock.h>
#include <velmard/aggregator/dataset/timer.h>
#include <velmard/daemon/config.h>
#include <velmard/collector/sync_sink.h>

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

  // Applies `effect(Entry&)` to the entry of `name`, creating it first with `make_args...`
  // when absent. Hot path: a known name takes the lock shared and allocates nothing.
  template <class Effect, class... MakeArgs>
  void upsert(const metrics::SharedName& name, Effect&& effect, MakeArgs&&... make_args) {
    {
      std::shared_lock<ReadMostlyLock> shared(lock_);
      if (auto it = map_.find(name); it != map_.end()) {
        effect(it->second->entry);
        return;
      }
    }
    std::unique_lock<ReadMostlyLock> exclusive(lock_);
    auto it = map_.find(name);  // another thread may have inserted it meanwhile
    if (it == map_.end()) it = map_.emplace(name, make_slot(std::forward<MakeArgs>(make_args)...)).first;
    effect(it->second->entry);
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

  mutable ReadMostlyLock lock_;
  std::pmr::unsynchronized_pool_resource pool_;  // guarded by lock_ (exclusive); outlives map_
  Map map_;                                      // guarded by lock_
};

class DataSet {
 public:
  // Timers are created from `reference`'s parameters; gauge times come from `clock`.
  DataSet(HdrHistogram reference, MonotonicClock clock);
  DataSet(const DataSet&) = delete;
  DataSet& operator=(const DataSet&) = delete;

  // --- Writers: any thread. Hot path for known names.
  void counter_add(const metrics::SharedName& name, std::uint64_t amount);
  void gauge_update(const metrics::SharedName& name, std::uint64_t value);
  void gauge_add(const metrics::SharedName& name, std::uint64_t amount);
  void gauge_sub(const metrics::SharedName& name, std::uint64_t amount);
  void timer_record(const metrics::SharedName& name, std::uint64_t nanos);

  // --- Aggregation side (the aggregation thread; never nest these calls).

  // Calls fn(const SharedName&, Timer&) for every timer, timers table held exclusively.
  // Timers stay in the table; Timer::aggregate reads and clears one.
  template <class Fn>
  void visit_timers(Fn&& fn) {
    timers_.with_exclusive([&](auto& map) {
      for (auto& [name, slot] : map) fn(name, slot->entry);
    });
  }

  // Calls fn(const SharedName&, std::uint64_t value) for every counter (zero values included),
  // then removes them all, keeping the table's capacity. Counters table held exclusively.
  template <class Fn>
  void drain_counters(Fn&& fn) {
    counters_.with_exclusive([&](auto& map) {
      for (auto& [name, slot] : map) fn(name, slot->entry.value());
      map.clear();
    });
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

  // --- Inspection (tests, diagnostics): one short shared lock each. A counter read while
  // another thread pushes it past 2^64 - 1 may show the wrapped sum for that moment.
  std::optional<std::uint64_t> counter_value(std::string_view name) const;
  std::optional<std::uint64_t> gauge_value(std::string_view name) const;
  // The gauge's last update in seconds since the baseline.
  std::optional<std::uint64_t> gauge_last_update(std::string_view name) const;
  // A copy of the timer's histogram.
  std::optional<HdrHistogram> timer_histogram(std::string_view name) const;
  // The table key for `name` in the counters, gauges or timers table (null when absent).
  metrics::SharedName counter_key(std::string_view name) const;
  metrics::SharedName gauge_key(std::string_view name) const;
  metrics::SharedName timer_key(std::string_view name) const;

  std::uint64_t now_seconds_since_baseline() const noexcept {
    return AtomicInstant::seconds_since_baseline(clock_());
  }
  const HdrHistogram& reference_histogram() const noexcept { return reference_histogram_; }

 private:
  // Constant after construction.
  HdrHistogram reference_histogram_;
  MonotonicClock clock_;

  Table<Timer> timers_;
  Table<Gauge> gauges_;
  Table<Counter> counters_;
};

}  // namespace dataset

// Percentiles as configured (50 = 50th, 999 = 99.9th) to quantiles: p / 100 up to 100,
// p / 1000 from 101 on. Entries above 1000 are not meaningful; see check_percentiles.
std::vector<double> percentiles_to_quantiles(const std::vector<std::uint16_t>& percentiles);

// Refuses percentile entries above 1000 with a message naming the first one.
metrics::Result<void, metrics::Error> check_percentiles(const std::vector<std::uint16_t>& percentiles);

class Aggregator {
 public:
  // The timer histograms' parameters: lowest discernible value 1, highest trackable value 2,
  // 3 significant digits, growing with the values recorded.
  static constexpr std::uint64_t kLowestDiscernible = 1;
  static constexpr std::uint64_t kHighestTrackable = 2;
  static constexpr std::uint8_t kSignificantDigits = 3;

  // REQUIRES: every percentile <= 1000 (the configuration loader refuses larger ones).
  static std::shared_ptr<Aggregator> with_gauge_lifetime(std::vector<std::uint16_t> percentiles,
                                                         Nanos gauge_lifetime);
  // Gauge times come from monotonic_coarse_now(); this form takes a substitute (tests).
  static std::shared_ptr<Aggregator> with_gauge_lifetime(std::vector<std::uint16_t> percentiles,
                                                         Nanos gauge_lifetime,
                                                         dataset::MonotonicClock clock);

  Aggregator(std::vector<std::uint16_t> percentiles, Nanos gauge_lifetime, dataset::MonotonicClock clock);
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // Applies one metric to its counter, gauge or timer and counts it in metrics_received.
  // Thread-safe; blocks at most while a table lock or a timer's mutex is held. Hot path.
  void dispatch(const metrics::CollectedMetric& metric) noexcept;

  dataset::DataSet& dataset() noexcept { return dataset_; }
  const dataset::DataSet& dataset() const noexcept { return dataset_; }
  // One per configured percentile, in configuration order.
  const std::vector<double>& quantiles() const noexcept { return quantiles_; }
  Nanos gauge_lifetime() const noexcept { return gauge_lifetime_; }

  // dispatch calls since the last take (inspection only).
  std::uint64_t metrics_received() const noexcept { return metrics_received_.load(); }
  // Returns the dispatch calls since the last take and resets the count to 0; every call is
  // counted by exactly one take. For the aggregation thread.
  std::uint64_t take_metrics_received() noexcept { return metrics_received_.take(); }

 private:
  dataset::DataSet dataset_;
  std::vector<double> quantiles_;
  Nanos gauge_lifetime_;
  dataset::ShardedCounter metrics_received_;
};

// The SyncSink view of a shared Aggregator for the in-process collector: send dispatches
// and never fails, flush does nothing. Owned by the collector's worker thread.
class AggregatorSink {
 public:
  using Error = metrics::Error;

  explicit AggregatorSink(std::shared_ptr<Aggregator> aggregator) noexcept
      : aggregator_(std::move(aggregator)) {}

  metrics::Result<void, Error> send(const metrics::CollectedMetric& metric) {
    aggregator_->dispatch(metric);
    return {};
  }
  metrics::Result<void, Error> flush() { return {}; }

  const std::shared_ptr<Aggregator>& aggregator() const noexcept { return aggregator_; }

 private:
  std::shared_ptr<Aggregator> aggregator_;
};

static_assert(SyncSink<AggregatorSink>);

}  // namespace velmard::aggregator
