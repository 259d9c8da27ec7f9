#include "fault_guard.h"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace mc_ring_buffer::fault_guard {
namespace {

// Initial-exec: the handler reads it, and a lazily allocated thread-local could allocate there.
__attribute__((tls_model("initial-exec"))) thread_local RecoveryPoint* innermost = nullptr;

struct sigaction previous_action {};

void on_bus_error(int signal, siginfo_t* info, void* context) {
  RecoveryPoint* point = innermost;
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (point != nullptr && address >= point->begin && address < point->end) siglongjmp(point->env, 1);
  // Not a queue's fault: what would have happened without us.
  if ((previous_action.sa_flags & SA_SIGINFO) != 0 && previous_action.sa_sigaction != nullptr) {
    previous_action.sa_sigaction(signal, info, context);
    return;
  }
  if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN &&
      previous_action.sa_handler != nullptr) {
    previous_action.sa_handler(signal);
    return;
  }
  // Back to the default action; returning runs the faulting access again, which now ends
  // the process as an unhandled SIGBUS.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGBUS, &fallback, nullptr);
}

}  // namespace

namespace detail {

RecoveryPoint*& current() noexcept { return innermost; }

void install_handler() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous_action);
  });
}

void enter(RecoveryPoint& point) noexcept {
  point.previous = innermost;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  innermost = &point;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void leave(RecoveryPoint& point) noexcept {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  innermost = point.previous;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace detail
}  // namespace mc_ring_buffer::fault_guard
