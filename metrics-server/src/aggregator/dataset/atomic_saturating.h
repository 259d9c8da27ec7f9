#pragma once
// AtomicSaturating: an unsigned 64-bit atomic whose additions and subtractions clamp at the
// ends of the range instead of wrapping.
//
// Lock-free and safe from any number of threads. Counters and gauges of the data set use it.
// Hot path: saturating_add / saturating_sub (one compare-and-swap when uncontended).

#include <atomic>
#include <cstdint>
#include <limits>

namespace velmard::aggregator::dataset {

class AtomicSaturating {
 public:
  static constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

  constexpr AtomicSaturating() noexcept = default;
  constexpr explicit AtomicSaturating(std::uint64_t value) noexcept : value_(value) {}
  AtomicSaturating(const AtomicSaturating&) = delete;
  AtomicSaturating& operator=(const AtomicSaturating&) = delete;

  // Adds x; the result stays at 2^64 - 1 when it would exceed it. Returns the new value.
  std::uint64_t saturating_add(std::uint64_t x) noexcept {
    std::uint64_t current = value_.load(std::memory_order_relaxed);
    std::uint64_t next;
    do {
      next = current > kMax - x ? kMax : current + x;
    } while (!value_.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return next;
  }

  // Adds x with one fetch-and-add; when the sum wraps it is set to 2^64 - 1 right after.
  // Readers that may run concurrently can see the wrapped value for that moment, so only for
  // values that are read while no adder runs (counters: drained under the exclusive lock).
  void saturating_add_unread(std::uint64_t x) noexcept {
    const std::uint64_t before = value_.fetch_add(x, std::memory_order_relaxed);
    if (before > kMax - x) value_.store(kMax, std::memory_order_relaxed);
  }

  // Subtracts x; the result stays at 0 when it would go below it. Returns the new value.
  std::uint64_t saturating_sub(std::uint64_t x) noexcept {
    std::uint64_t current = value_.load(std::memory_order_relaxed);
    std::uint64_t next;
    do {
      next = current < x ? 0 : current - x;
    } while (!value_.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return next;
  }

  std::uint64_t load() const noexcept { return value_.load(std::memory_order_relaxed); }
  void store(std::uint64_t value) noexcept { value_.store(value, std::memory_order_relaxed); }
  std::uint64_t exchange(std::uint64_t value) noexcept {
    return value_.exchange(value, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> value_{0};
};

}  // namespace velmard::aggregator::dataset
