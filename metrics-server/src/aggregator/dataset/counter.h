#pragma once
// Counter: the sum of the amounts added to one counter name since it entered the data set.
//
// Lives in the data set's counters table; updated by any number of dispatching threads under
// the table's shared lock, read and removed by the aggregation thread under its exclusive lock.
// Hot path: add (one compare-and-swap).

#include <cstdint>

#include <velmard/aggregator/dataset/atomic_saturating.h>

namespace velmard::aggregator::dataset {

struct Counter {
  AtomicSaturating inner;

  void add(std::uint64_t amount) noexcept { inner.saturating_add(amount); }
  std::uint64_t value() const noexcept { return inner.load(); }
};

}  // namespace velmard::aggregator::dataset
