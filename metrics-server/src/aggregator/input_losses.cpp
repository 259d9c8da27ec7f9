/*
 * Appends the enabled loss counts to a snapshot as counters, taking each one as it goes, so that a
 * snapshot reports only what was lost since the one before.
 */
#include "input_losses.h"

#include <metrics/shared_name.h>

namespace velmard::aggregator {
namespace {

// Indexed by the value of Loss, so the order must follow the enum: UndecodableRecords is 2 and
// picks the third name.
constexpr std::array<std::string_view, kLossKinds> kNames = {
    "_velmard.aggregator.kernel_dropped",
    "_velmard.aggregator.invalid_kind_records",
    "_velmard.aggregator.undecodable_records",
    "_velmard.aggregator.set_members_dropped",
};

// One shared string per counter for every snapshot.
const metrics::SharedName& shared_name(std::size_t i) {
  // Built once, on the first call; the language makes this initialisation thread-safe.
  static const std::array<metrics::SharedName, kLossKinds> names = [] {
    std::array<metrics::SharedName, kLossKinds> made;
    for (std::size_t k = 0; k < kLossKinds; ++k) made[k] = metrics::make_shared_name(kNames[k]);
    return made;
  }();
  return names[i];
}

}  // namespace

std::string_view loss_name(Loss loss) noexcept { return kNames[static_cast<std::size_t>(loss)]; }

void InputLosses::take_into(std::vector<AggregatedMetric>& data) {
  for (std::size_t i = 0; i < kLossKinds; ++i) {
    if (!enabled_[i].load(std::memory_order_relaxed)) continue;
    data.push_back({shared_name(i), CounterValue{counts_[i].take()}});
  }
}

}  // namespace velmard::aggregator
