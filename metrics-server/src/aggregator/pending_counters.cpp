/*
 * Sums counter records per name within a round and hands the sums to the shared Aggregator. The
 * inline add in the header calls start_sum when a name's place belongs to no entry of the current
 * round; flush empties the sums and starts the next round, so all old places go stale together.
 */
#include "pending_counters.h"

#include <algorithm>
#include <span>
#include <utility>

#include <metrics_server/aggregator/aggregator.h>

namespace velmard::aggregator {

PendingCounters::PendingCounters(std::shared_ptr<Aggregator> aggregator, metrics::ClockPtr clock)
    : aggregator_(std::move(aggregator)),
      clock_(std::move(clock)),
      max_name_length_(aggregator_->bounds().max_name_length) {}

PendingCounters::~PendingCounters() { flush(); }

bool PendingCounters::start_sum(metrics::HashedName name, std::uint64_t& place, std::uint64_t amount) {
  // `place` stays as it was, so the name's next record comes through here again.
  if (name.name->size() > max_name_length_) {
    aggregator_->record(name, metrics::MetricKind::counter(amount));
    return false;
  }
  place = rounds_.place_of(sums_.size());
  sums_.push_back(Sum{name.name, name.hash, 0, 0});
  return true;
}

bool PendingCounters::due() noexcept {
  if (records_ == 0) return false;
  return records_ >= kFlushRecords || clock_->monotonic_coarse_now() - first_at_ >= kFlushAge;
}

void PendingCounters::flush() noexcept {
  // A datagram can raise received_ without leaving a sum, so both must be zero to skip.
  if (sums_.empty() && received_ == 0) return;
  for (std::size_t begin = 0; begin < sums_.size(); begin += kFlushChunk) {
    const std::span chunk = std::span(sums_).subspan(begin, std::min(kFlushChunk, sums_.size() - begin));
    for (const Sum& sum : chunk) __builtin_prefetch(sum.name.get(), 1);
    aggregator_->record_counter_sums(chunk);
    for (Sum& sum : chunk) sum.name = nullptr;
  }
  sums_.clear();  // keeps its room: the next round allocates nothing for as many names
  records_ = 0;
  rounds_.next();
  aggregator_->count_received(std::exchange(received_, 0));
}

}  // namespace velmard::aggregator
