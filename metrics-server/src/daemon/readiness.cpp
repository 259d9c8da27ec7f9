/*
 * Tells the service manager, through the socket named in NOTIFY_SOCKET, that start-up is complete.
 * Copies of SystemdReady share one counter of holders, and the holder whose ready() call brings it
 * from one to zero triggers notify_ready, which sends a single datagram. A failed send is logged
 * and does not stop the daemon.
 */
#include "readiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <metrics/log.h>
#include <metrics/owned_fd.h>

namespace velmard {
namespace {

constexpr std::string_view kReadyMessage = "READY=1\n";

metrics::Result<void, metrics::Error> send_ready(const std::string& target) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (target.empty() || target.size() > sizeof address.sun_path) {
    return metrics::Err(metrics::system_error(target.empty() ? EINVAL : ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, target.data(), target.size());
  if (target.front() == '@') address.sun_path[0] = '\0';  // abstract namespace
  // Counts exactly the bytes of the name: "@abc" gives the offset of sun_path plus 4. In the
  // abstract namespace trailing zero bytes would be part of the name, so the full structure size
  // would address a different socket.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size());

  metrics::OwnedFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return metrics::Err(metrics::system_error(errno));
  const ssize_t sent = ::sendto(socket.get(), kReadyMessage.data(), kReadyMessage.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  if (sent < 0) return metrics::Err(metrics::system_error(errno));
  if (static_cast<std::size_t>(sent) != kReadyMessage.size()) {
    return metrics::Err(metrics::Error("short send of the readiness datagram"));
  }
  // Closed explicitly so that an error from close is reported too.
  if (const int error = socket.close(); error != 0) return metrics::Err(metrics::system_error(error));
  return {};
}

}  // namespace

metrics::Result<void, metrics::Error> notify_ready() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  // Without the variable there is nobody to notify, which counts as success.
  if (value == nullptr) return {};
  // Copied first, because unsetenv may invalidate the pointer from getenv.
  const std::string target = value;
  ::unsetenv("NOTIFY_SOCKET");  // not inherited by anything this process starts
  return send_ready(target);
}

SystemdReady::SystemdReady() : ready_counter(std::make_shared<std::atomic<std::size_t>>(1)) {}

// The source must still hold the counter: copying a holder after its ready() would dereference
// null.
SystemdReady::SystemdReady(const SystemdReady& other) noexcept : ready_counter(other.ready_counter) {
  ready_counter->fetch_add(1, std::memory_order_relaxed);
}

// Gives up a share without sending. With two holders, ready() on one (2 to 1) and destruction of
// the other (1 to 0) send nothing; in the reverse order ready() is last and sends.
SystemdReady::~SystemdReady() {
  if (ready_counter) ready_counter->fetch_sub(1, std::memory_order_acq_rel);
}

std::size_t SystemdReady::holders() const noexcept {
  return ready_counter ? ready_counter->load(std::memory_order_acquire) : 0;
}

void SystemdReady::ready() && noexcept {
  // Emptying the member keeps the destructor from subtracting a second time and makes a repeated
  // call do nothing.
  const auto counter = std::move(ready_counter);
  if (!counter || counter->fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  auto sent = notify_ready();
  if (!sent) SPDLOG_ERROR("systemd ready notify error: {}", sent.error().message());
}

}  // namespace velmard
