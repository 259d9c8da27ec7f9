#pragma once
// PeerPolicy: who may connect to the collector, and QueueQuota: how many queues each user
// may hold at once. The socket is reachable by every local user (an abstract address has no
// file permissions), and every connection costs a queue in /dev/shm, so the accept loop asks
// both before it creates anything: the peer's credentials as the kernel recorded them
// (SO_PEERCRED, SO_PEERGROUPS) against root, the collector's own user, the configured users
// and the members of the configured groups (by default the collector's own group).
//
// PeerPolicy is a plain value, resolved once at start-up (names looked up then, never on the
// accept path). QueueQuota is shared by the accept loop and the connection tasks, which hand
// their Slot back when they end; it is thread-safe.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <ipc_spsc/defaults.h>
#include <metrics/error.h>
#include <metrics/mutex.h>
#include <metrics/result.h>

namespace ipc_spsc::server {

struct PeerPolicy {
  // Users allowed besides root and the collector's own (effective) user.
  std::vector<uid_t> users;
  // Members of these groups (primary or supplementary) are allowed.
  std::vector<gid_t> groups;
  // For messages: "root, user velmard (uid 998) and members of group velmard (gid 998)", and
  // the group a refused user could join (empty when no group is allowed).
  std::string allowed_text;
  std::string group_to_join;
  std::uint64_t max_queues_per_user = defaults::kMaxQueuesPerUser;

  // From configured names or numbers: `users`, and `groups` (nothing given: the collector's
  // own group). A name the system does not know is an error.
  static metrics::Result<PeerPolicy, metrics::Error> resolve(const std::vector<std::string>& users,
                                                             const std::optional<std::vector<std::string>>& groups,
                                                             std::uint64_t max_queues_per_user);

  // The default: root, this process's effective user and the members of its group.
  static PeerPolicy own();

  // True for root, `collector_uid`, a listed user, or a member of a listed group (`gid` or one
  // of `supplementary`).
  bool allows(uid_t uid, gid_t gid, std::span<const gid_t> supplementary, uid_t collector_uid) const;
};

// The peer's supplementary groups (SO_PEERGROUPS); empty when the kernel does not say.
std::vector<gid_t> peer_groups(int fd);

// True when a process of `uid`, `gid` and `supplementary` groups may read and write an object
// owned by `owner`:`group` with permission bits `mode` (root may always).
bool may_read_write(uid_t uid, gid_t gid, std::span<const gid_t> supplementary, uid_t owner, gid_t group,
                    mode_t mode);

// The group's name, or its number when the system does not know it.
std::string group_name(gid_t gid);

class QueueQuota {
  struct State {
    metrics::Mutex mutex;
    std::unordered_map<uid_t, std::uint64_t> held GUARDED_BY(mutex);
  };

 public:
  // One queue of one user; returned when dropped. Move-only.
  class Slot {
   public:
    Slot(std::shared_ptr<State> state, uid_t uid) noexcept : state_(std::move(state)), uid_(uid) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

   private:
    void release() noexcept;
    std::shared_ptr<State> state_;
    uid_t uid_ = 0;
  };

  explicit QueueQuota(std::uint64_t limit) : limit_(limit) {}

  // A slot for `uid`, or nothing when it holds `limit` queues already.
  std::optional<Slot> take(uid_t uid);
  std::uint64_t limit() const noexcept { return limit_; }

 private:
  std::uint64_t limit_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ipc_spsc::server
