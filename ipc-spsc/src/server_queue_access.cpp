#include "server_queue_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ipc_spsc::server {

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
  // Set as configured, whatever the umask. A failure leaves the object as it is: there is
  // nothing better to do.
  calls.fchmod(fd, shared_mode & 0777);
  return QueueAccess{false, failed};
}

}  // namespace ipc_spsc::server
