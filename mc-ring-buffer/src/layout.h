#pragma once
// The shared-memory layout of one queue, shared byte for byte with the database processes:
// a 64-byte header (SharedQueueData) followed by `length` 24-byte Metric slots.
//
//   offset 0   read      u64, written by the consumer: the slot it will read next
//   offset 8   write     u64, written by the producer: one past the last visible slot
//   offset 16  overflow  u8 (0 or 1): set by the producer when it dropped a record
//   offset 17  reserved  47 zero bytes
//   offset 64  slots     slot i at 64 + 24 * i
//
// Indices advance as (i + 1) mod length; the queue is empty exactly when read == write, so at
// most length - 1 records are pending. Both sides live in different processes: only the
// lock-free atomics below are shared, never a lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <metrics/metric.h>

namespace mc_ring_buffer {

struct SharedQueueData {
  std::atomic<std::uint64_t> read;
  std::atomic<std::uint64_t> write;
  std::atomic<std::uint8_t> overflow;
  std::uint8_t reserved[47];
};

inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kSlotSize = sizeof(metrics::Metric);

static_assert(sizeof(SharedQueueData) == kHeaderSize);
static_assert(kSlotSize == 24);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::uint8_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint64_t>) == 8 && sizeof(std::atomic<std::uint8_t>) == 1);

// Size in bytes of the object of a queue of `length` slots, 64 + 24 * length, or nothing when
// that does not fit in a signed 64-bit byte count (what ftruncate and mmap accept).
constexpr std::optional<std::int64_t> queue_object_size(std::uint64_t length) noexcept {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (length > (kMax - kHeaderSize) / kSlotSize) return std::nullopt;
  return static_cast<std::int64_t>(kHeaderSize + kSlotSize * length);
}

// The slots of the queue whose header is at `shared`.
inline metrics::Metric* slots_of(SharedQueueData* shared) noexcept {
  return reinterpret_cast<metrics::Metric*>(reinterpret_cast<unsigned char*>(shared) + kHeaderSize);
}

}  // namespace mc_ring_buffer
