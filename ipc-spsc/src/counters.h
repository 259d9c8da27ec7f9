#pragma once
// What the IPC server refused or gave up, counted for the collector's internal metrics
// (which take each count with exchange(0) when they report it). Process-wide atomics: the
// accept loop and the processing threads add, the collector's worker takes.

#include <atomic>
#include <cstdint>

namespace ipc_spsc::counters {

// Connections whose queue could not be created (no room in /dev/shm, no descriptor, ...).
extern std::atomic<std::uint64_t> REFUSED_QUEUES;
// Queues dropped because their object changed under the collector (a bus error on access).
extern std::atomic<std::uint64_t> DROPPED_QUEUES;
// Connections refused for their peer's credentials or for the per-user queue limit.
extern std::atomic<std::uint64_t> REFUSED_CONNECTIONS;

inline void count(std::atomic<std::uint64_t>& counter) noexcept { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace ipc_spsc::counters
