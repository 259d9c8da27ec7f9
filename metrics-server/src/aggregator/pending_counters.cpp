#include "pending_counters.h"

#include <limits>
#include <utility>

#include <velmard/aggregator/aggregator.h>

namespace velmard::aggregator {

PendingCounters::PendingCounters(std::shared_ptr<Aggregator> aggregator, metrics::ClockPtr clock)
    : aggregator_(std::move(aggregator)),
      clock_(std::move(clock)),
      max_name_length_(aggregator_->bounds().max_name_length) {}

PendingCounters::~PendingCounters() { hand_over(); }

void PendingCounters::add(metrics::HashedName name, std::uint64_t& place, std::uint64_t amount) {
  if (name.name->size() > max_name_length_) {
    aggregator_->apply(name, metrics::MetricKind::counter(amount));
    return;
  }
  if (records_ == 0) first_at_ = clock_->monotonic_coarse_now();
  if (place >> kIndexBits != round_) {
    place = (round_ << kIndexBits) | sums_.size();
    sums_.push_back(Sum{name.name, name.hash, 0, 0});
  }
  Sum& sum = sums_[place & ((std::uint64_t{1} << kIndexBits) - 1)];
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  sum.amount = sum.amount > kMax - amount ? kMax : sum.amount + amount;
  ++sum.records;
  ++records_;
}

bool PendingCounters::due() noexcept {
  if (records_ == 0) return false;
  return records_ >= kHandOverRecords || clock_->monotonic_coarse_now() - first_at_ >= kHandOverAge;
}

void PendingCounters::hand_over() noexcept {
  if (sums_.empty() && received_ == 0) return;
  for (const Sum& sum : sums_) {
    aggregator_->apply_counter_sum(metrics::HashedName(sum.name, sum.hash), sum.amount, sum.records);
  }
  sums_.clear();  // keeps its room: the next round allocates nothing for as many names
  records_ = 0;
  ++round_;
  aggregator_->count_received(std::exchange(received_, 0));
}

}  // namespace velmard::aggregator
