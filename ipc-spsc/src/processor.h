#pragma once
// ConsumersProcessor: a fixed set of "ipc-queue-processor" threads that drain the clients'
// shared-memory queues and hand every record, where it lies, to one callback.
//
// Each thread owns a mutex-guarded slot table of queues. A pass locks the table, takes at
// most `batch_size` records from each queue in slot order (so one busy client cannot starve
// the others), reports queues whose producer dropped records and unlocks.
//
// A record whose id has no name yet may have overtaken its Meta, which the client sent
// before it but which the connection's task may not have handled yet. The callback then
// leaves it (and the rest of its queue) for a later pass, until the queue's MetaProgress
// shows that every Meta sent before the record was handled; from then on the callback is
// told to take it (the collector discards and counts it). Every record pending at that moment
// is settled alike without another look, so a client that writes ids it never registers
// costs one look per pass, not one per record, and a waiting queue holds up no other queue.
// While a queue waits its thread pauses at most kWaitingPause between passes. After a pass that
// found records the next one follows at once; after passes that found nothing the thread
// backs off (see idle_pause) up to 100 ms. Producers never signal, so a burst into a queue
// whose thread sleeps must be seen before the queue fills: thread 0 is the watch. It never
// sleeps longer than the watch period (watch_period: 7/10 of the time the fastest producer
// takes to fill a queue), and once a period it looks at every other thread's queues (a
// table whose thread is in a pass is skipped) and wakes a thread whose queue holds records.
// The other threads then doze up to kDozingPause. An idle collector thus wakes about
// 1 / period times a second in thread 0 and once a second in each other thread, whatever
// the number of queues. A new queue wakes its thread at once. New queues go to the threads
// round-robin; a queue is removed only once it has been drained.
//
// What an idle collector pays per wake-up is the look at every queue, so that look reads as
// little as it can: each table keeps the shared headers of its queues packed in one array
// (QueueHeader), and a pass or the watch reads a queue's header line alone unless it shows
// records (its published read index behind its write index, or the overflow flag raised);
// only then does the pass touch the queue's consumer. No lock, allocation or system call
// per queue: one lock (the watch: one try_lock) per table.
//
// Every access to a queue's mapping runs under a fault guard (mc_ring_buffer/fault_guard.h):
// a client that shrinks its queue object makes the next access fault, and instead of the
// collector dying the queue is dropped (unmapped, its name removed, "Dropped the queue ..."
// logged at most once a second, counted in counters::DROPPED_QUEUES); its slot stays taken
// until its connection's task removes it, and the other queues are drained on.
//
// The processor is shared (shared_ptr) by the server's connection tasks and the receiver;
// dropping the last reference stops and joins the threads, and the tables then release
// every remaining queue (unmap, remove the name).
//
// Hot path: the pass (no lock, allocation or system call per record; one callback call per
// record, on a copy of the record).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <ipc_spsc/meta_progress.h>
#include <mc_ring_buffer/consumer.h>
#include <mc_ring_buffer/fault_guard.h>
#include <metrics/error.h>
#include <metrics/metric.h>
#include <metrics/mutex.h>
#include <metrics/result.h>
#include <metrics/thread.h>

namespace ipc_spsc::processor {

// Where a queue sits: the processing thread and its slot in that thread's table.
struct ConsumerId {
  std::uint64_t thread = 0;
  std::uint64_t index = 0;

  // "consumer 1::A": both numbers in upper-case hexadecimal.
  std::string to_string() const;
  friend bool operator==(const ConsumerId&, const ConsumerId&) = default;
};

// Called on processing thread `thread` (0 .. threads - 1) for the record at the head of a
// queue; the record lives in shared memory and is valid only during the call. Calls with the
// same `thread` never overlap, so per-thread state (a channel lane) can be indexed by it.
// Returns whether the record is taken. It may return false only while `settled` is false,
// for a record whose id has no name yet: the record stays at the head and is offered again
// on a later pass. With `settled` true every Meta sent before the record has been handled,
// and the record must be taken (dropped if its id is still unknown).
using ItemsProcessor = std::function<bool(std::size_t thread, const metrics::Metric& item, bool settled)>;

// A table that keeps each value at a stable index; insert reuses the most recently freed
// index, otherwise it grows by one. Not synchronised.
template <class T>
class SlotTable {
 public:
  std::size_t insert(T value) {
    if (free_.empty()) {
      slots_.emplace_back(std::move(value));
      return slots_.size() - 1;
    }
    const std::size_t index = free_.back();
    free_.pop_back();
    slots_[index].emplace(std::move(value));
    return index;
  }
  // The value at `index`, or null when the slot is free or out of range.
  T* get(std::size_t index) noexcept {
    return index < slots_.size() && slots_[index] ? &*slots_[index] : nullptr;
  }
  // Frees `index` (releasing its value). REQUIRES: get(index) != nullptr.
  void remove(std::size_t index) {
    slots_[index].reset();
    free_.push_back(index);
  }
  // Calls f(index, value) for every occupied slot in ascending order.
  template <class F>
  void for_each(F&& f) {
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i]) f(i, *slots_[i]);
  }
  std::size_t size() const noexcept { return slots_.size() - free_.size(); }

 private:
  std::vector<std::optional<T>> slots_;
  std::vector<std::size_t> free_;
};

