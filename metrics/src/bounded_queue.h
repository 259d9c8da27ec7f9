#pragma once
// BoundedQueue<T>: a fixed-capacity, lock-free, multi-producer multi-consumer FIFO for
// hand-overs between threads (pages between the UDP sink's worker and its senders, and the
// like). Pushes and pops never block and never allocate: a full queue refuses the value and
// the caller decides what to drop. close() makes every later push report Closed, so a
// producer can tell "the consumer is slow" (Full) from "the consumer is gone" (Closed);
// values already queued can still be popped after closing.
//
// Any number of threads may push and pop concurrently. The object itself is neither copied
// nor moved; share it by reference or through a shared_ptr.
//
// Algorithm: an array of cells, each with a sequence number that tells whose turn it is
// (D. Vyukov's bounded MPMC queue). A producer claims position p with one CAS on the tail
// when cell p % capacity carries sequence 2p, writes the value and releases 2p + 1; a
// consumer claims p on the head when it sees 2p + 1, moves the value out and releases
// 2(p + capacity) for the producer of the next round. (Doubling keeps "filled at p" and
// "free for p + 1" apart when the capacity is 1.) Capacity is exact (not rounded).
//
// Hot path: try_push, offer, try_pop (one CAS and two cell accesses each).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace metrics {

enum class PushResult : std::uint8_t { Pushed, Full, Closed };

template <class T>
class BoundedQueue {
  static_assert(std::is_nothrow_move_constructible_v<T>, "values move in and out without failing");

 public:
  // REQUIRES: capacity >= 1.
  explicit BoundedQueue(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), cells_(new Cell[capacity_]) {
    for (std::size_t i = 0; i < capacity_; ++i) cells_[i].seq.store(2 * i, std::memory_order_relaxed);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;
  ~BoundedQueue() {
    while (try_pop()) {
    }
  }

  // Enqueues `value` unless the queue is full or closed. `value` is moved from only when the
  // result is Pushed; otherwise the caller still owns it.
  PushResult offer(T& value) noexcept {
    if (closed_.load(std::memory_order_acquire)) return PushResult::Closed;
    std::uint64_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos % capacity_];
      const std::uint64_t seq = cell.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::int64_t>(seq - 2 * pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          ::new (static_cast<void*>(cell.storage)) T(std::move(value));
          cell.seq.store(2 * pos + 1, std::memory_order_release);
          return PushResult::Pushed;
        }
      } else if (diff < 0) {
        return PushResult::Full;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }
  PushResult offer(T&& value) noexcept { return offer(value); }

  // True when queued; false when full or closed (then `value` was left untouched).
  bool try_push(T& value) noexcept { return offer(value) == PushResult::Pushed; }
  bool try_push(T&& value) noexcept { return offer(value) == PushResult::Pushed; }

  // The oldest value, or nothing when the queue is empty.
  std::optional<T> try_pop() noexcept {
    std::uint64_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos % capacity_];
      const std::uint64_t seq = cell.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::int64_t>(seq - (2 * pos + 1));
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          T* slot = std::launder(reinterpret_cast<T*>(cell.storage));
          std::optional<T> out(std::move(*slot));
          slot->~T();
          cell.seq.store(2 * (pos + capacity_), std::memory_order_release);
          return out;
        }
      } else if (diff < 0) {
        return std::nullopt;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // Refuses every later push with Closed. Idempotent; safe from any thread.
  void close() noexcept { closed_.store(true, std::memory_order_release); }
  bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  std::size_t capacity() const noexcept { return capacity_; }
  // Number of queued values; only a hint while other threads push or pop.
  std::size_t size_hint() const noexcept {
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    return tail > head ? static_cast<std::size_t>(tail - head) : 0;
  }

 private:
  static constexpr std::size_t kLine = 64;

  struct Cell {
    std::atomic<std::uint64_t> seq{0};
    alignas(T) unsigned char storage[sizeof(T)];
  };

  // Constant after construction.
  const std::size_t capacity_;
  const std::unique_ptr<Cell[]> cells_;
  // Producers and consumers each claim positions on their own cache line.
  alignas(kLine) std::atomic<std::uint64_t> tail_{0};
  alignas(kLine) std::atomic<std::uint64_t> head_{0};
  alignas(kLine) std::atomic<bool> closed_{false};
};

}  // namespace metrics
