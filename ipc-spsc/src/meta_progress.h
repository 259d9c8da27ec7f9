#pragma once
// MetaProgress: how far a connection's task has handled the Meta messages its client sent,
// for the processing thread that meets a record whose id has no name yet.
//
// A client sends a name's Meta over the socket and then writes records with that id into its
// queue at once; registration has no acknowledgement, so a processing thread can meet such a
// record while the Meta still lies in the socket or in the task's buffer. The task tells
// whether it has handled every byte it read and waits for the socket (without reading from
// it), or has stopped reading for good; caught_up() adds that the socket holds no unread
// byte. When it holds, every Meta sent before the call has been handled, so an id still
// without a name will get none from the Metas sent before its record: the record may be
// discarded.
//
// Shared (shared_ptr) by the connection's task, which alone calls the writers, and the
// processing thread of its queue, which calls caught_up() only for a record it cannot resolve
// (never per resolved record). The descriptor is borrowed: finished() must come before the
// task closes it.

#include <atomic>
#include <cstdint>

namespace ipc_spsc::server {

class MetaProgress {
 public:
  // The state of a task that has not read anything yet: reading.
  explicit MetaProgress(int socket_fd) noexcept : fd_(socket_fd) {}
  MetaProgress(const MetaProgress&) = delete;
  MetaProgress& operator=(const MetaProgress&) = delete;

  // Task: every byte read from the socket has been handled; it now waits until the socket is
  // readable, reading nothing meanwhile.
  void waiting() noexcept;
  // Task: the wait is over; it reads again.
  void reading() noexcept;
  // Task: no more Meta will be read from this connection (the socket is about to close).
  void finished() noexcept;

  // Processing thread: true when every Meta that the client sent before this call has been
  // handled (one ioctl while the task waits; false while it reads).
  bool caught_up() const noexcept;

 private:
  static constexpr std::uint64_t kFinished = ~std::uint64_t{0};

  int fd_;
  // Odd while the task waits, even while it reads, kFinished at the end. A count rather than
  // a flag, so that a reading phase between two looks is never missed.
  std::atomic<std::uint64_t> state_{0};
};

}  // namespace ipc_spsc::server
