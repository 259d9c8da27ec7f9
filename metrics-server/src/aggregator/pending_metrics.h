#pragma once
// PendingMetrics: what one receive thread holds back from the shared Aggregator, its counter
// sums (pending_counters.h), its timer values (pending_timers.h) and the received count of its
// datagrams, flushed together: timers and sums first, the received count last, so that a
// reader who sees the count finds the metrics in the tables.
//
// The names holder's two places of a name serve one each: counter_place the pending counters,
// timer_place the pending timers (pending_rounds.h). Owned by one receive thread. Hot paths:
// add_counter, add_timer.

#include <cstdint>
#include <memory>

#include <metrics/clock.h>
#include <metrics/names_holder.h>

#include <metrics_server/aggregator/pending_counters.h>
#include <metrics_server/aggregator/pending_timers.h>

namespace velmard::aggregator {

class PendingMetrics {
 public:
  explicit PendingMetrics(const std::shared_ptr<Aggregator>& aggregator, metrics::ClockPtr clock = metrics::system_clock())
      : counters_(aggregator, clock), timers_(aggregator, clock) {}

  void add_counter(const metrics::MetricNamesHolder::Tagged& name, std::uint64_t amount) {
    counters_.add(name.name, name.counter_place, amount);
  }
  void add_timer(const metrics::MetricNamesHolder::Tagged& name, std::uint64_t nanos, std::uint64_t count = 1) {
    timers_.add(name.name, name.timer_place, nanos, count);
  }
  void count_received(std::uint64_t metrics) noexcept { counters_.count_received(metrics); }

  // After a batch of datagrams, while more may be queued.
  void flush_if_due() noexcept {
    if (timers_.due() || counters_.due()) flush();
  }
  void flush() noexcept {
    timers_.flush();
    counters_.flush();
  }

 private:
  PendingCounters counters_;
  PendingTimers timers_;  // destroyed first: its values go before the received count
};

}  // namespace velmard::aggregator
