/*
 * Defines the process-wide counts declared in counters.h, each starting at zero.
 */
#include "counters.h"

namespace ipc_spsc::counters {

std::atomic<std::uint64_t> REFUSED_QUEUES{0};
std::atomic<std::uint64_t> DROPPED_QUEUES{0};
std::atomic<std::uint64_t> REFUSED_CONNECTIONS{0};

}  // namespace ipc_spsc::counters
