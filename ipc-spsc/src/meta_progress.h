#pragma once
// MetaProgress: how far a connection's task has handled the Meta messages its client sent,
// for the processing thread that meets a record whose id has no name yet.
//
// A client sends a name's Meta over the socket and then writes records with that id into its
// queue at once; registration has no acknowledgement, so a processing thread can meet such a
// record while the Meta still lies in the socket or in the task's buffer. This type is where
// the rule that lets the collector discard such a record without losing a Meta lives:
//
//   caught_up() true  =>  every Meta the client sent before the call has been handled.
//
// Why it holds:
// 1. Order on the client (client.cpp): a Meta's bytes have entered the socket before any
//    record with its id is written into the queue. The processing thread saw the record, so
//    those bytes were in the socket, or already read by the task, before caught_up() began.
// 2. The task (server_client.cpp, receive_metas) calls waiting() only with nothing left in its
//    read buffer and every message read so far handled, and reading() before it reads again;
//    so while the state is odd the task holds no byte it has not handled.
// 3. caught_up() loads an odd state, finds no unread byte in the socket (FIONREAD), and loads
//    the same state again. The state only grows, so no read happened between the loads: the
//    bytes of step 1 were neither in the socket nor unhandled in the task. They were handled.
// 4. finished() comes when the task reads nothing more (the connection ends): no later look
//    could help, so every look from then on is caught up.
// A record still without a name once caught_up() held has lost nothing; the processing thread
// (processor.cpp) discards and counts it, and settles the other records pending at that moment
// alike, since they too were written before the look.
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
