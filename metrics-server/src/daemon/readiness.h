#pragma once
// SystemdReady: the readiness token that tells the service manager the daemon is up.
//
// The main thread creates one token after the roles have started and calls ready() on it.
// Copies share one atomic holder count; only the last holder to call ready() sends the
// notification. Sending follows the sd_notify protocol: one "READY=1\n" datagram to the Unix
// socket named by NOTIFY_SOCKET, which is then removed from the environment. Failures are
// logged (target velmard) and never reach the caller.

#include <atomic>
#include <cstddef>
#include <memory>

#include <metrics/error.h>
#include <metrics/result.h>

namespace velmard {

class SystemdReady {
 public:
  // A token with one holder.
  SystemdReady();
  SystemdReady(const SystemdReady& other) noexcept;
  SystemdReady(SystemdReady&& other) noexcept = default;
  SystemdReady& operator=(const SystemdReady&) = delete;
  SystemdReady& operator=(SystemdReady&&) = delete;
  ~SystemdReady();

  // Gives up this holder; the last one sends the notification. REQUIRES: not yet consumed.
  void ready() && noexcept;

  // Holders of this token still alive (diagnostics and tests).
  std::size_t holders() const noexcept;

 private:
  std::shared_ptr<std::atomic<std::size_t>> ready_counter;
};

// The notification itself: reads and removes NOTIFY_SOCKET, sends "READY=1\n". Without the
// variable nothing is done. The variable may name a path or, with a leading "@", an abstract
// socket.
metrics::Result<void, metrics::Error> notify_ready();

}  // namespace velmard
