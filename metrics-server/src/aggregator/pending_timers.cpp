/*
 * Holds a receive thread's timer values in arrival order and regroups them by name when they are
 * flushed to the shared Aggregator. The header's add registers a name through start_name, then
 * stores the value as a slot or, through add_whole, whole. flush sorts both arrays by name, passes
 * on views into them and starts a new round.
 */
#include "pending_timers.h"

#include <algorithm>
#include <span>
#include <utility>

#include <metrics_server/aggregator/aggregator.h>

namespace velmard::aggregator {

PendingTimers::PendingTimers(std::shared_ptr<Aggregator> aggregator, metrics::ClockPtr clock)
    : aggregator_(std::move(aggregator)),
      clock_(std::move(clock)),
      slot_map_(aggregator_->timer_slot_map()),
      max_timer_value_(aggregator_->bounds().max_timer_value) {}

PendingTimers::~PendingTimers() { flush(); }

void PendingTimers::start_name(metrics::HashedName name, std::uint64_t& place) {
  place = rounds_.place_of(names_.size());
  names_.push_back(Name{name.name, name.hash, 0, 0});
}

void PendingTimers::add_whole(std::uint32_t index, std::uint64_t nanos, std::uint64_t count) {
  ++names_[index].values;
  values_.push_back(Value{index, nanos, count});
}

bool PendingTimers::due() noexcept {
  // With nothing held, first_at_ is left from an earlier round, so held_ is tested first.
  return held_ != 0 && clock_->monotonic_coarse_now() - first_at_ >= kFlushAge;
}

void PendingTimers::flush() noexcept {
  if (held_ == 0) return;
  // Each name's slots and values together, in their order of arrival: a counting sort by
  // name, after which a name's `slots` and `values` are where its own end in the grouped
  // arrays.
  std::uint32_t slots = 0, values = 0;
  // Turns counts into start offsets: slot counts 2, 3, 1 become 0, 2, 5. Placing the values below
  // moves each start on to its name's end: 2, 5, 6.
  for (Name& name : names_) {
    slots += std::exchange(name.slots, slots);
    values += std::exchange(name.values, values);
  }
  grouped_slots_.resize(slotted_.size());  // keep their room: the next rounds allocate nothing
  grouped_values_.resize(values_.size());
  for (const Slotted slotted : slotted_) {
    // The upper half picks the name; the cast keeps the lower half, the slot.
    grouped_slots_[names_[slotted >> 16].slots++] = static_cast<std::uint16_t>(slotted);
  }
  for (const Value& value : values_) {
    grouped_values_[names_[value.name].values++] = dataset::TimerValue{value.nanos, value.count};
  }
  timers_.clear();
  std::uint32_t slots_begin = 0, values_begin = 0;
  for (const Name& name : names_) {
    // Holds a pointer into names_ and views into the grouped arrays, so none of them may grow
    // before the hand-over below.
    timers_.push_back(dataset::TimerValues{&name.name, name.hash,
                                           std::span(grouped_slots_).subspan(slots_begin, name.slots - slots_begin),
                                           std::span(grouped_values_).subspan(values_begin, name.values - values_begin)});
    slots_begin = name.slots;
    values_begin = name.values;
  }
  for (std::size_t first = 0; first < names_.size(); first += kFlushChunk) {
    const std::size_t count = std::min(kFlushChunk, names_.size() - first);
    for (std::size_t k = first; k < first + count; ++k) __builtin_prefetch(names_[k].name.get(), 1);
    aggregator_->record_timings_each(std::span(timers_).subspan(first, count));
    for (std::size_t k = first; k < first + count; ++k) names_[k].name = nullptr;
  }
  names_.clear();
  slotted_.clear();
  values_.clear();
  held_ = 0;
  rounds_.next();
}

}  // namespace velmard::aggregator
