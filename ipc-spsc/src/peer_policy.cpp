/*
 * Decides which local peers are admitted and counts the queues each user holds.
 * PeerPolicy::resolve turns configured names into numeric ids once, together with a readable
 * description, and allows then compares a peer's ids with them; peer_groups obtains the
 * supplementary groups from the socket. may_read_write separately evaluates permission bits for a
 * given identity. QueueQuota hands out Slots that share its mutex-protected counts, and releasing
 * a Slot gives its place back.
 */
#include "peer_policy.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace ipc_spsc::server {
namespace {

// Accepts only text that is a decimal number from end to end: "12a", "-1", an empty string or an
// overflowing value gives nullopt, and the callers then look the text up as a name.
std::optional<unsigned long> number(const std::string& text) {
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Falls back to the decimal uid when the lookup finds nothing or fails, for instance because the
// entry does not fit the buffer. The result only goes into descriptive text.
std::string user_name(uid_t uid) {
  std::string name;
  std::vector<char> buffer(1024);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) name = found->pw_name;
  return name.empty() ? std::to_string(uid) : name;
}

metrics::Result<uid_t, metrics::Error> resolve_user(const std::string& text) {
  // A number is taken as the uid itself, without asking the user database whether it exists.
  if (auto n = number(text)) return static_cast<uid_t>(*n);
  std::vector<char> buffer(1024);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int rc = ::getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles from 1024 bytes up to 1 MiB; if even
    // that is too small, the lookup ends in the error below.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr) return found->pw_uid;
    return metrics::Err(metrics::Error("Unknown user \"" + text + "\" in allowed_users"));
  }
}

metrics::Result<gid_t, metrics::Error> resolve_group(const std::string& text) {
  if (auto n = number(text)) return static_cast<gid_t>(*n);
  std::vector<char> buffer(1024);
  group entry{};
  group* found = nullptr;
  for (;;) {
    const int rc = ::getgrnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr) return found->gr_gid;
    return metrics::Err(metrics::Error("Unknown group \"" + text + "\" in allowed_groups"));
  }
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

std::string group_name(gid_t gid) {
  std::string name;
  std::vector<char> buffer(1024);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) name = found->gr_name;
  return name.empty() ? std::to_string(gid) : name;
}

// The first name that cannot be resolved ends the whole call with its error, so a partly filled
// policy is never returned.
metrics::Result<PeerPolicy, metrics::Error> PeerPolicy::resolve(const std::vector<std::string>& users,
                                                               const std::optional<std::vector<std::string>>& groups,
                                                               std::uint64_t max_queues_per_user) {
  PeerPolicy policy;
  policy.max_queues_per_user = max_queues_per_user;
  // Root and the collector's own user appear only in the description, not in policy.users, because
  // allows admits both by itself.
  std::vector<std::string> described{"root"};
  const uid_t self = ::geteuid();
  if (self != 0) described.push_back("user " + user_name(self) + " (uid " + std::to_string(self) + ")");
  for (const auto& text : users) {
    auto uid = resolve_user(text);
    if (!uid) return metrics::Err(std::move(uid).error());
    policy.users.push_back(*uid);
    described.push_back("user " + user_name(*uid) + " (uid " + std::to_string(*uid) + ")");
  }
  // An absent list and an empty one differ: without a list the collector's effective group is
  // admitted, while an empty list admits no group.
  if (groups) {
    for (const auto& text : *groups) {
      auto gid = resolve_group(text);
      if (!gid) return metrics::Err(std::move(gid).error());
      policy.groups.push_back(*gid);
    }
  } else {
    policy.groups.push_back(::getegid());
  }
  std::vector<std::string> group_texts;
  for (const gid_t gid : policy.groups) group_texts.push_back(group_name(gid) + " (gid " + std::to_string(gid) + ")");
  // Guards front() below, which is undefined on an empty vector.
  if (!group_texts.empty()) {
    described.push_back("members of group" + std::string(group_texts.size() > 1 ? "s " : " ") + listed(group_texts));
    policy.group_to_join = group_name(policy.groups.front());
  }
  policy.allowed_text = listed(described);
  return policy;
}

PeerPolicy PeerPolicy::own() {
  // Nothing to look up by name: it cannot fail.
  auto policy = resolve({}, std::nullopt, defaults::kMaxQueuesPerUser);
  return policy ? std::move(*policy) : PeerPolicy{};
}

// Any one match suffices: root or the collector's uid, a listed user, or a listed group. With
// groups {100}, a peer with gid 1000 and supplementary {27, 100} is admitted through the second
// list.
bool PeerPolicy::allows(uid_t uid, gid_t gid, std::span<const gid_t> supplementary, uid_t collector_uid) const {
  if (uid == 0 || uid == collector_uid) return true;
  if (std::find(users.begin(), users.end(), uid) != users.end()) return true;
  const auto member = [&](gid_t g) { return g == gid || std::find(supplementary.begin(), supplementary.end(), g) != supplementary.end(); };
  return std::any_of(groups.begin(), groups.end(), member);
}

// Returns an empty vector on failure as well as for a peer without supplementary groups; the two
// cannot be told apart.
std::vector<gid_t> peer_groups(int fd) {
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The length is in bytes and is overwritten by the call, so it has to be set afresh on each
    // attempt.
    socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) return {};
    // On ERANGE the kernel reports the size it needs; taking at least double the old size makes
    // every retry larger.
    groups.resize(std::max<std::size_t>(length / sizeof(gid_t), groups.size() * 2));
  }
  return {};
}

// Only the first matching class counts, as in the usual Unix check. With mode 0606 a group member
// is refused although others would pass, and both the read and the write bit are required.
bool may_read_write(uid_t uid, gid_t gid, std::span<const gid_t> supplementary, uid_t owner, gid_t group,
                    mode_t mode) {
  if (uid == 0) return true;
  if (uid == owner) return (mode & 0600) == 0600;
  const bool member = gid == group || std::find(supplementary.begin(), supplementary.end(), group) != supplementary.end();
  if (member) return (mode & 0060) == 0060;
  return (mode & 0006) == 0006;
}

QueueQuota::Slot& QueueQuota::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // The place held so far is given back before the other one is taken over; otherwise its count
    // would stay raised for good.
    release();
    state_ = std::move(other.state_);
    uid_ = other.uid_;
  }
  return *this;
}

void QueueQuota::Slot::release() noexcept {
  // Empty after a move or an earlier release, so a place is given back at most once.
  if (!state_) return;
  // The last slot may outlive the quota: the state goes only after its mutex is unlocked.
  const std::shared_ptr<State> state = std::move(state_);
  const metrics::MutexLock lock(state->mutex);
  auto it = state->held.find(uid_);
  // Dropping the entry at zero keeps the map limited to users that hold a slot.
  if (it != state->held.end() && --it->second == 0) state->held.erase(it);
}

// Check and increment happen under one lock, so two concurrent calls cannot both get the last
// place. With a limit of 2, a user's third call returns nullopt until a slot is released.
std::optional<QueueQuota::Slot> QueueQuota::take(uid_t uid) {
  const metrics::MutexLock lock(state_->mutex);
  std::uint64_t& held = state_->held[uid];
  if (held >= limit_) {
    // The subscript above inserts a zero entry for a new uid; with a limit of 0 it would otherwise
    // remain.
    if (held == 0) state_->held.erase(uid);
    return std::nullopt;
  }
  ++held;
  return Slot(state_, uid);
}

}  // namespace ipc_spsc::server
