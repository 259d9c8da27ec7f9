/*
 * Moves whole buffers over a socket under one deadline per call. read_exact() and write_all() fix
 * the deadline once, then alternate between wait_ready() and a partial transfer until the buffer
 * is done, so slow progress never extends the limit. A failure does not tell how many bytes went
 * through, so the stream may be left inside a frame.
 */
#include "nb_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace ipc_spsc::protocol::nb {

namespace {

using Clock = std::chrono::steady_clock;

IoError errno_io(int err) { return IoError{boost::system::error_code(err, boost::system::system_category())}; }

// Waits until `fd` is ready for `events` or `deadline` passes.
metrics::Result<void, NonBlockingError> wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up so that a remaining 0.4 ms polls for 1 ms; rounding down would give 0 and expire
    // early. A poll that times out loops back to this check.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return metrics::Err(NonBlockingError{NonBlockingError::Kind::TimeoutExpired, std::nullopt});
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return metrics::Err(NonBlockingError{NonBlockingError::Kind::Poll, errno_io(errno)});
  }
}

// The upper bound keeps the remaining milliseconds within poll's int argument. A time-out of 0 is
// accepted but expires before the first poll.
metrics::Result<Clock::time_point, NonBlockingError> deadline_of(Timeout timeout) {
  if (timeout.count() > std::numeric_limits<std::int32_t>::max() || timeout.count() < 0) {
    return metrics::Err(NonBlockingError{NonBlockingError::Kind::TimeoutTooLong, std::nullopt});
  }
  return Clock::now() + timeout;
}

}  // namespace

metrics::Result<void, NonBlockingError> read_exact(int fd, std::span<std::uint8_t> buffer, Timeout timeout) {
  auto deadline = deadline_of(timeout);
  if (!deadline) return metrics::Err(std::move(deadline).error());
  std::size_t done = 0;
  while (done < buffer.size()) {
    if (auto ready = wait_ready(fd, POLLIN, *deadline); !ready) return ready;
    const ssize_t n = ::recv(fd, buffer.data() + done, buffer.size() - done, 0);
    // The requested length is never 0 inside the loop, so 0 means end of stream.
    if (n == 0) return metrics::Err(NonBlockingError{NonBlockingError::Kind::Reading, unexpected_eof()});
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return metrics::Err(NonBlockingError{NonBlockingError::Kind::Reading, errno_io(errno)});
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

metrics::Result<void, NonBlockingError> write_all(int fd, std::span<const std::uint8_t> buffer, Timeout timeout) {
  auto deadline = deadline_of(timeout);
  if (!deadline) return metrics::Err(std::move(deadline).error());
  std::size_t done = 0;
  while (done < buffer.size()) {
    if (auto ready = wait_ready(fd, POLLOUT, *deadline); !ready) return ready;
    // POLLOUT promises only some room; without MSG_DONTWAIT a blocking socket could hold the call
    // past the deadline.
    const ssize_t n = ::send(fd, buffer.data() + done, buffer.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return metrics::Err(NonBlockingError{NonBlockingError::Kind::Writing, errno_io(errno)});
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace ipc_spsc::protocol::nb
