#include "name_arena.h"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <new>

#include "mutex.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELMARD_NAME_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMARD_NAME_ARENA_ASAN 1
#endif
#endif

namespace metrics::name_arena {
namespace {

#ifdef VELMARD_NAME_ARENA_ASAN
constexpr bool kSlabs = false;  // the sanitizer sees each block (see the header)
#else
constexpr bool kSlabs = true;
#endif
constexpr std::size_t kGrain = 8;
constexpr std::size_t kClasses = kMaxArenaBytes / kGrain;

constexpr std::size_t rounded(std::size_t bytes) noexcept { return (bytes + kGrain - 1) / kGrain * kGrain; }

// The head of a slab, at its start (slabs are aligned to kSlabBytes, so a block finds its
// slab by masking its address). The blocks follow; a free block holds the next free one.
struct Slab {
  Slab* prev = nullptr;  // in its class's list of slabs with room
  Slab* next = nullptr;
  void* free = nullptr;      // the first free block, or null
  std::size_t carved = 0;    // bytes from the slab's start handed out at least once
  std::size_t live = 0;      // blocks in use
  std::size_t block_bytes = 0;

  bool full() const noexcept { return free == nullptr && carved + block_bytes > kSlabBytes; }
};
constexpr std::size_t kFirstBlock = rounded(sizeof(Slab));

std::atomic<std::size_t> mapped_slabs{0};

// A fresh slab aligned to its size: twice the size is mapped and the ends beyond the aligned
// middle given back. Null when the system has no memory.
Slab* map_slab(std::size_t block_bytes) noexcept {
  void* region = ::mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(region);
  const std::uintptr_t aligned = (start + kSlabBytes - 1) & ~(std::uintptr_t{kSlabBytes} - 1);
  if (aligned > start) ::munmap(region, aligned - start);
  if (const std::uintptr_t end = aligned + kSlabBytes; end < start + 2 * kSlabBytes) {
    ::munmap(reinterpret_cast<void*>(end), start + 2 * kSlabBytes - end);
  }
  auto* slab = new (reinterpret_cast<void*>(aligned)) Slab;
  slab->carved = kFirstBlock;
  slab->block_bytes = block_bytes;
  mapped_slabs.fetch_add(1, std::memory_order_relaxed);
  return slab;
}

void unmap_slab(Slab* slab) noexcept {
  slab->~Slab();
  ::munmap(slab, kSlabBytes);
  mapped_slabs.fetch_sub(1, std::memory_order_relaxed);
}

// One size class: the slabs that still have room, most recently given room first.
class SizeClass {
 public:
  void* allocate(std::size_t block_bytes) EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    Slab* slab = with_room_;
    if (slab == nullptr) {
      slab = map_slab(block_bytes);
      if (slab == nullptr) throw std::bad_alloc();
      link(slab);
    }
    void* block;
    if (slab->free != nullptr) {
      block = slab->free;
      slab->free = *static_cast<void**>(block);
    } else {
      block = reinterpret_cast<char*>(slab) + slab->carved;
      slab->carved += block_bytes;
    }
    ++slab->live;
    if (slab->full()) unlink(slab);
    return block;
  }

  void deallocate(void* block) EXCLUDES(mutex_) {
    auto* slab = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(block) & ~(std::uintptr_t{kSlabBytes} - 1));
    const MutexLock lock(mutex_);
    const bool was_full = slab->full();
    *static_cast<void**>(block) = slab->free;
    slab->free = block;
    if (--slab->live == 0) {
      if (!was_full) unlink(slab);
      unmap_slab(slab);
      return;
    }
    if (was_full) link(slab);
  }

 private:
  void link(Slab* slab) REQUIRES(mutex_) {
    slab->prev = nullptr;
    slab->next = with_room_;
    if (with_room_ != nullptr) with_room_->prev = slab;
    with_room_ = slab;
  }
  void unlink(Slab* slab) REQUIRES(mutex_) {
    if (slab->prev != nullptr) slab->prev->next = slab->next;
    if (slab->next != nullptr) slab->next->prev = slab->prev;
    if (with_room_ == slab) with_room_ = slab->next;
    slab->prev = slab->next = nullptr;
  }

  Mutex mutex_;
  Slab* with_room_ GUARDED_BY(mutex_) = nullptr;
};

// Never destroyed: see the header.
std::array<SizeClass, kClasses>& classes() {
  static auto* all = new std::array<SizeClass, kClasses>;
  return *all;
}

}  // namespace

void* allocate(std::size_t bytes) {
  if (kSlabs && bytes != 0 && bytes <= kMaxArenaBytes) {
    const std::size_t block_bytes = rounded(bytes);
    return classes()[block_bytes / kGrain - 1].allocate(block_bytes);
  }
  return ::operator new(bytes);
}

void deallocate(void* block, std::size_t bytes) noexcept {
  if (kSlabs && bytes != 0 && bytes <= kMaxArenaBytes) {
    classes()[rounded(bytes) / kGrain - 1].deallocate(block);
    return;
  }
  ::operator delete(block);
}

std::size_t slab_count() noexcept { return mapped_slabs.load(std::memory_order_relaxed); }

}  // namespace metrics::name_arena
