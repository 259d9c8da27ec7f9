#pragma once
// PendingCounters: the counter amounts one receive thread took in and has not yet flushed to
// the shared Aggregator, summed per name, and the metrics its datagrams count in
// "_velmard.aggregator.received".
//
// A receive thread adds every counter record here instead of updating the shared table, and
// flushes the sums in one pass when its socket has nothing more queued, when it holds
// kFlushRecords records, or kFlushAge after the first of them: a name seen many times
// between flushes costs the table's lock and its atomic addition once, and the threads of
// one input stop trading the cache lines of their common names record by record. Totals stay
// exact: each sum keeps how many records it holds, so a name its full table refuses is
// counted once per record, as a direct update would be. The received count is flushed
// after the sums, so a reader that sees it finds the counters in the table too.
//
// Owned by one receive thread. Each sum keeps a reference to its name, so a names holder's
// sweep does not let go of a name with a sum still pending. Hot path: add.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <metrics/clock.h>
#include <metrics/shared_name.h>

#include <metrics_server/aggregator/dataset/dataset.h>
#include <metrics_server/aggregator/pending_rounds.h>

namespace velmard::aggregator {

class Aggregator;

class PendingCounters {
 public:
  static constexpr std::size_t kFlushRecords = 65536;
  static constexpr std::chrono::milliseconds kFlushAge{20};

  explicit PendingCounters(std::shared_ptr<Aggregator> aggregator, metrics::ClockPtr clock = metrics::system_clock());
  PendingCounters(const PendingCounters&) = delete;
  PendingCounters& operator=(const PendingCounters&) = delete;
  // Flushes what is still pending.
  ~PendingCounters();

  // One counter record of `amount` for `name` (interned by the caller). `place` is the word the
  // caller's names holder keeps for this name for the pending counters alone (pending_rounds.h;
  // kFirstSight at first sight). A name longer than the aggregator's bound goes straight to
  // the aggregator, which drops and counts it. Hot path.
  void add(metrics::HashedName name, std::uint64_t& place, std::uint64_t amount);
  // Metrics of a datagram, counted in the aggregator's received count at the next flush.
  void count_received(std::uint64_t metrics) noexcept { received_ += metrics; }

  // Whether the sums are due for a flush although more datagrams are queued: enough
  // records, or the oldest of them waited kFlushAge.
  bool due() noexcept;
  // Applies every sum to the aggregator, then the received count; leaves nothing pending.
  void flush() noexcept;

 private:
  using Sum = dataset::CounterSum;
  // Sums handed to the aggregator at once: their names are fetched ahead of the hand-over,
  // and let go of right after it, while their lines are still in this thread's cache.
  static constexpr std::size_t kFlushChunk = 256;

  static_assert(kFlushRecords < PendingRounds::kMaxEntries);

  // A name's first record in this round: a sum for it, or false when the name is longer than
  // the aggregator takes and went to the aggregator directly (checked once a round, so a name
  // with a sum fits).
  bool start_sum(metrics::HashedName name, std::uint64_t& place, std::uint64_t amount);

  std::shared_ptr<Aggregator> aggregator_;
  metrics::ClockPtr clock_;
  std::uint64_t max_name_length_;
  // This round's sums in order of first sight: a flush walks and clears only these.
  std::vector<Sum> sums_;
  PendingRounds rounds_;  // a place indexes sums_
  std::size_t records_ = 0;
  std::uint64_t received_ = 0;
  metrics::Clock::MonotonicTime first_at_{};
};

inline void PendingCounters::add(metrics::HashedName name, std::uint64_t& place, std::uint64_t amount) {
  if (!rounds_.has_entry(place) && !start_sum(name, place, amount)) return;
  if (records_ == 0) first_at_ = clock_->monotonic_coarse_now();
  Sum& sum = sums_[PendingRounds::entry(place)];
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  sum.amount = sum.amount > kMax - amount ? kMax : sum.amount + amount;
  ++sum.records;
  ++records_;
}

}  // namespace velmard::aggregator
