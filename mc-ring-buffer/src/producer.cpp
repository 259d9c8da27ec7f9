/*
 * Attaches a writer to a queue that already exists and handles the cases push leaves to slower
 * code. open_queue checks the requested length, opens the object, compares its size, maps it and
 * starts the Producer from the indices in the header. When push finds the queue full by its cached
 * read index, make_room reloads that index and either finds space or records the loss. Errors
 * carry the data of their kind and become a message with a cause.
 */
#include "producer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include <metrics/owned_fd.h>

namespace mc_ring_buffer {

Producer::Producer(SharedQueueData* shared, std::uint64_t length, std::uint64_t batch_size) noexcept
    : shared_(shared),
      max_(length == 0 ? 1 : length),
      batch_size_(batch_size == 0 ? 1 : batch_size),
      buffer_(slots_of(shared)) {
  local_read_ = shared_->read.load(std::memory_order_acquire);
  // Relaxed is enough if this is the queue's only producer, as nobody else then stores `write`; a
  // restarted producer continues at the published slot.
  next_write_ = shared_->write.load(std::memory_order_relaxed);
}

Producer& Producer::operator=(Producer&& other) noexcept {
  // The null left in the source turns its later flush_if_attached() into a no-op.
  shared_ = std::exchange(other.shared_, nullptr);
  local_read_ = other.local_read_;
  next_write_ = other.next_write_;
  w_batch_ = other.w_batch_;
  max_ = other.max_;
  batch_size_ = other.batch_size_;
  buffer_ = std::exchange(other.buffer_, nullptr);
  return *this;
}

bool Producer::make_room(std::uint64_t next) noexcept {
  local_read_ = shared_->read.load(std::memory_order_acquire);
  // One slot stays free to tell full from empty: with length 4, read 0 and next write 3, `next`
  // wraps to 0 and equals read, so three records are the limit.
  if (next != local_read_) return true;
  // Full as far as we know: let the consumer see what we hold back, so that it can free
  // slots, and tell it that a record is lost.
  if (w_batch_ != 0) flush();
  // Loading first means that repeated drops do not keep writing to the header line shared with the
  // consumer.
  if (shared_->overflow.load(std::memory_order_relaxed) == 0) shared_->overflow.store(1, std::memory_order_relaxed);
  return false;
}

std::string ProducerError::message() const {
  switch (kind) {
    case Kind::SharedMemoryOpen: return fmt::format("Unable to open a shared memory object at {}", path);
    case Kind::Stat: return fmt::format("Unable to read the size of the shared memory object at {}", path);
    case Kind::SizeMismatch:
      return fmt::format("The shared memory object at {} has {} bytes, expected at least {}", path, actual, expected);
    case Kind::BufferDoesNotFit: return "Unable to compute layout for the buffer";
    case Kind::Mmap: return "Unable to map shared memory";
  }
  return "Unknown shared memory error";
}

metrics::Error ProducerError::to_error() const {
  // No cause is added here, as the message already holds both sizes and no system call failed.
  if (kind == Kind::SizeMismatch) return metrics::Error(message());
  if (kind == Kind::BufferDoesNotFit)
    return metrics::Error(message(), metrics::Error(fmt::format("a queue of {} slots cannot be mapped", length)));
  return metrics::Error(message(), metrics::system_error(errnum));
}

MmappedProducer& MmappedProducer::operator=(MmappedProducer&& other) noexcept {
  if (this != &other) {
    producer_.flush_if_attached();  // while the old mapping is still there
    // Replacing the producer first is harmless, since the old mapping is released only by the next
    // assignment.
    producer_ = std::move(other.producer_);
    memory_ = std::move(other.memory_);
  }
  return *this;
}

namespace {

ProducerError open_failure(ProducerError::Kind kind, const std::string& path, int errnum) {
  ProducerError e;
  e.kind = kind;
  e.path = path;
  e.errnum = errnum;
  return e;
}

}  // namespace

metrics::Result<MmappedProducer, ProducerError> open_queue(const std::string& name, std::uint64_t length,
                                                           std::uint64_t batch_size) {
  const std::optional<std::int64_t> size = length == 0 ? std::nullopt : queue_object_size(length);
  if (!size) {
    ProducerError e;
    e.kind = ProducerError::Kind::BufferDoesNotFit;
    e.path = name;
    e.length = length;
    return metrics::Err(std::move(e));
  }
  // Without O_CREAT a missing name is an error, and the mode argument has no effect.
  const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
  if (fd < 0) return metrics::Err(open_failure(ProducerError::Kind::SharedMemoryOpen, name, errno));
  metrics::OwnedFd descriptor(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return metrics::Err(open_failure(ProducerError::Kind::Stat, name, errno));
  // A larger object is accepted, but only the requested part is mapped: length 4 needs 64 + 96 =
  // 160 bytes.
  if (st.st_size < *size) {
    ProducerError e;
    e.kind = ProducerError::Kind::SizeMismatch;
    e.path = name;
    e.expected = *size;
    e.actual = st.st_size;
    return metrics::Err(std::move(e));
  }
  void* begin = ::mmap(nullptr, static_cast<std::size_t>(*size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // Saved before the descriptor is released, which could overwrite errno.
  const int errnum = errno;
  descriptor.reset();  // the mapping keeps the object
  if (begin == MAP_FAILED) return metrics::Err(open_failure(ProducerError::Kind::Mmap, name, errnum));
  // No removal guard: dropping this mapping leaves the name in place.
  MmappedMemory memory(begin, static_cast<std::size_t>(*size), std::nullopt);
  Producer producer(static_cast<SharedQueueData*>(begin), length, batch_size);
  return MmappedProducer(std::move(memory), std::move(producer));
}

}  // namespace mc_ring_buffer
