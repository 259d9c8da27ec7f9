#pragma once
// VirtualClock: the aggregation thread's clock in the tick and start-up tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include <metrics/clock.h>

#include <metrics_server/daemon/config.h>

namespace velmard::aggregator {

// Virtual time: sleeping advances it at once. Reading the wall clock costs `work` (the
// time a tick spends building and delivering its snapshot).
class VirtualClock final : public metrics::Clock {
 public:
  VirtualClock(std::chrono::system_clock::time_point wall_start, Nanos work) : wall_start_(wall_start), work_(work) {}

  WallTime wall_now() noexcept override {
    wall_reads.push_back(elapsed);
    const auto now = wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed + wall_step);
    elapsed += work_;
    if (on_wall_read) on_wall_read();
    return std::chrono::floor<std::chrono::seconds>(now);
  }
  std::chrono::steady_clock::time_point monotonic_now() noexcept override {
    return std::chrono::steady_clock::time_point(std::chrono::hours(5)) + elapsed;
  }
  void sleep_for(Nanos duration) override {
    sleeps.push_back(duration);
    elapsed += duration;
    if (on_sleep) on_sleep();
  }

  Nanos elapsed{0};
  Nanos wall_step{0};  // the wall clock set forward (or, negative, back) by this much
  std::vector<Nanos> wall_reads;  // virtual time of every wall-clock reading
  std::vector<Nanos> sleeps;
  std::function<void()> on_wall_read;
  std::function<void()> on_sleep;

 private:
  std::chrono::system_clock::time_point wall_start_;
  Nanos work_;
};

// 2023-11-14 22:20:00 UTC, a multiple of 10 s.
const std::chrono::system_clock::time_point kBase{std::chrono::seconds(1700000400)};
constexpr std::uint64_t kBaseSeconds = 1700000400;

}  // namespace velmard::aggregator
