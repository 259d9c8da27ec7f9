/*
 * Decides which occurrences are written using relaxed atomics alone, so that only a written one
 * takes text_mu_. A caller asks admit first, then passes the count it got to summary_before with
 * the new message.
 */
#include "rate_limited_log.h"

namespace metrics {
namespace {

std::atomic<std::uint64_t> forgotten{0};

}  // namespace

void RateLimitedLog::forget_all() noexcept { forgotten.fetch_add(1, std::memory_order_relaxed); }

std::optional<std::uint64_t> RateLimitedLog::admit() noexcept {
  const std::uint64_t generation = forgotten.load(std::memory_order_relaxed);
  // forget_all touches no instance: each limiter notices the changed number at its next admit and
  // resets itself.
  if (generation != generation_.load(std::memory_order_relaxed)) {
    generation_.store(generation, std::memory_order_relaxed);
    last_written_.store(kNever, std::memory_order_relaxed);
    suppressed_.store(0, std::memory_order_relaxed);
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->monotonic_coarse_now().time_since_epoch()).count();
  // kNever is tested before the subtraction, as now minus INT64_MIN would overflow for a now of
  // zero or more.
  std::int64_t last = last_written_.load(std::memory_order_relaxed);
  // Whoever moves the mark writes the line; a thread that loses the race is suppressed.
  if ((last == kNever || now - last >= interval_) &&
      last_written_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    return suppressed_.exchange(0, std::memory_order_relaxed);
  }
  suppressed_.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

std::string RateLimitedLog::summary_before(const std::string& text, std::uint64_t suppressed) {
  const MutexLock lock(text_mu_);
  std::string summary;
  // The count belongs to the message kept earlier, so the summary is built before text replaces
  // it.
  if (suppressed != 0 && !last_text_.empty()) summary = last_text_ + suppressed_note(suppressed);
  last_text_ = text;
  return summary;
}

std::string RateLimitedLog::suppressed_note(std::uint64_t suppressed) {
  if (suppressed == 0) return {};
  return fmt::format(" ({} similar {} suppressed)", suppressed, suppressed == 1 ? "message" : "messages");
}

}  // namespace metrics
