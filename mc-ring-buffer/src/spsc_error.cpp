/*
 * Turns a failed queue creation into text and an error chain. message() words the failure from the
 * fields that belong to its kind, and to_error() uses that text as the outer error.
 */
#include "spsc_error.h"

#include <cerrno>

#include <fmt/format.h>

namespace mc_ring_buffer::spsc {

std::string Error::message() const {
  switch (kind) {
    case Kind::SharedMemoryOpen: return fmt::format("Unable to open a shared memory object at {}", path);
    case Kind::BufferDoesNotFit: return "Unable to compute layout for the buffer";
    case Kind::FTruncate: return fmt::format("Call to ftruncate (size = {}) failed", size);
    case Kind::Mmap: return "Unable to map shared memory";
    case Kind::Allocate:
      return fmt::format("Unable to reserve {} bytes of shared memory for the queue {}", size, path);
  }
  return "Unknown shared memory error";
}

bool Error::is_no_space() const noexcept {
  // ENOMEM from shm_open or mmap does not count; only sizing the object or reserving its pages
  // does.
  return (kind == Kind::Allocate || kind == Kind::FTruncate) && (errnum == ENOSPC || errnum == ENOMEM);
}

metrics::Error Error::to_error() const {
  if (kind == Kind::BufferDoesNotFit) {
    // No system call failed for this kind, so the cause is worded from length instead of errnum.
    const std::string cause =
        length == 0 ? std::string("a queue needs at least one slot")
                    : fmt::format("64 + 24 * {} bytes exceed the largest object size", length);
    return metrics::Error(message(), metrics::Error(cause));
  }
  return metrics::Error(message(), metrics::system_error(errnum));
}

}  // namespace mc_ring_buffer::spsc
