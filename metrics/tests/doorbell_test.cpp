// The doorbell: a sleep ends at once for work already published, at its time-out when none
// comes, and no ring is lost across many idle-to-busy edges.
#include <metrics/doorbell.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace metrics {
namespace {

using std::chrono::hours;

TEST(DoorbellTest, ASleepEndsAtOnceForPublishedWorkAndOtherwiseAtItsTimeout) {
  Doorbell bell;
  EXPECT_TRUE(bell.sleep_for(hours(1), [] { return true; })) << "work already there: no sleep";
  EXPECT_FALSE(bell.asleep());
  EXPECT_FALSE(bell.sleep_for(std::chrono::microseconds(1), [] { return false; })) << "nothing came";
  EXPECT_FALSE(bell.asleep());
  bell.ring();  // no sleeper: nothing to wake, and nothing kept for the next sleep
  EXPECT_FALSE(bell.sleep_for(std::chrono::microseconds(1), [] { return false; }));
}

// A producer and a consumer in lockstep: the producer publishes one item, waits until it is
// taken and publishes the next, so that every publication meets a consumer that found nothing
// and is falling asleep or asleep (an hour, were a ring lost). The run must end with every
// item taken, with the fences this kernel gives and with the symmetric fallback.
class DoorbellEdgesTest : public ::testing::TestWithParam<Doorbell::Fences> {};

TEST_P(DoorbellEdgesTest, NoRingIsLostOverManyIdleToBusyEdges) {
  constexpr std::uint64_t kItems = 20000;
  Doorbell bell(GetParam());
  std::atomic<std::uint64_t> published{0};
  std::atomic<std::uint64_t> taken{0};
  std::atomic<bool> give_up{false};
  std::thread consumer([&] {
    while (taken.load() < kItems && !give_up.load()) {
      if (published.load(std::memory_order_acquire) > taken.load()) {
        taken.fetch_add(1);
        continue;
      }
      bell.sleep_for(hours(1), [&] {
        return published.load(std::memory_order_acquire) > taken.load() || give_up.load();
      });
    }
  });
  std::thread producer([&] {
    for (std::uint64_t i = 1; i <= kItems && !give_up.load(); ++i) {
      published.store(i, std::memory_order_release);
      bell.ring();
      while (taken.load() < i && !give_up.load()) std::this_thread::yield();
    }
  });
  const bool done = velmard_test::wait_until([&] { return taken.load() == kItems; }, std::chrono::seconds(120));
  EXPECT_TRUE(done) << "taken " << taken.load() << " of " << published.load() << " published";
  give_up.store(true);
  bell.ring();
  producer.join();
  consumer.join();
}

INSTANTIATE_TEST_SUITE_P(Fences, DoorbellEdgesTest,
                         ::testing::Values(Doorbell::Fences::Fastest, Doorbell::Fences::Symmetric));

}  // namespace
}  // namespace metrics
