#include "queue_ownership.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <metrics/log.h>

namespace ipc_spsc::server {

namespace {

constexpr const char* kSharedMemoryDirectory = "/dev/shm";

// Strips every leading slash, so "/q", "//q" and "q" share one lock and one set of queues. A name
// made of slashes alone becomes empty.
std::string without_leading_slashes(const std::string& name) {
  const auto first = name.find_first_not_of('/');
  return first == std::string::npos ? std::string() : name.substr(first);
}

OwnershipError failure(OwnershipError::Kind kind, const std::string& queues_path, int errnum) {
  return OwnershipError{kind, queues_path, ownership_lock_name(queues_path), errnum};
}

// Every queue object of `queues_path` in the shared-memory directory.
std::vector<std::string> leftover_queues(const std::string& queues_path) {
  std::vector<std::string> found;
  std::error_code ec;
  // Opening and advancing both report through ec instead of throwing, so an unreadable directory
  // ends the loop with the names found so far.
  for (auto it = std::filesystem::directory_iterator(kSharedMemoryDirectory, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_queue_object_of(queues_path, name)) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::size_t remove_leftovers(const std::string& queues_path) {
  std::size_t removed = 0;
  // The names are collected before the first unlink, so the directory is not changed by this loop
  // while it is being iterated.
  for (const auto& name : leftover_queues(queues_path)) {
    // An object that has already vanished counts as removed, since the goal is that it no longer
    // exists.
    if (::shm_unlink(("/" + name).c_str()) == 0 || errno == ENOENT) {
      ++removed;
      continue;
    }
    SPDLOG_WARN("Unable to remove the queue object /{} left by a dead collector: {}", name,
                metrics::system_error_text(errno));
  }
  if (removed > 0) {
    SPDLOG_INFO("Removed {} queue object{} left by a dead collector with queue path {}", removed,
                removed == 1 ? "" : "s", queues_path);
  }
  return removed;
}

}  // namespace

std::string OwnershipError::message() const {
  switch (kind) {
    case Kind::Open: return "Unable to open the lock object " + lock_name + " of the queue path " + queues_path;
    case Kind::Held:
      return "Another collector is running with the queue path " + queues_path + " (it holds " + lock_name + ")";
    case Kind::Lock: return "Unable to lock the object " + lock_name + " of the queue path " + queues_path;
  }
  return "Queue ownership error";
}

metrics::Error OwnershipError::to_error() const {
  // Held is the expected answer to a second collector, so it carries no system error as its
  // source.
  if (kind == Kind::Held) return metrics::Error(message());
  return metrics::Error(message(), metrics::system_error(errnum));
}

std::string ownership_lock_name(const std::string& queues_path) {
  // Appended, not "/" + string&&: GCC 12 at -O3 warns falsely (-Wrestrict) on the latter.
  return std::string("/").append(without_leading_slashes(queues_path)).append(".lock");
}

bool is_queue_object_of(const std::string& queues_path, const std::string& object) {
  const std::string prefix = without_leading_slashes(queues_path) + "-";
  // For the path "/q" the prefix is "q-": "q-12" matches, while "q-" has no number and "q.lock"
  // has another prefix. The digits-only test below also rejects "q-x-1", which belongs to the path
  // "q-x".
  if (object.size() <= prefix.size() || object.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(object.begin() + static_cast<std::ptrdiff_t>(prefix.size()), object.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

metrics::Result<QueueOwnership, OwnershipError> QueueOwnership::claim(const std::string& queues_path) {
  const std::string lock_name = ownership_lock_name(queues_path);
  // A predecessor that stopped removed the name while it held the lock: whoever locked the
  // removed object then holds nothing, so the lock counts only while the name still leads to
  // the locked object. A few rounds settle any race with such a stop.
  for (int round = 0; round < 16; ++round) {
    metrics::OwnedFd lock(::shm_open(lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0) return metrics::Err(failure(OwnershipError::Kind::Open, queues_path, errno));
    int rc = 0;
    do {
      rc = ::flock(lock.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const auto kind = errno == EWOULDBLOCK ? OwnershipError::Kind::Held : OwnershipError::Kind::Lock;
      return metrics::Err(failure(kind, queues_path, errno));
    }
    struct stat locked {}, named {};
    const std::string path = std::string(kSharedMemoryDirectory) + lock_name;
    if (::fstat(lock.get(), &locked) == 0 && ::stat(path.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
        locked.st_ino == named.st_ino) {
      const std::size_t removed = remove_leftovers(queues_path);
      return QueueOwnership(std::move(lock), lock_name, removed);
    }
  }
  return metrics::Err(failure(OwnershipError::Kind::Lock, queues_path, EAGAIN));
}

QueueOwnership::~QueueOwnership() {
  // The name goes while the lock is still held (the descriptor closes after this body), so
  // an orderly stop leaves nothing in /dev/shm; see claim() for the collector that comes next.
  if (lock_.get() >= 0) ::shm_unlink(lock_name_.c_str());
}

}  // namespace ipc_spsc::server
