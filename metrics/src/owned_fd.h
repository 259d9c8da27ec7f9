#pragma once
// OwnedFd: the owner of one file descriptor (a socket, a file, a shared-memory object), closed
// when the owner goes away. Move-only; -1 is "none". Not synchronised: one thread at a time.

#include <utility>

namespace metrics {

class OwnedFd {
 public:
  OwnedFd() noexcept = default;
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}  // adopts fd (a negative value: none)
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~OwnedFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (a failure to close is ignored) and adopts `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now, for callers that report a failing close: 0, or the errno value of close().
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace metrics
