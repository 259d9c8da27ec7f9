#pragma once
// SlotStore: the slots of one data set table generation (dataset.h), each known by a 32-bit
// number, so that the table's open-addressing index holds 4 bytes a slot instead of a
// pointer: with a million names the index's room is most of what a table holds beside them.
//
// Slots live in chunks of kChunkSlots that never move; slot(n) finds a slot by its chunk and
// its place there. Freed numbers are reused before new ones are taken, and every chunk goes
// once the store is emptied (clear) or destroyed.
//
// Threads: make, free and clear with the table held exclusively (writers that insert, the
// aggregation thread that removes); slot(n) with the table held at least shared, for a number
// that names a slot. A slot's address stays valid until the slot is freed, with no lock held:
// the aggregation thread keeps addresses, never numbers, across its unlocked visits.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace velmard::aggregator::dataset {

template <class Slot>
class SlotStore {
 public:
  static constexpr std::size_t kChunkBits = 10;
  static constexpr std::size_t kChunkSlots = std::size_t{1} << kChunkBits;
  // The most slots a store holds: numbers are 32 bits.
  static constexpr std::size_t kMaxSlots = std::numeric_limits<std::uint32_t>::max();

  SlotStore() = default;
  SlotStore(const SlotStore&) = delete;
  SlotStore& operator=(const SlotStore&) = delete;
  // REQUIRES: every slot freed or dropped (the owner destroys its live slots first).
  ~SlotStore() = default;

  // A new slot built from `args`; its number in `number`. Throws what the constructor throws,
  // or std::bad_alloc (also once kMaxSlots are in use), leaving the store as it was.
  template <class... Args>
  Slot* make(std::uint32_t& number, Args&&... args) {
    const bool reused = !free_.empty();
    if (!reused && next_ == kMaxSlots) throw std::bad_alloc();
    const std::uint32_t n = reused ? free_.back() : static_cast<std::uint32_t>(next_);
    if (!reused && n % kChunkSlots == 0) chunks_.push_back(std::unique_ptr<Chunk>(new Chunk));  // not zeroed: pages stay untouched
    Slot* slot;
    try {
      slot = new (raw(n)) Slot(std::forward<Args>(args)...);
    } catch (...) {
      if (!reused && n % kChunkSlots == 0) chunks_.pop_back();
      throw;
    }
    if (reused) {
      free_.pop_back();
    } else {
      ++next_;
    }
    number = n;
    return slot;
  }

  // Destroys slot `n`; its number may be given again.
  void free(std::uint32_t n) noexcept {
    slot(n).~Slot();
    try {
      free_.push_back(n);
    } catch (...) {
      // Without room to remember the number its slot stays unused until clear().
    }
  }

  // Destroys slot `n` for good: the store is cleared or destroyed next.
  void drop(std::uint32_t n) noexcept { slot(n).~Slot(); }

  // Forgets every slot and gives every chunk back. REQUIRES: every slot freed or dropped.
  void clear() noexcept {
    chunks_.clear();
    chunks_.shrink_to_fit();
    std::vector<std::uint32_t>().swap(free_);
    next_ = 0;
  }

  Slot& slot(std::uint32_t n) const noexcept { return *std::launder(reinterpret_cast<Slot*>(raw(n))); }

 private:
  struct Chunk {
    alignas(Slot) std::byte bytes[kChunkSlots * sizeof(Slot)];
  };
  std::byte* raw(std::uint32_t n) const noexcept {
    return chunks_[n >> kChunkBits]->bytes + (n & (kChunkSlots - 1)) * sizeof(Slot);
  }

  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::vector<std::uint32_t> free_;  // numbers freed and not given again yet
  std::size_t next_ = 0;             // numbers below it have been given
};

}  // namespace velmard::aggregator::dataset
