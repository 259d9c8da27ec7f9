#include "signals.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace velmard {
namespace {

// The flag the handlers store into. The handlers read only this lock-free pointer; the flags
// it has pointed to are kept for the life of the process, so a late signal never finds a
// dangling one.
std::atomic<std::atomic<bool>*> g_signal_flag{nullptr};
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);

extern "C" void on_termination_signal(int) {
  if (auto* flag = g_signal_flag.load(std::memory_order_relaxed)) flag->store(true, std::memory_order_relaxed);
}

}  // namespace

metrics::Result<void, metrics::Error> install_signal_handlers(TerminationFlag flag) {
  static auto* const kept = new std::vector<TerminationFlag>();  // never freed: see g_signal_flag
  kept->push_back(flag);
  g_signal_flag.store(flag.get(), std::memory_order_relaxed);
  struct sigaction action {};
  action.sa_handler = &on_termination_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT}) {
    if (::sigaction(signal, &action, nullptr) != 0) {
      return metrics::Err(metrics::Error("Signal registration", metrics::system_error(errno)));
    }
  }
  return {};
}

}  // namespace velmard
