/*
 * Keeps bytes_ equal to the summed body sizes of the queued batches; removals go through
 * drop_front(), which also clears the in-delivery mark.
 */
#include "push_queue.h"

#include <utility>

namespace velmard::aggregator::backends::push {

std::uint64_t PushQueue::push(Batch batch) {
  const std::size_t size = batch.body ? batch.body->size() : 0;
  std::uint64_t dropped = 0;
  // With a bound of 100 and bodies of 40 and 50 queued, one of 30 drops the 40, leaving 80.
  while (!items_.empty() && bytes_ + size > max_bytes_) {
    dropped += items_.front().samples;
    drop_front();
  }
  batch.sequence = next_sequence_++;
  bytes_ += size;
  items_.push_back(std::move(batch));
  return dropped;
}

const Batch* PushQueue::begin() {
  if (items_.empty()) return nullptr;
  in_flight_ = true;
  return &items_.front();
}

void PushQueue::finish(std::uint64_t sequence) {
  if (alive(sequence)) drop_front();
}

void PushQueue::drop_front() {
  bytes_ -= items_.front().body ? items_.front().body->size() : 0;
  items_.pop_front();
  in_flight_ = false;
}

}  // namespace velmard::aggregator::backends::push
