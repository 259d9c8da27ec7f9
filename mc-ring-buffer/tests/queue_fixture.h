#pragma once
// Shared helpers of the ring-buffer tests: unique object names and a queue with both ends
// mapped in this process.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mc_ring_buffer/consumer.h>
#include <mc_ring_buffer/producer.h>

namespace mc_ring_buffer::testing {

inline std::string unique_name() {
  static std::atomic<int> counter{0};
  return "/velmard-rb-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

inline bool object_exists(const std::string& name) {
  const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

inline std::int64_t object_size(const std::string& name) {
  const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return -1;
  struct stat st {};
  ::fstat(fd, &st);
  ::close(fd);
  return st.st_size;
}

inline metrics::Metric record(std::uint64_t n) { return metrics::Metric{metrics::MetricId{n}, metrics::MetricKind::counter(n * 10)}; }

// A queue created by the consumer side and opened by a producer, both in this process.
struct Queue {
  Queue(std::uint64_t length, std::uint64_t consumer_batch, std::uint64_t producer_batch)
      : name(unique_name()),
        consumer(*create_queue(name, length, consumer_batch, false, 0600)),
        producer(*open_queue(name, length, producer_batch)) {}

  SharedQueueData& header() { return *static_cast<SharedQueueData*>(consumer.memory().begin()); }
  std::uint64_t read() { return header().read.load(); }
  std::uint64_t write() { return header().write.load(); }

  // Every record the consumer can take now, as their ids.
  std::vector<std::uint64_t> drain() {
    std::vector<std::uint64_t> ids;
    while (consumer.consumer().pop_in_place_raw([&](const metrics::Metric& m) { ids.push_back(m.id.value); })) {
    }
    return ids;
  }

  std::string name;
  MmappedConsumer consumer;
  MmappedProducer producer;
};

}  // namespace mc_ring_buffer::testing
