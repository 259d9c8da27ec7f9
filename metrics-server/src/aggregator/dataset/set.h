#pragma once
// Set: the distinct members one set name received since the last aggregation, each kept as
// the 64-bit hash of its text, so that a member costs 8 bytes whatever its length.
//
// Lives in the data set's sets table; members are added by any number of dispatching threads
// under the table's shared lock plus the set's own mutex, and the aggregation thread reads the
// count and removes every set once the table swapped them out of every writer's reach.
// Hot path: insert.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include <metrics/mutex.h>

namespace velmard::aggregator::dataset {

class Set {
 public:
  Set() = default;
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  // Allocates only when the set grows past its room. A new member of a set that holds
  // `max_members` already is refused (false); members it holds are taken as ever.
  bool insert(std::uint64_t member_hash, std::size_t max_members) {
    const metrics::MutexLock guard(mutex_);
    if (members_.size() >= max_members) return members_.contains(member_hash);
    members_.insert(member_hash);
    return true;
  }
  std::vector<std::uint64_t> members() const {
    const metrics::MutexLock guard(mutex_);
    return {members_.begin(), members_.end()};
  }
  std::size_t size() const {
    const metrics::MutexLock guard(mutex_);
    return members_.size();
  }

 private:
  mutable metrics::Mutex mutex_;
  boost::unordered_flat_set<std::uint64_t> members_ GUARDED_BY(mutex_);
};

}  // namespace velmard::aggregator::dataset
