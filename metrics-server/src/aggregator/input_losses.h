#pragma once
// InputLosses: what the aggregator's inputs lost before a metric reached the data set, counted
// so that every backend sees it: datagrams the kernel dropped because a receive buffer was
// full, binary records refused one by one (an invalid kind tag, an undecodable record) and
// statsd set members beyond a set's bound.
//
// Each count is reported from the moment the input that can lose it is turned on (enable),
// in every snapshot, 0 included, so that a graph of it has no gaps and a rise is never
// mistaken for a new series. Written by any receive thread, taken by the aggregation thread.
// Hot path: add (a relaxed increment on the calling thread's slot, on losses only).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <metrics_server/aggregator/dataset/read_mostly_lock.h>
#include <metrics_server/aggregator/snapshot.h>

namespace velmard::aggregator {

enum class Loss : std::size_t {
  KernelDropped,       // datagrams of any UDP input dropped by the kernel: the socket's buffer was full
  InvalidKindRecords,  // binary records whose kind tag is outside 0..4
  UndecodableRecords,  // other binary records that could not be read, and cut datagram tails
  SetMembersDropped,   // statsd set members refused: the set held its bound of members
};
inline constexpr std::size_t kLossKinds = 4;

// The internal counter each loss is reported as.
std::string_view loss_name(Loss loss) noexcept;

class InputLosses {
 public:
  // From now on the count is in every snapshot. Any thread, at start-up.
  void enable(Loss loss) noexcept { enabled_[index(loss)].store(true, std::memory_order_relaxed); }
  void add(Loss loss, std::uint64_t count = 1) noexcept {
    if (count != 0) counts_[index(loss)].add(count);
  }
  // The enabled counts since the last take, appended to a snapshot's data; for the aggregation thread.
  void take_into(std::vector<AggregatedMetric>& data);
  // The count since the last take, without resetting it (inspection).
  std::uint64_t load(Loss loss) const noexcept { return counts_[index(loss)].load(); }

 private:
  static constexpr std::size_t index(Loss loss) noexcept { return static_cast<std::size_t>(loss); }

  std::array<dataset::ShardedCounter, kLossKinds> counts_;
  std::array<std::atomic<bool>, kLossKinds> enabled_{};
};

}  // namespace velmard::aggregator
