#include "pending_timers.h"

#include <span>
#include <utility>

#include <metrics_server/aggregator/aggregator.h>

namespace velmard::aggregator {

PendingTimers::PendingTimers(std::shared_ptr<Aggregator> aggregator, metrics::ClockPtr clock)
    : aggregator_(std::move(aggregator)), clock_(std::move(clock)) {}

PendingTimers::~PendingTimers() { flush(); }

bool PendingTimers::due() noexcept {
  return !values_.empty() && clock_->monotonic_coarse_now() - first_at_ >= kFlushAge;
}

void PendingTimers::flush() noexcept {
  if (values_.empty()) return;
  // Each name's values together, in their order of arrival: a counting sort by name, after
  // which a name's `values` is where its values end in grouped_.
  std::uint32_t start = 0;
  for (Name& name : names_) start += std::exchange(name.values, start);
  grouped_.resize(values_.size());  // keeps its room: the next rounds allocate nothing
  for (const Value& value : values_) grouped_[names_[value.name].values++] = dataset::TimerValue{value.nanos, value.count};
  std::uint32_t begin = 0;
  for (const Name& name : names_) {
    aggregator_->record_timings(metrics::HashedName(name.name, name.hash),
                               std::span(grouped_).subspan(begin, name.values - begin));
    begin = name.values;
  }
  names_.clear();
  values_.clear();
  rounds_.next();
}

}  // namespace velmard::aggregator
