#pragma once
// PushQueue: the encoded requests a push backend has yet to deliver, bounded in bytes.
//
// Requests wait in arrival order. The oldest one is the one being delivered (begin/finish);
// when a new request would pass the bound, the oldest requests are dropped first, the one in
// delivery among them (its sender sees that and gives it up at its next retry); the newest
// request always stays, so a bound of 0 keeps just the latest. Dropped
// requests are counted in samples. Owned by one backend thread; not synchronised.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace velmard::aggregator::backends::push {

struct Batch {
  std::shared_ptr<const std::string> body;  // the request body, compressed as sent
  std::uint64_t samples = 0;                // what it carries, for the counters
  std::uint64_t sequence = 0;               // set by the queue
};

class PushQueue {
 public:
  explicit PushQueue(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Appends `batch`, dropping the oldest requests while the bound is passed; the newest one
  // always stays, even alone beyond the bound. Returns the samples dropped.
  std::uint64_t push(Batch batch);

  // The oldest request, now in delivery; null when none waits.
  const Batch* begin();
  // Whether the request begun as `sequence` is still queued (not dropped to make room).
  bool alive(std::uint64_t sequence) const noexcept {
    return !items_.empty() && in_flight_ && items_.front().sequence == sequence;
  }
  // The request in delivery is done with (delivered or given up).
  void finish(std::uint64_t sequence);

  bool empty() const noexcept { return items_.empty(); }
  std::size_t bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return items_.size(); }

 private:
  void drop_front();

  const std::size_t max_bytes_;
  std::deque<Batch> items_;
  std::size_t bytes_ = 0;
  bool in_flight_ = false;  // items_.front() is in delivery
  std::uint64_t next_sequence_ = 1;
};

}  // namespace velmard::aggregator::backends::push
