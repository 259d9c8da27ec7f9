#include "read_mostly_lock.h"

#include <thread>

namespace velmard::aggregator::dataset {

std::size_t detail::assign_thread_slot() noexcept {
  static std::atomic<std::size_t> next{0};
  current_slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return current_slot;
}

void ReadMostlyLock::wait_for_writer() noexcept {
  // The writer holds its mutex from before raising the flag until after lowering it.
  std::lock_guard<std::mutex> wait(writer_mutex_);
}

void ReadMostlyLock::lock() noexcept {
  writer_mutex_.lock();
  writer_.store(true, std::memory_order_seq_cst);
  // Readers inside their section leave quickly (an atomic update or a timer's mutex).
  // The slot loads are sequentially consistent like the flag store before them and the
  // readers' announce-then-check: an acquire load may be satisfied before the flag is
  // visible to readers (it is on weakly ordered processors), letting a reader and the
  // writer both pass.
  for (auto& slot : slots_) {
    while (slot.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
}

void ReadMostlyLock::unlock() noexcept {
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
