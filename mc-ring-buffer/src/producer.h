#pragma once
// Producer: the writing side of one shared-memory queue, as a database process runs it (the
// client library, tests and the load generator use it). It opens a queue that the collector
// created, writes records into the slots and publishes its write index in batches.
//
// One Producer per queue, used by one thread at a time. It never waits: when the queue is
// full it first publishes what it holds back (so the consumer can drain it), and if there is
// still no room it drops the record and sets the header's overflow flag. It never writes a
// slot between the published `read` and its own write index, and it never writes `read`.
// `write` is stored with release after the slots are filled; `read` is loaded with acquire.
//
// Hot path: push (no lock, no system call; the header is touched once per batch or when the
// cached read index says the queue is full).

#include <cstdint>
#include <string>
#include <utility>

#include <mc_ring_buffer/layout.h>
#include <mc_ring_buffer/mmapped_memory.h>
#include <metrics/error.h>
#include <metrics/metric.h>
#include <metrics/result.h>

namespace mc_ring_buffer {

class Producer {
 public:
  // Writes into the queue at `shared` with `length` slots; publishes `write` every
  // `batch_size` records (0 counts as 1). The state starts from the published header.
  // REQUIRES: shared points at a mapped queue of `length` >= 1 slots.
  Producer(SharedQueueData* shared, std::uint64_t length, std::uint64_t batch_size) noexcept;
  Producer(Producer&& other) noexcept { *this = std::move(other); }
  Producer& operator=(Producer&& other) noexcept;
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Appends `record`; false when the queue is full (the record is dropped, overflow is set).
  bool push(const metrics::Metric& record) noexcept {
    std::uint64_t next = next_write_ + 1;
    if (next == max_) next = 0;
    if (next == local_read_ && !make_room(next)) return false;
    buffer_[next_write_] = record;
    next_write_ = next;
    if (++w_batch_ >= batch_size_) flush();
    return true;
  }

  // Publishes every record written so far.
  void flush() noexcept {
    shared_->write.store(next_write_, std::memory_order_release);
    w_batch_ = 0;
  }

  // flush() unless this producer was moved from.
  void flush_if_attached() noexcept {
    if (shared_ != nullptr) flush();
  }

  // Records written but not yet published.
  std::uint64_t unpublished() const noexcept { return w_batch_; }
  std::uint64_t capacity() const noexcept { return max_; }

 private:
  // Slow path of push: reloads `read`; if the queue is still full, publishes `write` and
  // raises the overflow flag. True when there is room for the record now.
  bool make_room(std::uint64_t next) noexcept;

  // Private to the producing thread, so everything push reads or writes shares one line.
  alignas(64) std::uint64_t next_write_ = 0;
  std::uint64_t w_batch_ = 0;
  std::uint64_t local_read_ = 0;  // `read` as last loaded: reloaded only when it says full
  SharedQueueData* shared_ = nullptr;
  std::uint64_t max_ = 1;
  std::uint64_t batch_size_ = 1;
  metrics::Metric* buffer_ = nullptr;
};
static_assert(sizeof(Producer) == 64);

// Why an existing queue could not be opened by a producer.
struct ProducerError {
  enum class Kind { SharedMemoryOpen, Stat, SizeMismatch, BufferDoesNotFit, Mmap };

  Kind kind = Kind::SharedMemoryOpen;
  std::string path;
  std::uint64_t length = 0;       // BufferDoesNotFit
  std::int64_t expected = 0;      // SizeMismatch: 64 + 24 * length
  std::int64_t actual = 0;        // SizeMismatch: the object's size
  int errnum = 0;                 // SharedMemoryOpen, Stat, Mmap

  std::string message() const;
  metrics::Error to_error() const;
};

// A Producer together with its mapping. Dropping it publishes pending records, then unmaps;
// the object's name is the collector's to remove.
class MmappedProducer {
 public:
  MmappedProducer(MmappedMemory memory, Producer producer) noexcept
      : memory_(std::move(memory)), producer_(std::move(producer)) {}
  MmappedProducer(MmappedProducer&&) noexcept = default;
  MmappedProducer& operator=(MmappedProducer&& other) noexcept;
  ~MmappedProducer() { producer_.flush_if_attached(); }

  Producer& producer() noexcept { return producer_; }
  const MmappedMemory& memory() const noexcept { return memory_; }

 private:
  MmappedMemory memory_;  // declared first: unmapped after the final flush
  Producer producer_;
};

// Opens the existing queue object `name` read-write, checks that it holds at least
// 64 + 24 * length bytes (a smaller object would fault on access) and maps that many bytes.
metrics::Result<MmappedProducer, ProducerError> open_queue(const std::string& name, std::uint64_t length,
                                                           std::uint64_t batch_size);

}  // namespace mc_ring_buffer
