#pragma once
// RateLimitedLog: keeps a message that can repeat at the rate of its cause (one per bad
// datagram, per overflowing queue, per unknown id) from flooding the log. The first
// occurrence is written; after it, at most one per interval (a second by default). When
// occurrences were suppressed since the last written line, the next written one is preceded
// by a line that repeats the last written message with the count it stands for
// ("... (4 similar messages suppressed)"), so that the count is read with the message it
// counts and not with a later, maybe different, one. A burst that ends is summed up when the
// next occurrence comes, whenever that is.
//
// One instance per kind of message, usually a function-local static at the logging site,
// shared by every thread that logs it. A suppressed occurrence is lock-free: a clock read and
// one or two atomic operations, its arguments never formatted. A written one formats its text
// and keeps it under a mutex for the next summary. Time comes from the clock seam
// (metrics/clock.h).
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
#include <metrics/mutex.h>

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

  // The text appended to the summary of suppressed occurrences ("" for none).
  static std::string suppressed_note(std::uint64_t suppressed);

  // Keeps `text`, the message about to be written, and returns the summary line to write
  // before it: the previous written message with `suppressed`'s note, or "" when nothing was
  // suppressed (or nothing written before).
  std::string summary_before(const std::string& text, std::uint64_t suppressed) EXCLUDES(text_mu_);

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
  Mutex text_mu_;
  std::string last_text_ GUARDED_BY(text_mu_);  // the last written message
};

}  // namespace metrics

// Logs through `limiter` at `level` (spdlog::level::err, warn, ...) with a format string and
// arguments. Nothing is counted while the level is filtered out.
#define METRICS_LOG_LIMITED(limiter, level, ...)                                                          \
  do {                                                                                                    \
    if (::spdlog::default_logger_raw()->should_log(level)) {                                              \
      if (const auto metrics_suppressed_ = (limiter).admit()) {                                           \
        const std::string metrics_text_ = ::fmt::format(__VA_ARGS__);                                     \
        const std::string metrics_summary_ = (limiter).summary_before(metrics_text_, *metrics_suppressed_); \
        if (!metrics_summary_.empty()) {                                                                  \
          SPDLOG_LOGGER_CALL(::spdlog::default_logger_raw(), level, "{}", metrics_summary_);              \
        }                                                                                                 \
        SPDLOG_LOGGER_CALL(::spdlog::default_logger_raw(), level, "{}", metrics_text_);                   \
      }                                                                                                   \
    }                                                                                                     \
  } while (false)
