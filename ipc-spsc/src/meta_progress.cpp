#include "meta_progress.h"

#include <sys/ioctl.h>

namespace ipc_spsc::server {

void MetaProgress::waiting() noexcept {
  std::uint64_t state = state_.load(std::memory_order_relaxed);
  if (state != kFinished && state % 2 == 0) state_.store(state + 1, std::memory_order_seq_cst);
}

void MetaProgress::reading() noexcept {
  std::uint64_t state = state_.load(std::memory_order_relaxed);
  if (state != kFinished && state % 2 == 1) state_.store(state + 1, std::memory_order_seq_cst);
}

void MetaProgress::finished() noexcept { state_.store(kFinished, std::memory_order_seq_cst); }

bool MetaProgress::caught_up() const noexcept {
  const std::uint64_t before = state_.load(std::memory_order_seq_cst);
  if (before == kFinished) return true;
  if (before % 2 == 0) return false;  // reading: what it read may hold a Meta not yet handled
  int unread = 0;
  // A failure (the socket closed meanwhile) proves nothing; the next look sees kFinished.
  if (::ioctl(fd_, FIONREAD, &unread) != 0 || unread != 0) return false;
  // Still the same wait: nothing was read between the two loads, and the socket was empty.
  return state_.load(std::memory_order_seq_cst) == before;
}

}  // namespace ipc_spsc::server
