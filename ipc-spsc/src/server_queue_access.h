#pragma once
// Who may open a client's queue object. A queue carries one database process's metrics, so
// it is made private to that process: mode 0600, owned by the client's user (the collector,
// when it runs as root, hands the object over with fchown). A collector that may not give
// the object away (it runs unprivileged and the client is another user) falls back to the
// configured shared permission bits (by default 0660: the collector's group may open it), so
// such set-ups keep working; the caller warns about it. The bits are set with fchmod as
// configured, so the daemon's umask changes nothing. Called by the accept loop, by
// descriptor, before the object is mapped or its name sent to anyone.

#include <sys/types.h>

#include <functional>
#include <optional>

#include <ipc_spsc/domain_socket.h>

namespace ipc_spsc::server {

// Permission bits of a queue object that is private to its client.
inline constexpr mode_t kPrivateQueueMode = 0600;

// The system calls used on the object; tests replace them.
struct OwnershipCalls {
  std::function<int(int fd, uid_t uid, gid_t gid)> fchown;
  std::function<int(int fd, mode_t mode)> fchmod;

  static OwnershipCalls system();
};

struct QueueAccess {
  bool is_private = true;
  int errnum = 0;  // why it is not private
};

// Makes the object behind `fd` readable and writable by the client `peer` alone: chowns it
// to the peer's uid and gid when that differs from `collector_uid`, then sets mode 0600
// (also on an object reused from an earlier run, whose old bits would stay otherwise).
// When the chown (or the chmod) fails, sets `shared_mode` (its permission bits, exactly, not
// under the umask) instead and reports the error.
// Without credentials (`peer` empty) the object stays private to the collector's user.
QueueAccess make_private_to_peer(int fd, const std::optional<domain_socket::PeerCredentials>& peer,
                                 uid_t collector_uid, mode_t shared_mode,
                                 const OwnershipCalls& calls = OwnershipCalls::system());

}  // namespace ipc_spsc::server
