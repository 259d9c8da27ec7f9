/*
 * Holds the out-of-line parts of Doorbell: the one-time probe for membarrier, the consumer's fence
 * and the wake-up of a sleeper.
 */
#include "doorbell.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace metrics {
namespace {

long membarrier(int command) noexcept { return ::syscall(__NR_membarrier, command, 0, 0); }

// Registers the process for expedited private barriers, once; false when the kernel has none.
bool expedited_barriers() noexcept {
  static const bool registered = [] {
    const long commands = membarrier(MEMBARRIER_CMD_QUERY);
    // A negative result means the query itself failed; otherwise it is a bit mask of the supported
    // commands.
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
    // The kernel refuses the expedited barrier to a process that has not registered first.
    return membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  }();
  return registered;
}

}  // namespace

Doorbell::Doorbell(Fences fences) noexcept : asymmetric_(fences == Fences::Fastest && expedited_barriers()) {}

bool Doorbell::consumer_fence() const noexcept {
  if (!asymmetric_) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return true;
  }
  return membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0;
}

void Doorbell::wake() noexcept {
  // The exchange lets a single producer per announced sleep go on to lock and notify.
  if (!asleep_.exchange(false, std::memory_order_relaxed)) return;  // another producer woke it
  { const MutexLock lock(mutex_); }
  rung_.notify_one();
}

}  // namespace metrics
