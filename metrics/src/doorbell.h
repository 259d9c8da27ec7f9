#pragma once
// Doorbell: lets one consumer thread sleep until lock-free producers publish work for it,
// while costing a producer neither a lock, a system call nor a full memory fence as long as
// the consumer is awake.
//
// The consumer announces its sleep, looks for work once more and sleeps only when it found
// none; a producer rings after each publication and wakes the consumer only when a sleep is
// announced, so only the first publication after an idle spell pays for a wake-up (a lock
// and a notify), and a consumer kept busy is never signalled. For no wake-up to be lost, the
// announcement and a publication must not pass each other: the consumer's last look must see
// the publication, or the producer's ring must see the announcement. That takes a full fence
// on both sides. The producers', paid with every publication, is only a compiler barrier; the
// consumer's, paid once per sleep, is membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED), which
// makes every running thread of the process pass a full fence. Where the kernel refuses it
// (before Linux 4.14, or filtered by seccomp) both sides take an ordinary sequentially
// consistent fence instead.
//
// Threads: any number of producers ring; one consumer thread at a time sleeps. The mutex
// guards no data: holding it between the producer's clearing of the announcement and the
// notify is what keeps the notify from falling between the consumer's check and its wait.
// Hot path: ring() (one relaxed load of a line written only when the consumer falls asleep
// or wakes).

#include <algorithm>
#include <atomic>
#include <chrono>

#include <metrics/mutex.h>

namespace metrics {

class Doorbell {
 public:
  // Which fences to use: the asymmetric pair where the kernel has it, or (for tests of the
  // fallback) the symmetric one always.
  enum class Fences { Fastest, Symmetric };
  explicit Doorbell(Fences fences = Fences::Fastest) noexcept;
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // Producer side, right after the store that published the work.
  void ring() noexcept {
    producer_fence();
    if (asleep_.load(std::memory_order_relaxed)) [[unlikely]] wake();
  }

  // Consumer side: announces the sleep, then returns at once when `has_work()` (which must
  // load what the producers publish) finds work; otherwise sleeps until a producer rings or
  // `timeout` passes. True unless the time ran out.
  template <class HasWork>
  bool sleep_for(std::chrono::nanoseconds timeout, HasWork&& has_work) EXCLUDES(mutex_) {
    asleep_.store(true, std::memory_order_relaxed);
    if (!consumer_fence()) timeout = std::min(timeout, kUnfencedSleep);
    if (has_work()) {
      asleep_.store(false, std::memory_order_relaxed);
      return true;
    }
    MutexLock lock(mutex_);
    const bool rung = rung_.wait_for(lock, timeout, [this] { return !asleep_.load(std::memory_order_relaxed); });
    asleep_.store(false, std::memory_order_relaxed);
    return rung;
  }

  // True from the consumer's announcement until it is awake again; from any thread, for tests.
  bool asleep() const noexcept { return asleep_.load(std::memory_order_relaxed); }
  // True when the fences are the asymmetric pair (membarrier), for diagnostics and tests.
  bool asymmetric() const noexcept { return asymmetric_; }

 private:
  // Should the consumer's fence ever fail, a ring may go unseen: it sleeps no longer than this.
  static constexpr std::chrono::nanoseconds kUnfencedSleep = std::chrono::milliseconds(1);

  void producer_fence() const noexcept {
    if (asymmetric_) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
  }
  // False when the fence could not be made (the sleep must then be short).
  bool consumer_fence() const noexcept;
  void wake() noexcept EXCLUDES(mutex_);

  // Read by every producer on every ring; written only as the consumer sleeps and wakes.
  alignas(64) std::atomic<bool> asleep_{false};
  bool asymmetric_ = false;  // constant after construction
  alignas(64) Mutex mutex_;
  CondVar rung_;
};

}  // namespace metrics
