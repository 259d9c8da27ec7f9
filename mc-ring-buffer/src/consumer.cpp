#include "consumer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <metrics/owned_fd.h>

namespace mc_ring_buffer {
namespace {

spsc::Error system_failure(spsc::Error::Kind kind, int errnum) {
  spsc::Error e;
  e.kind = kind;
  e.errnum = errnum;
  return e;
}

// Allocates the object's pages; 0 or the error number. posix_fallocate returns its error
// (EINTR included) instead of setting errno.
int reserve(int fd, std::int64_t size) noexcept {
  int err = 0;
  do {
    err = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  } while (err == EINTR);
  return err;
}

}  // namespace

Consumer::Consumer(SharedQueueData* shared, std::uint64_t length, std::uint64_t batch_size) noexcept
    : shared_(shared), max_(length == 0 ? 1 : length), buffer_(slots_of(shared)) {
  // A batch larger than length - 1 could never be completed: read would stop moving.
  const std::uint64_t largest = max_ > 1 ? max_ - 1 : 1;
  // Length 4 with batch 9 gives 3; length 1 gives 1, although such a queue never holds a record.
  batch_size_ = batch_size == 0 ? 1 : (batch_size > largest ? largest : batch_size);
}

Consumer& Consumer::operator=(Consumer&& other) noexcept {
  // The source keeps its indices but loses both addresses, so it must not be read from again.
  shared_ = std::exchange(other.shared_, nullptr);
  local_write_ = other.local_write_;
  next_read_ = other.next_read_;
  r_batch_ = other.r_batch_;
  max_ = other.max_;
  batch_size_ = other.batch_size_;
  buffer_ = std::exchange(other.buffer_, nullptr);
  return *this;
}

metrics::Result<MmappedConsumer, spsc::Error> create_queue(const std::string& name, std::uint64_t length,
                                                           std::uint64_t batch_size, bool overwrite,
                                                           mode_t mode,
                                                           const std::function<void(int fd)>& prepare) {
  const int flags = O_RDWR | O_CREAT | (overwrite ? 0 : O_EXCL);
  const int fd = ::shm_open(name.c_str(), flags, mode & 07777);
  if (fd < 0) {
    spsc::Error e = system_failure(spsc::Error::Kind::SharedMemoryOpen, errno);
    e.path = name;
    return metrics::Err(std::move(e));
  }
  metrics::OwnedFd descriptor(fd);
  std::optional<UnlinkSharedObjectOnDrop> unlink(std::in_place, name);
  if (prepare) prepare(fd);

  const std::optional<std::int64_t> size = length == 0 ? std::nullopt : queue_object_size(length);
  if (!size) {
    spsc::Error e;
    e.kind = spsc::Error::Kind::BufferDoesNotFit;
    e.length = length;
    return metrics::Err(std::move(e));
  }
  if (::ftruncate(fd, static_cast<off_t>(*size)) != 0) {
    spsc::Error e = system_failure(spsc::Error::Kind::FTruncate, errno);
    e.size = *size;
    return metrics::Err(std::move(e));
  }
  // Every page now, not at first touch: a full file system refuses the queue here, instead of
  // a bus error in the collector or in the client at the first record that needs a new page.
  if (const int err = reserve(fd, *size); err != 0) {
    spsc::Error e = system_failure(spsc::Error::Kind::Allocate, err);
    e.path = name;
    e.size = *size;
    return metrics::Err(std::move(e));
  }
  void* begin = ::mmap(nullptr, static_cast<std::size_t>(*size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (begin == MAP_FAILED) return metrics::Err(system_failure(spsc::Error::Kind::Mmap, errno));

  auto* shared = static_cast<SharedQueueData*>(begin);
  std::memset(begin, 0, kHeaderSize);  // read = write = overflow = 0; stale slots stay unseen
  MmappedMemory memory(begin, static_cast<std::size_t>(*size), std::move(unlink));
  return MmappedConsumer(std::move(memory), Consumer(shared, length, batch_size));
}

}  // namespace mc_ring_buffer
