/*
 * Replaces or closes the held descriptor; being handed the same number again leaves it open.
 */
#include "owned_fd.h"

#include <cerrno>

#include <unistd.h>

namespace metrics {

void OwnedFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int OwnedFd::close() noexcept {
  // Released first, so the destructor cannot close it again.
  const int fd = release();
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace metrics
