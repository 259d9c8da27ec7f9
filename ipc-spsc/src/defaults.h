#pragma once
// The collector's IPC defaults, defined once: the server builder, the receiver builder and
// the configuration file all fall back to these. Constants only; safe to include anywhere.

#include <cstdint>
#include <string_view>

namespace ipc_spsc::defaults {

// The abstract socket the collector listens on, "@" standing for the leading NUL byte.
inline constexpr std::string_view kSocketAddress = "@metrics-collector";
// The shared-memory name prefix of the client queues.
inline constexpr std::string_view kQueuesPath = "/metrics-collector-queues";
inline constexpr std::uint64_t kQueueLength = 100000;  // records per client queue
inline constexpr std::uint64_t kBatchSize = 100;       // records a consumer reads at a time
inline constexpr std::uint64_t kThreads = 4;           // queue processing threads
// Permission bits of a queue that cannot be made private to its client (set as they are,
// whatever the umask): the collector's user and group may read and write it, nobody else.
inline constexpr std::uint32_t kQueueMode = 0660;
// Queues one user may hold at once.
inline constexpr std::uint64_t kMaxQueuesPerUser = 1024;
// Bytes of resolved metrics the collector's channel may hold (32 bytes a metric).
inline constexpr std::uint64_t kMemoryBuffer = 10485760;

}  // namespace ipc_spsc::defaults