// What a processing thread does after `idle_passes` passes in a row that found nothing
// (0 after a pass that found records): go on at once, yield the processor, or sleep. The
// pauses grow from yields to short sleeps that double up to kLongestIdlePause, so a thread
// never sleeps much longer than it has already been idle, and reaches the longest pause
// after about a tenth of a second without records.
struct IdlePause {
  enum class Kind { None, Yield, Sleep };
  Kind kind = Kind::None;
  std::chrono::microseconds sleep{0};
  friend bool operator==(const IdlePause&, const IdlePause&) = default;
};
inline constexpr std::chrono::microseconds kLongestIdlePause = std::chrono::milliseconds(100);
// The longest pause of a thread other than the watch (thread 0), which wakes it for records.
inline constexpr std::chrono::microseconds kDozingPause = std::chrono::seconds(1);
// The longest pause while a queue waits for a Meta: about the time the task takes to read it.
inline constexpr std::chrono::microseconds kWaitingPause{50};
IdlePause idle_pause(std::uint64_t idle_passes) noexcept;

// The fastest a single producer is expected to fill its queue, in records per second: about
// what the collector drains from all its clients together.
inline constexpr std::uint64_t kFastestProducerRate = 10'000'000;
// How often the watch looks at every queue: 7/10 of the time kFastestProducerRate takes to
// fill a queue of `capacity` records, within [kWaitingPause, kLongestIdlePause] (7 ms for
// 100000). Each wake-up of an idle collector costs about as much as a look at a hundred
// queues, so the period is as long as the burst allows: the thread it wakes still finds room
// for the records that come while it starts and catches up.
std::chrono::microseconds watch_period(std::uint64_t capacity) noexcept;

// Lets a processing thread sleep until a time-out or until another thread wakes it.
class Waker {
 public:
  // Sleeps for `pause` unless woken meanwhile or since the last sleep; true when woken.
  bool sleep_for(std::chrono::microseconds pause) EXCLUDES(mutex_);
  void wake() EXCLUDES(mutex_);

 private:
  metrics::Mutex mutex_;
  metrics::CondVar woken_;
  bool pending_ GUARDED_BY(mutex_) = false;
};

// A queue in a processing thread's table, with what its thread knows about its Metas.
struct Queue {
  // Empty once the queue was dropped for a fault of its mapping.
  std::optional<mc_ring_buffer::MmappedConsumer> mapped;
  std::shared_ptr<const server::MetaProgress> metas;  // null: every record settled at once
  // Records at the head known to come after every Meta sent before them was handled.
  std::uint64_t settled = 0;

  bool dropped() const noexcept { return !mapped; }
  // REQUIRES: !dropped().
  mc_ring_buffer::Consumer& consumer() noexcept { return mapped->consumer(); }
  // Runs f(consumer) under the fault guard of the mapping; on a fault drops the queue (the
  // mapping and the name go at once) and returns false. A dropped queue runs nothing.
  template <class F>
  bool guarded(F&& f);
};

// Logs and counts the drop of `queue` after a fault of its mapping, then releases the mapping.
void drop_faulted(Queue& queue) noexcept;

// Where a mapped queue's shared header lies, for the look at idle queues: the header line is
// all it reads (under the fault guard of the mapping), never the queue's consumer.
struct QueueHeader {
  const mc_ring_buffer::SharedQueueData* header = nullptr;  // the start of the mapping
  std::size_t mapped_bytes = 0;
  std::uint64_t capacity = 0;  // slots: a write index outside them is a broken producer's
  std::size_t slot = 0;        // the queue's slot in its table

