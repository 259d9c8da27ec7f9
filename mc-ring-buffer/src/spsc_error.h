#pragma once
// spsc::Error: why a queue could not be created (create_queue, consumer.h). Each variant
// keeps the data of its message; the system error is the cause of the chain.

#include <cstdint>
#include <string>

#include <metrics/error.h>

namespace mc_ring_buffer::spsc {

struct Error {
  enum class Kind { SharedMemoryOpen, BufferDoesNotFit, FTruncate, Mmap, Allocate };

  Kind kind = Kind::SharedMemoryOpen;
  std::string path;          // SharedMemoryOpen, Allocate: the object name
  std::uint64_t length = 0;  // BufferDoesNotFit: the requested number of slots
  std::int64_t size = 0;     // FTruncate, Allocate: the object size in bytes
  int errnum = 0;            // SharedMemoryOpen, FTruncate, Mmap, Allocate: the system error

  // No room left for the object (the shared-memory file system is full).
  bool is_no_space() const noexcept;

  // "Unable to open a shared memory object at /q-1", "Call to ftruncate (size = 88) failed", ...
  std::string message() const;
  // The message with its cause ("EEXIST: File exists", or the layout problem).
  metrics::Error to_error() const;
};

}  // namespace mc_ring_buffer::spsc
