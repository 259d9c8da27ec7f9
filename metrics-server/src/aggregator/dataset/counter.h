#pragma once
// Counter: the sum of the amounts added to one counter name since it entered the data set.
//
// Lives in the data set's counters table; updated by any number of dispatching threads under
// the table's shared lock, read and removed by the aggregation thread once the table swapped
// the generation that holds it out of every writer's reach.
// Hot path: add (one compare-and-swap).

#include <cstdint>

#include <metrics_server/aggregator/dataset/atomic_saturating.h>

namespace velmard::aggregator::dataset {

struct Counter {
  AtomicSaturating inner;

  // Saturating; a concurrent value() may see a wrapped sum for a moment, which the data set
  // rules out by draining counters only from a generation that no writer reaches any more.
  void add(std::uint64_t amount) noexcept { inner.saturating_add_unread(amount); }
  std::uint64_t value() const noexcept { return inner.load(); }
};

}  // namespace velmard::aggregator::dataset
