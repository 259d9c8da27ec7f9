/*
 * Counts open claims under one mutex: constructing a Feed on a non-null Feeds raises the count,
 * releasing it lowers the count, and wait_released sleeps until it is zero.
 */
#include "feeds.h"

#include <utility>

namespace velmard::aggregator {

Feeds::Feed::Feed(std::shared_ptr<Feeds> feeds) noexcept : feeds_(std::move(feeds)) {
  if (!feeds_) return;
  const metrics::MutexLock lock(feeds_->mu_);
  ++feeds_->held_;
}

Feeds::Feed& Feeds::Feed::operator=(Feed&& other) noexcept {
  if (this != &other) {
    release();
    feeds_ = std::move(other.feeds_);
  }
  return *this;
}

void Feeds::Feed::release() noexcept {
  if (!feeds_) return;
  {
    const metrics::MutexLock lock(feeds_->mu_);
    if (--feeds_->held_ == 0) feeds_->released_.notify_all();
  }
  // Dropped only after the lock's scope ends: this may be the last owner, and the mutex dies with
  // Feeds.
  feeds_.reset();
}

bool Feeds::wait_released(std::chrono::steady_clock::time_point deadline) {
  metrics::MutexLock lock(mu_);
  return released_.wait_until(lock, deadline, [this]() REQUIRES(mu_) { return held_ == 0; });
}

std::size_t Feeds::held() const {
  const metrics::MutexLock lock(mu_);
  return held_;
}

}  // namespace velmard::aggregator
