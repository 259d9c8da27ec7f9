#pragma once
// RateLimitedLog: keeps a message that can repeat at the rate of its cause (one per bad
// datagram, per overflowing queue, per unknown id) from flooding the log. The first
// occurrence is written; after it, at most one per interval (a second by default), and the
// written line says how many occurrences were suppressed since the previous written one. A
// burst that ends is summed up by the next occurrence, whenever that comes.
//
// One instance per kind of message, usually a function-local static at the logging site,
// shared by every thread that logs it. Lock-free: an occurrence costs a clock read and one or
// two atomic operations, and its arguments are formatted only when it is written. Time comes
// from the clock seam (metrics/clock.h).
//
//   static metrics::RateLimitedLog bad_datagram;
//   METRICS_LOG_LIMITED(bad_datagram, spdlog::level::err, "Failed to deserialize ...: {}", why);

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include <metrics/clock.h>
#include <metrics/log.h>

namespace metrics {

class RateLimitedLog {
 public:
  explicit RateLimitedLog(std::chrono::nanoseconds interval = std::chrono::seconds(1),
                          ClockPtr clock = system_clock()) noexcept
      : interval_(interval.count()), clock_(std::move(clock)) {}
  RateLimitedLog(const RateLimitedLog&) = delete;
  RateLimitedLog& operator=(const RateLimitedLog&) = delete;

  // One occurrence: the number of occurrences suppressed before it when it is to be written,
  // nullopt when it is suppressed (and counted).
  std::optional<std::uint64_t> admit() noexcept;

  // The text appended to a written line that follows suppressed ones ("" for none).
  static std::string suppressed_note(std::uint64_t suppressed);

  // Makes every limiter of the process treat its next occurrence as a first one, dropping
  // the suppressed counts. For tests that expect each of several occurrences in the log.
  static void forget_all() noexcept;

 private:
  static constexpr std::int64_t kNever = INT64_MIN;

  const std::int64_t interval_;
  const ClockPtr clock_;  // its coarse monotonic reading is enough for a second
  std::atomic<std::int64_t> last_written_{kNever};  // clock ticks in nanoseconds
  std::atomic<std::uint64_t> suppressed_{0};
  std::atomic<std::uint64_t> generation_{0};  // forget_all calls seen
};

}  // namespace metrics

// Logs through `limiter` at `level` (spdlog::level::err, warn, ...) with a format string and
// arguments. Nothing is counted while the level is filtered out.
#define METRICS_LOG_LIMITED(limiter, level, ...)                                                          \
  do {                                                                                                    \
    if (::spdlog::default_logger_raw()->should_log(level)) {                                              \
      if (const auto metrics_suppressed_ = (limiter).admit()) {                                           \
        SPDLOG_LOGGER_CALL(::spdlog::default_logger_raw(), level, "{}{}", ::fmt::format(__VA_ARGS__),     \
                           ::metrics::RateLimitedLog::suppressed_note(*metrics_suppressed_));             \
      }                                                                                                   \
    }                                                                                                     \
  } while (false)
