/*
 * Checks the two clocks behind the metrics::Clock types. The process-wide system clock is
 * bracketed between readings taken straight from std::chrono, since its values can't be known in
 * advance. The manual clock is compared exactly, because it moves only when the test sleeps on it,
 * advances it or sets it.
 */
#include <metrics/clock.h>

#include <chrono>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(SystemClock, ReadsTheSystemClocksAndSleeps) {
  const auto& clock = metrics::system_clock();
  ASSERT_EQ(clock, metrics::system_clock()) << "one clock for the whole process";
  // Rounded down to match the whole seconds of wall_now(): a start at 12.9 s would otherwise
  // exceed a reading of 12 s.
  const auto wall_before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto fine_before = std::chrono::steady_clock::now();
  clock->sleep_for(1ms);
  EXPECT_GE(clock->wall_now(), wall_before);
  EXPECT_GE(clock->monotonic_now(), fine_before + 1ms);
  // The coarse reading lags the fine one by at most its resolution (a few milliseconds).
  const auto fine = clock->monotonic_now();
  const auto coarse = clock->monotonic_coarse_now();
  EXPECT_LE(coarse, clock->monotonic_now());
  EXPECT_GT(coarse, fine - 1s);
}

TEST(ManualClock, StandsStillUntilMovedAndSleepingMovesIt) {
  const metrics::Clock::WallTime wall{std::chrono::seconds(1700000000)};
  const metrics::Clock::MonotonicTime monotonic{std::chrono::hours(5)};
  metrics::ManualClock clock(wall, monotonic);
  EXPECT_EQ(clock.wall_now(), wall);
  EXPECT_EQ(clock.monotonic_now(), monotonic);
  EXPECT_EQ(clock.monotonic_coarse_now(), monotonic);

  clock.sleep_for(1500ms);
  EXPECT_EQ(clock.wall_now(), wall + 1s) << "whole seconds only";
  EXPECT_EQ(clock.monotonic_now(), monotonic + 1500ms);
  // 1500 ms plus 500 ms makes 2 s, so the half second hidden from wall_now() must have been kept.
  clock.advance(500ms);
  EXPECT_EQ(clock.wall_now(), wall + 2s) << "the part of a second carries over";

  clock.set_wall(wall - 1h);  // the wall clock may step back; the monotonic one does not follow
  clock.set_monotonic(monotonic + 1h);
  EXPECT_EQ(clock.wall_now(), wall - 1h);
  EXPECT_EQ(clock.monotonic_now(), monotonic + 1h);
}

}  // namespace
