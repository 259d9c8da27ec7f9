#pragma once
// ReadMostlyLock: a reader-writer lock whose readers do not share a cache line, and
// ShardedCounter, a counter whose increments do not share one either.
//
// Readers announce themselves in one of kSlots padded slots chosen per thread, so readers on
// different cores never write the same line; a writer raises a flag, waits until every slot
// is empty and then owns the lock (readers that meet the raised flag wait on the writer's
// mutex). Meant for tables that are read on every record and written rarely. An annotated
// capability: held through metrics::ReaderLock and metrics::WriterLock, so that what it guards
// is checked by the compiler; not recursive.
// Hot path: lock_shared / unlock_shared, ShardedCounter::add.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include <metrics/mutex.h>

namespace velmard::aggregator::dataset {

inline constexpr std::size_t kSlots = 64;

namespace detail {
inline constexpr std::size_t kNoSlot = ~std::size_t{0};
inline constinit thread_local std::size_t current_slot = kNoSlot;
std::size_t assign_thread_slot() noexcept;
}  // namespace detail

// The slot of the calling thread: threads are numbered as they first ask, modulo kSlots.
inline std::size_t thread_slot() noexcept {
  const std::size_t slot = detail::current_slot;
  return slot != detail::kNoSlot ? slot : detail::assign_thread_slot();
}

class CAPABILITY("read-mostly lock") ReadMostlyLock {
 public:
  ReadMostlyLock() = default;
  ReadMostlyLock(const ReadMostlyLock&) = delete;
  ReadMostlyLock& operator=(const ReadMostlyLock&) = delete;

  void lock_shared() noexcept ACQUIRE_SHARED() {
    auto& readers = slots_[thread_slot()].readers;
    for (;;) {
      readers.fetch_add(1, std::memory_order_seq_cst);
      if (!writer_.load(std::memory_order_seq_cst)) return;
      readers.fetch_sub(1, std::memory_order_release);
      wait_for_writer();
    }
  }
  void unlock_shared() noexcept RELEASE_SHARED() {
    slots_[thread_slot()].readers.fetch_sub(1, std::memory_order_release);
  }

  void lock() noexcept ACQUIRE();
  void unlock() noexcept RELEASE();

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> readers{0};
  };

  // Pauses (about 50 us) of watching before a waiting side sleeps or yields.
  static constexpr int kSpinsBeforeSleep = 2048;

  void wait_for_writer() noexcept;

  std::array<Slot, kSlots> slots_{};
  alignas(64) std::atomic<bool> writer_{false};
  // Held by the writer for the whole exclusive section, from lock() to unlock(); readers that
  // met the raised flag sleep on it. Guards nothing itself.
  metrics::Mutex writer_mutex_;
};

class ShardedCounter {
 public:
  ShardedCounter() = default;
  ShardedCounter(const ShardedCounter&) = delete;
  ShardedCounter& operator=(const ShardedCounter&) = delete;

  void add(std::uint64_t n) noexcept {
    slots_[thread_slot()].value.fetch_add(n, std::memory_order_relaxed);
  }
  // The sum of all slots (concurrent additions may or may not be included).
  std::uint64_t load() const noexcept;
  // Returns the sum and leaves 0 behind; every addition is counted by exactly one take.
  std::uint64_t take() noexcept;

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Slot, kSlots> slots_{};
};

}  // namespace velmard::aggregator::dataset
