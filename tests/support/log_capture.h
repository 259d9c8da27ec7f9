#pragma once
// Test support: LogCapture routes the default logger into memory for the life of the object,
// so a test can assert on the exact messages a component logged. A new capture also resets
// every rate-limited message (metrics::RateLimitedLog), whose first occurrence it then sees.
// wait_until polls a condition with a generous deadline (tests never sleep for a fixed time).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace velmard_test {

class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every captured message (payload only), in order.
  std::vector<std::string> messages() const;
  // How many captured messages contain `needle`.
  std::size_t count(const std::string& needle) const;
  bool contains(const std::string& needle) const { return count(needle) > 0; }

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> logger_;  // the capture's own, installed as the default
  std::shared_ptr<spdlog::logger> previous_;
};

// Polls `condition` until it holds or `timeout` passes; returns its last value.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace velmard_test