  explicit QueueHeader(std::size_t slot_index, Queue& queue) noexcept;
  // What the header line shows. Records: the queue may hold records its consumer has not
  // taken (its published read index is behind a valid write index; records taken since the
  // last publication count too), or its overflow flag is raised. Never Idle for a queue with
  // records: the consumer's own read index lies between the published one and the write
  // index. Faulted: the mapping faulted, and the caller drops the queue at once (a thread
  // should meet each fault once).
  enum class Look { Idle, Records, Faulted };
  Look look() const noexcept;
};

template <class F>
bool Queue::guarded(F&& f) {
  if (!mapped) return false;
  const mc_ring_buffer::MmappedMemory& memory = mapped->memory();
  if (mc_ring_buffer::fault_guard::guarded(memory.begin(), memory.size(), [&] { f(mapped->consumer()); })) return true;
  drop_faulted(*this);
  return false;
}

class ConsumersProcessor {
 public:
  // Starts `threads` (at least 1) processing threads. Fails with "failed to spawn thread"
  // (cause: the system error) when a thread cannot be started; the callers treat that as
  // fatal. `batch_size` 0 counts as 1. `watch` is the watch period (see watch_period).
  static metrics::Result<std::shared_ptr<ConsumersProcessor>, metrics::Error> create(
      std::size_t threads, ItemsProcessor items_processor, std::uint64_t batch_size,
      std::chrono::microseconds watch = kLongestIdlePause);

  ConsumersProcessor(const ConsumersProcessor&) = delete;
  ConsumersProcessor& operator=(const ConsumersProcessor&) = delete;
  // Sets `stop`, joins the threads ("Thread ThreadId(n) panicked" for one that threw),
  // publishes each queue's read index (so that its producer can tell exactly which records
  // were never read) and releases every queue still in the tables, drained or not.
  ~ConsumersProcessor();

  // Places `queue` on the next thread round-robin. `metas` tells how far the Metas of the
  // queue's client have been handled; without it every record is settled at once.
  ConsumerId add_consumer(mc_ring_buffer::MmappedConsumer queue,
                          std::shared_ptr<const server::MetaProgress> metas = nullptr);

  // One attempt: removes (and thereby releases) the queue at `id` if it is empty. True when
  // it was removed or is not there at all.
  bool try_remove_consumer(ConsumerId id);

  // Retries try_remove_consumer every `retry` (logging "Queue of {id} is not empty yet" at
  // trace level) until the queue has been drained and removed. Runs on the caller's
  // executor; waits on a timer, never blocks a runtime thread.
  boost::asio::awaitable<void> remove_consumer(ConsumerId id,
                                               std::chrono::milliseconds retry = std::chrono::seconds(1));

  std::size_t thread_count() const noexcept;

  // True when no queue holds a published record that has not been processed. Each table is
  // looked at under its lock, so a record a processing thread has taken has also been
  // handed on. For an orderly stop, which drains the queues before it drops them.
  bool all_empty();

  // Sets `stop`, joins the threads and publishes each queue's read index, as the destructor
  // does, but keeps the queues: records written from now on stay unread, so their producers
  // count them as lost. For the end of an orderly stop's drain. Idempotent.
  void stop();

  // One thread's queues; the tables are shared with the threads (and the watch).
  struct Table {
    metrics::Mutex mutex;
    SlotTable<Queue> queues GUARDED_BY(mutex);
    // The header of every mapped queue in `queues`, in slot order; what a look at idle queues
    // reads. Rebuilt by reindex() whenever a queue is added, removed or dropped: an entry
    // never outlives its mapping.
    std::vector<QueueHeader> headers GUARDED_BY(mutex);
    Waker waker;              // wakes the table's thread

    void reindex() REQUIRES(mutex);
  };

 private:
  struct Shared;

  ConsumersProcessor() = default;
  static void run_thread(std::size_t thread, Shared& shared);

  // The tables (`consumer_threads`), the stop flag and the callback, shared with the threads.
  std::shared_ptr<Shared> shared_;
  std::atomic<std::uint64_t> next_thread_{0};
  metrics::Mutex stop_mutex_;  // one stop() at a time
  std::vector<metrics::JoinHandle> handles_;
  std::vector<std::shared_ptr<std::atomic<long>>> thread_ids_;  // OS thread ids, for messages
};

}  // namespace ipc_spsc::processor
