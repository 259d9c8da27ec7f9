/*
 * Covers the error and result types and the outcome of a joined thread. Errors are nested by
 * wrapping one in another, and the chain text is compared in full, so its line breaks and arrows
 * are part of what is checked.
 */
#include <metrics/error.h>
#include <metrics/result.h>
#include <metrics/thread.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

namespace {

TEST(Error, ChainListsCausesOutermostFirst) {
  metrics::Error inner("ENOENT: No such file or directory");
  metrics::Error mid("Can't open configuration file /x", inner);
  EXPECT_EQ(metrics::Error("alone").chain(), "alone");
  // context() puts "Top" around mid, which already wraps inner, so the chain has three levels; a
  // lone error prints without the "Caused by" heading.
  EXPECT_EQ(mid.context("Top").chain(),
            "Top\nCaused by:\n  -> Can't open configuration file /x\n  -> ENOENT: No such file or directory");
}

TEST(Error, SystemErrorsShowSymbolAndDescription) {
  EXPECT_EQ(metrics::system_error_text(EMFILE), "EMFILE: Too many open files");
  EXPECT_EQ(metrics::system_error_text(ENOENT), "ENOENT: No such file or directory");
}

TEST(Result, HoldsValueOrError) {
  metrics::Result<int, metrics::Error> ok = 3;
  metrics::Result<int, metrics::Error> bad = metrics::Err(metrics::Error("no"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no");
  metrics::Result<void, metrics::Error> done;
  EXPECT_TRUE(done);
}

TEST(Thread, JoinReportsAnEscapedException) {
  auto fine = metrics::spawn_thread("fine", [] {});
  auto broken = metrics::spawn_thread("broken", [] { throw std::runtime_error("boom"); });
  // Both spawns must have succeeded before the results are dereferenced to join.
  ASSERT_TRUE(fine && broken);
  EXPECT_TRUE(fine->join());
  // The exception must stay inside the thread and surface only as a false join.
  EXPECT_FALSE(broken->join());
}

}  // namespace
