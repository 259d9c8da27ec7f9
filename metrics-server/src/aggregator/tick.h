#pragma once
// The tick of the "Aggregation" thread: it wakes on a drift-free monotonic schedule aligned to
// the wall clock, turns the shared Aggregator's tables into one snapshot (aggregate), and
// offers a copy to every backend channel without ever waiting for a backend (deliver). It
// owns the channels' sending ends; closing them at the orderly stop ends the backend threads.
// Everything here runs on the aggregation thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <metrics/clock.h>

#include <metrics_server/aggregator/handover.h>
#include <metrics_server/aggregator/snapshot.h>
#include <metrics_server/backends/snapshot_channel.h>
#include <metrics_server/daemon/config.h>
#include <metrics_server/daemon/roles.h>

namespace velmard::aggregator {

class Aggregator;

// Builds one snapshot stamped `timestamp`: timers with values (their histograms cleared),
// then every counter (the table emptied), then the fresh gauges, then each set's number of
// distinct members as a gauge (the sets emptied), then "_velmard.aggregator.received" (the
// count reset), with the statsd input on "_velmard.aggregator.statsd_bad_lines", and the inputs'
// losses (input_losses.h).
// Only the aggregation thread calls it.
// `expected_size` (the previous snapshot's size) saves regrowing the list on every tick.
// Timers carry their histogram slots as the backends read them (Aggregator::slot_plan), or
// every slot when `with_buckets`.
AggregatedTimestamp aggregate(Aggregator& aggregator, std::uint64_t timestamp, std::size_t expected_size = 0,
                              bool with_buckets = false);

// Offers a copy of `snapshot`, with every backend's losses added, to every sender in order,
// never waiting (processing::deliver_to_all).
void deliver(AggregatedTimestamp snapshot, std::vector<processing::SnapshotSender>& senders);

// The aggregation thread's body: sends the interval the last run left over when that one is
// over (handover.h), waits for the first stamp (Handover::first_stamp), then one tick per
// `interval`, each stamped with the boundary it falls on, until `terminate` is set. Then the
// orderly stop: it waits (at most 3 s) until every input of the aggregator has handed over
// its last metrics (Aggregator::feeds). When the stop came after a boundary whose tick had not
// run yet, it takes that tick's snapshot first. The interval in progress then goes to the
// next process (Handover::stop), or, when it cannot, into a last snapshot stamped with the
// first boundary after the stop. It offers what it took to every backend, closes the channels
// and waits until every backend has delivered it, at most 4.5 s after the stop began.
//
// Stamps: carbon keeps the last value written for a timestamp and Prometheus drops a second
// sample of a series with the same timestamp, so two snapshots must never share one, not
// even across a restart. A run that hands its interval in progress over sends no stamp
// after its stop, so a start that takes it over stamps its first snapshot with the carried
// interval's end, or with the first boundary after the start when that interval is over.
// Any other start (nothing handed over) takes the second boundary after it (first_stamp),
// which is later than the first boundary after the last run's stop, the latest stamp that
// run can have sent.
// REQUIRES: interval >= 1 s.
// The stamp of a process's first snapshot when the last one may have sent its interval in
// progress: the second multiple of `whole` seconds after `now_s`.
std::uint64_t first_stamp(std::uint64_t now_s, std::uint64_t whole);

// How long an orderly stop waits for the inputs, and for the backends (counted from the
// stop's beginning).
struct StopBounds {
  std::chrono::milliseconds inputs{3000};
  std::chrono::milliseconds backends{4500};
};

void run_aggregation(Aggregator& aggregator, std::vector<processing::SnapshotSender> senders, Nanos interval,
                     const TerminationFlag& terminate, metrics::Clock& clock, StopBounds bounds = {},
                     Handover handover = {});

}  // namespace velmard::aggregator
