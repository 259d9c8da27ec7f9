#include "read_mostly_lock.h"

#include <thread>

namespace velmard::aggregator::dataset {
namespace {
void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace

std::size_t detail::assign_thread_slot() noexcept {
  static std::atomic<std::size_t> next{0};
  current_slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return current_slot;
}

void ReadMostlyLock::wait_for_writer() noexcept {
  // Exclusive sections are short (an insertion, the tick's swap): a reader first watches the
  // flag for a while, so that it goes on as soon as the writer is done instead of when the
  // scheduler wakes it, which on a busy machine can take milliseconds.
  for (int spins = 0; spins < kSpinsBeforeSleep; ++spins) {
    if (!writer_.load(std::memory_order_acquire)) return;
    cpu_relax();
  }
  // The writer holds its mutex from before raising the flag until after lowering it.
  const metrics::MutexLock wait(writer_mutex_);
}

// The writer mutex stays held from lock() to unlock(), which the analysis cannot follow across
// the two functions.
void ReadMostlyLock::lock() noexcept NO_THREAD_SAFETY_ANALYSIS {
  writer_mutex_.lock();
  writer_.store(true, std::memory_order_seq_cst);
  // Readers inside their section leave quickly (an atomic update, or a timer's parked cell).
  // The slot loads are sequentially consistent like the flag store before them and the
  // readers' announce-then-check: an acquire load may be satisfied before the flag is
  // visible to readers (it is on weakly ordered processors), letting a reader and the
  // writer both pass.
  // With the flag raised every new reader waits, so the writer must not give its core away
  // while it waits for the last ones: on a busy machine a yield can keep it off for
  // milliseconds. It spins first and yields only when a reader stays unusually long.
  for (auto& slot : slots_) {
    for (int spins = 0; slot.readers.load(std::memory_order_seq_cst) != 0; ++spins) {
      if (spins < kSpinsBeforeSleep) {
        cpu_relax();
      } else {
        std::this_thread::yield();
      }
    }
  }
}

void ReadMostlyLock::unlock() noexcept NO_THREAD_SAFETY_ANALYSIS {
  writer_.store(false, std::memory_order_release);
  writer_mutex_.unlock();
}

std::uint64_t ShardedCounter::load() const noexcept {
  std::uint64_t sum = 0;
  for (const auto& slot : slots_) sum += slot.value.load(std::memory_order_relaxed);
  return sum;
}

std::uint64_t ShardedCounter::take() noexcept {
  std::uint64_t sum = 0;
  for (auto& slot : slots_) sum += slot.value.exchange(0, std::memory_order_relaxed);
  return sum;
}

}  // namespace velmard::aggregator::dataset
