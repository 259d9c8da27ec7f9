/*
 * Unlinks the held path and then empties path_, so a second call does nothing.
 */
#include "unlink_guard.h"

#include <unistd.h>

#include <metrics/log.h>

namespace ipc_spsc::unlink_guard {

UnlinkFileOnDrop& UnlinkFileOnDrop::operator=(UnlinkFileOnDrop&& other) noexcept {
  if (this != &other) {
    unlink_now();
    path_ = std::move(other.path_);
    // Moving out of an optional leaves it engaged, so both guards would unlink.
    other.path_.reset();
  }
  return *this;
}

void UnlinkFileOnDrop::unlink_now() noexcept {
  if (!path_) return;
  try {
    SPDLOG_TRACE("Unlinking file {}", *path_);
  } catch (...) {  // logging must not stop the removal
  }
  ::unlink(path_->c_str());
  path_.reset();
}

}  // namespace ipc_spsc::unlink_guard
