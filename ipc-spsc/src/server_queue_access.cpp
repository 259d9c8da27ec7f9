#include "server_queue_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <string>

namespace ipc_spsc::server {

namespace {

// The umask as the kernel reports it; reading it with umask(2) would change it for a
// moment under every other thread of the process.
std::optional<mode_t> read_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) != 0) continue;
    try {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

OwnershipCalls OwnershipCalls::system() {
  return OwnershipCalls{[](int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); },
                        [](int fd, mode_t mode) { return ::fchmod(fd, mode); }};
}

QueueAccess make_private_to_peer(int fd, const std::optional<domain_socket::PeerCredentials>& peer,
                                 uid_t collector_uid, mode_t shared_mode, const OwnershipCalls& calls) {
  int failed = 0;
  if (peer && peer->uid != collector_uid && calls.fchown(fd, peer->uid, peer->gid) != 0) failed = errno;
  if (failed == 0 && calls.fchmod(fd, kPrivateQueueMode) != 0) failed = errno;
  if (failed == 0) return QueueAccess{};
  // A failure leaves the object as it is: there is nothing better to do.
  calls.fchmod(fd, under_umask(shared_mode & 07777));
  return QueueAccess{false, failed};
}

mode_t under_umask(mode_t mode) {
  // Debian's default umask when the kernel does not say.
  return mode & ~read_umask().value_or(022);
}

}  // namespace ipc_spsc::server
