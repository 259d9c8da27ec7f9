#pragma once
// name_arena: the memory of metric names' blocks (shared_name.h).
//
// With a million names the name blocks are most of what the aggregator holds, and a general
// allocator spends a header and a 16-byte rounding on each (a 63-byte block takes 80 bytes).
// Blocks of up to kMaxArenaBytes are carved instead from slabs of kSlabBytes, one size class
// per multiple of 8 bytes, so that a block costs its size rounded up to 8; larger ones come
// from operator new. A slab whose blocks are all free goes back to the system at once, so the
// memory of evicted names returns as it goes.
//
// Process-wide: names move between threads and die wherever their last reference goes. Any
// thread may allocate and free; one mutex per size class, taken only when a name is made or
// freed, never per record. The arena is never destroyed (names with static storage may die
// after it would). Under AddressSanitizer every block comes from operator new, so that the
// sanitizer sees the lifetime of each name.

#include <cstddef>

namespace metrics::name_arena {

inline constexpr std::size_t kSlabBytes = std::size_t{256} << 10;
inline constexpr std::size_t kMaxArenaBytes = 512;

// Memory for a block of `bytes` bytes, aligned to 8. Throws std::bad_alloc when the system
// has none.
void* allocate(std::size_t bytes);
// Gives back a block from allocate(bytes), with the same `bytes`.
void deallocate(void* block, std::size_t bytes) noexcept;

// Slabs mapped at the moment (inspection, tests).
std::size_t slab_count() noexcept;

}  // namespace metrics::name_arena
