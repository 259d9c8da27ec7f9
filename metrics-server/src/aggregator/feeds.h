#pragma once
// Feeds: the inputs of one aggregator that still hand metrics over, so that an orderly stop
// takes the last snapshot only once every input has handed over what it still held. Each
// input (the in-process collector's sink, each "udp source" thread) holds a Feed for as long
// as it may dispatch; the aggregation thread, once told to stop, waits for the count to
// reach zero, within a bound.
//
// Thread-safe: feeds come and go on any thread; one thread waits.

#include <chrono>
#include <cstddef>
#include <memory>

#include <metrics/mutex.h>

namespace velmard::aggregator {

class Feeds {
 public:
  // An input's claim; releasing it (destruction) says the input has handed everything over.
  class Feed {
   public:
    Feed() noexcept = default;
    explicit Feed(std::shared_ptr<Feeds> feeds) noexcept;
    Feed(Feed&& other) noexcept = default;
    Feed& operator=(Feed&& other) noexcept;
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;
    ~Feed() { release(); }

    void release() noexcept;

   private:
    std::shared_ptr<Feeds> feeds_;
  };

  // Waits until no feed is held or `deadline` passes; true when none is held.
  bool wait_released(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);
  std::size_t held() const EXCLUDES(mu_);

 private:
  friend class Feed;
  mutable metrics::Mutex mu_;
  metrics::CondVar released_;
  std::size_t held_ GUARDED_BY(mu_) = 0;
};

// A new feed of `feeds`.
inline Feeds::Feed open_feed(const std::shared_ptr<Feeds>& feeds) { return Feeds::Feed(feeds); }

}  // namespace velmard::aggregator
