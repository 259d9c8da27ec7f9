#include <metrics/rate_limited_log.h>

#include <memory>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;

class RateLimitedLogTest : public ::testing::Test {
 protected:
  // Held by shared pointer because the limiters take the same clock; advancing it here moves time
  // for them too.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(
      ManualClock::WallTime{}, ManualClock::MonotonicTime{std::chrono::seconds(1000)});
  void advance(std::chrono::nanoseconds by) { clock_->advance(by); }
};

TEST_F(RateLimitedLogTest, FirstIsWrittenThenOnePerIntervalWithTheSuppressedCount) {
  RateLimitedLog limiter(1s, clock_);
  struct Step {
    std::chrono::nanoseconds after;  // clock advance before the occurrence
    std::optional<std::uint64_t> admitted;
  };
  // The fourth step lands exactly 999 + 1 = 1000 ms after the first write, so the end of the
  // interval already counts as outside it. The two suppressed steps before it give the count 2,
  // and writing resets it.
  const Step steps[] = {
      {0s, 0},                       // the first occurrence is always written
      {0s, std::nullopt},            // at once: suppressed
      {999ms, std::nullopt},         // still inside the second
      {1ms, 2},                      // a second after the written one: written, two suppressed
      {500ms, std::nullopt},
      {10s, 1},                      // a long pause: the next one carries the count
      {1s, 0},                       // nothing suppressed in between
  };
  int i = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(i++);
    advance(step.after);
    EXPECT_EQ(limiter.admit(), step.admitted);
  }
}

TEST_F(RateLimitedLogTest, KindsAreLimitedApart) {
  RateLimitedLog a(1s, clock_);
  RateLimitedLog b(1s, clock_);
  EXPECT_EQ(a.admit(), 0u);
  EXPECT_EQ(b.admit(), 0u);
  EXPECT_EQ(a.admit(), std::nullopt);
  EXPECT_EQ(b.admit(), std::nullopt);
}

TEST_F(RateLimitedLogTest, ForgetAllMakesTheNextOccurrenceAFirstOne) {
  RateLimitedLog limiter(1s, clock_);
  EXPECT_EQ(limiter.admit(), 0u);
  EXPECT_EQ(limiter.admit(), std::nullopt);
  RateLimitedLog::forget_all();
  // The clock has not moved, so only the forgetting can let this through. The count is 0 rather
  // than 1: the occurrence suppressed before it is forgotten too.
  EXPECT_EQ(limiter.admit(), 0u);
  EXPECT_EQ(limiter.admit(), std::nullopt);
}

TEST_F(RateLimitedLogTest, EveryOccurrenceFromManyThreadsIsWrittenOrCountedOnce) {
  RateLimitedLog limiter(1ms, clock_);
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> reported{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Only the first thread moves time, 20000 / 100 = 200 times by 1 ms, so new intervals open
        // while the other threads are calling admit().
        if (t == 0 && i % 100 == 0) advance(1ms);
        if (const auto suppressed = limiter.admit()) {
          ++written;
          reported += *suppressed;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Opens a new interval so that the next admit() is certain to return the occurrences still
  // counted as suppressed.
  advance(1s);
  const auto last = limiter.admit();
  ASSERT_TRUE(last);
  EXPECT_GT(written.load(), 1u);
  // The total is 4 * 20000 = 80000. The final admit() is not one of those, so only its suppressed
  // count is added.
  EXPECT_EQ(written.load() + reported.load() + *last, std::uint64_t{kThreads} * kEach);
}

TEST_F(RateLimitedLogTest, MacroWritesAtTheLevelWithTheCountBesideTheMessageItCountsAndSkipsFilteredLevels) {
  velmard_test::LogCapture capture(spdlog::level::warn);
  RateLimitedLog limiter(1s, clock_);
  RateLimitedLog filtered(1s, clock_);
  for (int i = 0; i < 5; ++i) {
    METRICS_LOG_LIMITED(limiter, spdlog::level::warn, "queue {} overflowed", 7);
    METRICS_LOG_LIMITED(filtered, spdlog::level::info, "not shown {}", i);
  }
  advance(1s);
  METRICS_LOG_LIMITED(limiter, spdlog::level::warn, "queue {} overflowed", 8);
  advance(1s);
  METRICS_LOG_LIMITED(limiter, spdlog::level::warn, "queue {} overflowed", 9);
  // The count goes with the message it counts (the four suppressed ones came after the one
  // about queue 7), not with the next one, which may be about something else.
  EXPECT_THAT(capture.messages(),
              ::testing::ElementsAre("queue 7 overflowed", "queue 7 overflowed (4 similar messages suppressed)",
                                     "queue 8 overflowed", "queue 9 overflowed"));
  // Occurrences below the level were not counted: once the level lets them through, the
  // first one is written with nothing suppressed.
  EXPECT_EQ(filtered.admit(), 0u);
}

}  // namespace
}  // namespace metrics
