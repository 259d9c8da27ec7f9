#pragma once
// QueueOwnership: a collector's claim on the queue objects of its queue path. The claim is an
// exclusive flock on the shared-memory object queues_path + ".lock", beside the queues, held
// for as long as the QueueOwnership lives; the kernel releases it when the process ends, in
// whatever way it ends. A collector that gets the lock therefore knows that every object
// named queues_path + "-" + n was left by a dead predecessor (a killed collector cannot
// remove its queues) and removes them before it creates queues of its own. A second live
// collector with the same queue path does not get the lock and is refused at start-up.
//
// An orderly stop removes the lock object too, while it still holds the lock; a collector
// that locked the object just before its name went holds nothing and tries again (claim()
// counts a lock only while the name leads to the locked object), so two collectors never
// hold two different objects of the same name.
//
// Made once at start-up by the receiver, which keeps it until every queue is gone.

#include <cstddef>
#include <string>

#include <ipc_spsc/domain_socket.h>
#include <metrics/error.h>
#include <metrics/owned_fd.h>
#include <metrics/result.h>

namespace ipc_spsc::server {

struct OwnershipError {
  enum class Kind { Open, Held, Lock };
  Kind kind = Kind::Open;
  std::string queues_path;
  std::string lock_name;
  int errnum = 0;  // Open, Lock

  std::string message() const;
  metrics::Error to_error() const;
};

class QueueOwnership {
 public:
  // Takes the lock without waiting and removes the objects a dead predecessor left, logging
  // how many. Held: another live collector has the lock.
  static metrics::Result<QueueOwnership, OwnershipError> claim(const std::string& queues_path);

  QueueOwnership(QueueOwnership&&) noexcept = default;
  QueueOwnership& operator=(QueueOwnership&&) noexcept = delete;
  QueueOwnership(const QueueOwnership&) = delete;
  QueueOwnership& operator=(const QueueOwnership&) = delete;
  // Removes the lock object's name, then lets the lock go.
  ~QueueOwnership();

  // Objects of the dead predecessor removed by claim().
  std::size_t removed() const noexcept { return removed_; }

 private:
  QueueOwnership(metrics::OwnedFd lock, std::string lock_name, std::size_t removed) noexcept
      : lock_(std::move(lock)), lock_name_(std::move(lock_name)), removed_(removed) {}

  metrics::OwnedFd lock_;
  std::string lock_name_;
  std::size_t removed_ = 0;
};

// The lock object of `queues_path`.
std::string ownership_lock_name(const std::string& queues_path);

// True when `object` (a name in /dev/shm) is a queue of `queues_path`: the path without its
// leading slash, "-", then decimal digits only.
bool is_queue_object_of(const std::string& queues_path, const std::string& object);

}  // namespace ipc_spsc::server
