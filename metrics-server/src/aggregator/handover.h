#pragma once
// Handover: how an interval in progress survives an orderly restart, so that the first
// snapshot after a start covers one interval and nothing is lost or counted twice.
//
// At an orderly stop the aggregation thread does not send the interval in progress short: it
// writes it to the cache directory (carry_over.h) for the next process. At start-up, before
// any input runs, the next process takes that file back. While the interval it belongs to
// lasts, it becomes part of this process's first interval (timers, gauges and sets into the
// tables, counters into the first snapshot), whose snapshot is stamped with that interval's
// end; once that interval is over, it is sent first as a snapshot of its own, with the stamp
// it would have had, and this process starts on the next boundary.
// Without a writable cache directory the stop sends the interval in progress as its last
// snapshot. A start that finds no file to take (a first start, a crash, such a stop) cannot
// know whether the last run sent the next boundary's stamp, so its first snapshot takes the
// second boundary (tick.h).
//
// Built once by aggregator_task on the main thread, then moved to the aggregation thread,
// which alone uses it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <metrics_server/aggregator/carry_over.h>
#include <metrics_server/aggregator/snapshot.h>
#include <metrics_server/daemon/config.h>

namespace velmard::aggregator {

class Aggregator;

// The directory the aggregator's carried interval lives in: the section's cache_directory,
// else $XDG_CACHE_HOME/velmard (~/.cache/velmard); nothing when no home is known.
std::optional<std::filesystem::path> carry_over_directory(const Config& config);

// What a start does with a carried interval, given the wall clock's whole seconds.
enum class CarriedInterval {
  Merge,       // the interval lasts: part of this process's first one
  SendFirst,   // the interval is over (or lies ahead of a clock set back): sent on its own
};
CarriedInterval place_carried(const CarryOver& carry, std::uint64_t now_s) noexcept;

// The counter every first snapshot after a refused carried interval file carries.
inline constexpr const char* kCarryOverRejectedName = "_velmard.aggregator.carry_over_rejected";

class Handover {
 public:
  // No cache directory: stops send their last interval, starts wait for the second boundary.
  Handover() = default;
  Handover(Handover&&) = default;
  Handover& operator=(Handover&&) = default;

  // Takes the carried interval from `directory` (created when missing; not usable unless
  // writable) and places it at `now_s`: merged into `aggregator`'s tables, or kept to be sent
  // first. Logs and counts a file it refuses. REQUIRES: no input of `aggregator` runs yet.
  static Handover at_start(std::optional<std::filesystem::path> directory, Aggregator& aggregator, Nanos interval,
                           std::uint64_t now_s);

  // A start that failed after at_start: puts the interval it took back in place for the next
  // start. The aggregation thread, once it runs, lets go of it instead (take_earlier).
  void give_back();

  // The stamp of this process's first snapshot, its thread's wall clock reading `now_s`, for
  // an interval of `whole` seconds.
  std::uint64_t first_stamp(std::uint64_t now_s, std::uint64_t whole) const noexcept;
  // The latest stamp already given (by the previous process, or to the interval sent first);
  // every later stamp lies above it.
  std::optional<std::uint64_t> last_stamp() const noexcept { return last_stamp_; }
  // The previous process's finished interval, to be sent before anything else; once. The
  // interval taken over is this run's from then on (give_back no longer applies).
  std::optional<AggregatedTimestamp> take_earlier() noexcept;
  // Adds to the first snapshot built what it carries besides the tables: the carried counters
  // and the refusal count. Every later call does nothing.
  void complete_first(AggregatedTimestamp& snapshot);

  // The orderly stop, once the inputs have handed over: the interval in progress, which the
  // next snapshot stamped `stamp` would cover, is written for the next process. Returns that
  // snapshot instead when it cannot be (no cache directory, a failed write), to be sent.
  std::optional<AggregatedTimestamp> stop(Aggregator& aggregator, std::uint64_t stamp, std::size_t expected_size);
  // Whether stop writes for the next process (a cache directory was usable at the start).
  bool carries() const noexcept { return directory_.has_value(); }

 private:
  std::optional<std::filesystem::path> directory_;
  std::uint64_t whole_ = 1;
  Nanos interval_{};
  std::optional<std::uint64_t> merged_stamp_;  // the first stamp, when an interval was merged
  std::optional<std::uint64_t> last_stamp_;
  std::optional<AggregatedTimestamp> earlier_;
  std::optional<CarryOver> taken_;  // as read, until the aggregation thread runs
  std::vector<CarryOver::Value> counters_;  // for the first snapshot
  std::uint64_t rejected_ = 0;
  bool first_done_ = false;
};

// A carried interval as the snapshot stamped `stamp` that it would have been.
AggregatedTimestamp snapshot_of(const CarryOver& carry, const Aggregator& aggregator, std::uint64_t stamp);

}  // namespace velmard::aggregator
