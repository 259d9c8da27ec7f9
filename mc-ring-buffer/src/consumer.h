#pragma once
// Consumer: the collector's (reading) side of one shared-memory queue, and create_queue,
// which makes the queue object for a new client.
//
// One Consumer per queue, used by one thread at a time (in the collector: only under the
// mutex of the processing thread that owns the queue). It reads records where they lie in
// shared memory and publishes its read index only every `batch_size` records, so the header
// line shared with the producer is touched once per batch, not per record. Its fields are
// grouped into separate cache lines: the header address; the moving indices; the constants;
// the slot address.
//
// Ordering: `write` is loaded with acquire (pairs with the producer's release store after it
// filled the slots), `read` is stored with release (the producer may then reuse the slots).
//
// Hot path: pop_in_place_raw, pop_in_place_if, is_empty (no lock, no system call; each record
// is copied out of its slot before the callback sees it, so that a fault of the mapping
// never strikes inside the callback).

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include <mc_ring_buffer/layout.h>
#include <mc_ring_buffer/mmapped_memory.h>
#include <mc_ring_buffer/spsc_error.h>
#include <metrics/metric.h>
#include <metrics/result.h>

namespace mc_ring_buffer {

class Consumer {
 public:
  // Reads the queue at `shared` with `length` slots. A `batch_size` of 0 counts as 1; one of
  // `length` or more is reduced to length - 1, since the producer can never provide more
  // records than that before it needs a publication of `read`.
  // REQUIRES: shared points at a mapped queue of `length` >= 1 slots.
  Consumer(SharedQueueData* shared, std::uint64_t length, std::uint64_t batch_size) noexcept;
  Consumer(Consumer&& other) noexcept { *this = std::move(other); }
  Consumer& operator=(Consumer&& other) noexcept;
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // If a record is pending, calls f(const metrics::Metric&) on it, advances and returns true;
  // otherwise returns false. `read` is published every batch_size records.
  template <class F>
  bool pop_in_place_raw(F&& f) {
    if (next_read_ == local_write_ && !reload_write()) return false;
    const metrics::Metric record = slot(next_read_);
    f(record);
    if (++next_read_ == max_) next_read_ = 0;
    if (++r_batch_ >= batch_size_) {
      shared_->read.store(next_read_, std::memory_order_release);
      r_batch_ = 0;
    }
    return true;
  }

  // Like pop_in_place_raw, but the record is taken only when f(const metrics::Metric&)
  // returns true; otherwise it stays the next one, for a later call.
  enum class Pop : std::uint8_t { Empty, Taken, Left };
  template <class F>
  Pop pop_in_place_if(F&& f) {
    if (next_read_ == local_write_ && !reload_write()) return Pop::Empty;
    const metrics::Metric record = slot(next_read_);
    if (!f(record)) return Pop::Left;
    if (++next_read_ == max_) next_read_ = 0;
    if (++r_batch_ >= batch_size_) {
      shared_->read.store(next_read_, std::memory_order_release);
      r_batch_ = 0;
    }
    return Pop::Taken;
  }

  // The number of published records not yet taken, with the producer's `write` loaded anew.
  std::uint64_t pending() noexcept {
    reload_write();
    return local_write_ >= next_read_ ? local_write_ - next_read_ : max_ - next_read_ + local_write_;
  }

  // Publishes the read index now, if records were taken since it was last published. The
  // processing threads call it when they ran a queue empty: the producer then sees every
  // slot it may reuse, and a producer that loses its collector can tell exactly which
  // records were never read.
  void publish_read() noexcept {
    if (r_batch_ == 0) return;
    shared_->read.store(next_read_, std::memory_order_release);
    r_batch_ = 0;
  }

  // True when no published record is pending.
  bool is_empty() noexcept { return next_read_ == local_write_ && !reload_write(); }

  // The producer's overflow flag (it dropped records since the flag was last reset).
  bool overflowed() const noexcept { return shared_->overflow.load(std::memory_order_relaxed) != 0; }
  void reset_overflow() noexcept { shared_->overflow.store(0, std::memory_order_relaxed); }

  std::uint64_t capacity() const noexcept { return max_; }
  std::uint64_t batch_size() const noexcept { return batch_size_; }
  // The read index as last published to the producer.
  std::uint64_t published_read() const noexcept { return shared_->read.load(std::memory_order_relaxed); }

 private:
  // Loads the producer's `write`; true when it shows new records. An index outside the
  // queue (a broken producer) is ignored, so the consumer neither reads stale slots in an
  // endless round nor keeps the queue from ever looking empty.
  bool reload_write() noexcept {
    const std::uint64_t write = shared_->write.load(std::memory_order_acquire);
    if (write >= max_ || write == local_write_) return false;
    local_write_ = write;
    return true;
  }

  // The record in slot i, copied out of shared memory (24 bytes, in registers): f never runs
  // with a load from the mapping still to come, so a bus error from a shrunk object can only
  // strike here and in the index accesses, never inside f with its locks (fault_guard.h).
  metrics::Metric slot(std::uint64_t i) const noexcept {
    metrics::Metric record;
    std::memcpy(&record, &buffer_[i], sizeof record);
    return record;
  }

  static constexpr std::size_t kLine = 64;

  alignas(kLine) SharedQueueData* shared_ = nullptr;
  // Moving state, private to the consuming thread.
  alignas(kLine) std::uint64_t local_write_ = 0;
  std::uint64_t next_read_ = 0;
  std::uint64_t r_batch_ = 0;
  // Constant after construction.
  alignas(kLine) std::uint64_t max_ = 1;
  std::uint64_t batch_size_ = 1;
  alignas(kLine) metrics::Metric* buffer_ = nullptr;
};

// A Consumer together with the mapping it reads; the mapping is released after the consumer.
class MmappedConsumer {
 public:
  MmappedConsumer(MmappedMemory memory, Consumer consumer) noexcept
      : memory_(std::move(memory)), consumer_(std::move(consumer)) {}
  MmappedConsumer(MmappedConsumer&&) noexcept = default;
  MmappedConsumer& operator=(MmappedConsumer&&) noexcept = default;

  Consumer& consumer() noexcept { return consumer_; }
  const Consumer& consumer() const noexcept { return consumer_; }
  const MmappedMemory& memory() const noexcept { return memory_; }

 private:
  MmappedMemory memory_;  // declared first: destroyed last
  Consumer consumer_;
};

// Creates (or, with `overwrite`, reuses) the shared-memory object `name` for a queue of
// `length` slots with permission bits `mode` (masked to 07777; the umask applies), sizes it
// to 64 + 24 * length bytes, allocates every page of it (Allocate, ENOSPC when the file
// system is full: no access to the queue can then fault for want of a page), maps it,
// zeroes the header and returns the consumer together
// with the mapping, whose guard removes the name again when it is dropped. On any failure
// after the object was opened, the object is removed before the error is returned.
// Without `overwrite` an existing object is left alone and the result is SharedMemoryOpen
// with EEXIST.
// `prepare`, when given, is called with the object's descriptor right after it was opened,
// before it is sized and mapped and before anyone learns its name: the place to settle who
// may open it (fchown/fchmod by descriptor). A reused object keeps its old permission bits
// unless `prepare` changes them.
metrics::Result<MmappedConsumer, spsc::Error> create_queue(const std::string& name, std::uint64_t length,
                                                           std::uint64_t batch_size, bool overwrite,
                                                           mode_t mode,
                                                           const std::function<void(int fd)>& prepare = {});

}  // namespace mc_ring_buffer
