/*
 * Checks the daemon's log output from two sides. Some tests log through a private logger that
 * writes to a string stream and compare the text, while the time test hands the formatter a
 * message with a fixed time. The last test installs the real process-wide logger and reads back
 * what several threads wrote to standard output. That installation cannot be repeated within a
 * process, so the other tests keep to their own loggers.
 */
#include <metrics_server/daemon/logging.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

namespace velmard {
namespace {

using ::testing::MatchesRegex;

// A logger writing the daemon's line layout into memory.
struct MemoryLogger {
  std::ostringstream out;
  // The sink keeps a reference to out, so out has to stay declared before the logger: it is then
  // built first and destroyed last.
  std::shared_ptr<spdlog::logger> logger;

  explicit MemoryLogger(LevelFilter level)
      : logger(std::make_shared<spdlog::logger>("memory", std::make_shared<spdlog::sinks::ostream_sink_st>(out))) {
    logger->set_formatter(make_line_formatter());
    logger->set_level(to_spdlog_level(level));
  }
};

TEST(LoggingTest, LineLayoutPerLevel) {
  const std::vector<std::pair<spdlog::level::level_enum, std::string>> cases = {
      {spdlog::level::err, "ERROR"}, {spdlog::level::warn, "WARN "}, {spdlog::level::info, "INFO "},
      {spdlog::level::debug, "DEBUG"}, {spdlog::level::trace, "TRACE"}};
  for (const auto& [level, text] : cases) {
    MemoryLogger log(LevelFilter::Trace);
    // The log call must stay on the line directly below this one, because the expected text is
    // built from this number.
    const int line = __LINE__ + 1;
    log.logger->log(spdlog::source_loc{__FILE__, line, SPDLOG_FUNCTION}, level, "value {}", 42);
    // MatchesRegex has to match the whole output, so stray text before or after the line fails
    // too.
    EXPECT_THAT(log.out.str(), MatchesRegex("\\[[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\] \\[" + text +
                                            "\\] \\[metrics-server/tests/daemon/logging_test\\.cpp:" + std::to_string(line) +
                                            "\\] value 42\n"));
  }
}

TEST(LoggingTest, TimeIsUtcTimeOfDayWithTruncatedMilliseconds) {
  ::setenv("TZ", "Asia/Kolkata", 1);  // +05:30: a local time would show 12:34
  ::tzset();
  using namespace std::chrono;
  // 15999 microseconds are 15.999 ms: truncation gives .015, where rounding would give .016. The
  // 19000 days only pick a date, which the layout does not show.
  const auto at = system_clock::time_point(duration_cast<system_clock::duration>(
      days(19000) + hours(7) + minutes(4) + seconds(9) + microseconds(15999)));
  const spdlog::details::log_msg msg(at, spdlog::source_loc{}, "x", spdlog::level::info, "multi\nline");
  spdlog::memory_buf_t out;
  make_line_formatter()->format(msg, out);
  // An empty source location prints as ":0", and a newline inside the message is kept as it is.
  EXPECT_EQ(fmt::to_string(out), "[07:04:09.015] [INFO ] [:0] multi\nline\n");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(LoggingTest, LevelFilter) {
  struct Case {
    LevelFilter level;
    std::string expected;  // the levels that pass, in the order logged below
  };
  const std::vector<Case> cases = {{LevelFilter::Off, ""},      {LevelFilter::Error, "E"},
                                   {LevelFilter::Warn, "EW"},   {LevelFilter::Info, "EWI"},
                                   {LevelFilter::Debug, "EWID"}, {LevelFilter::Trace, "EWIDT"}};
  for (const auto& test : cases) {
    MemoryLogger log(test.level);
    // Replaces the daemon's layout, so that each message leaves just its letter and a newline.
    log.logger->set_pattern("%v");
    // The macros drop calls below SPDLOG_ACTIVE_LEVEL at compile time, so the Debug and Trace rows
    // also depend on the build keeping those calls.
    SPDLOG_LOGGER_ERROR(log.logger, "E");
    SPDLOG_LOGGER_WARN(log.logger, "W");
    SPDLOG_LOGGER_INFO(log.logger, "I");
    SPDLOG_LOGGER_DEBUG(log.logger, "D");
    SPDLOG_LOGGER_TRACE(log.logger, "T");
    std::string passed = log.out.str();
    std::erase(passed, '\n');
    EXPECT_EQ(passed, test.expected) << level_name(test.level);
  }
}

// Counts how often it is formatted.
struct Expensive {
  int* formatted;
};

}  // namespace
}  // namespace velmard

// A specialisation of a fmt template cannot be declared inside velmard, which is why the
// namespaces are closed above and reopened below.
template <>
struct fmt::formatter<velmard::Expensive> : fmt::formatter<int> {
  auto format(const velmard::Expensive& e, fmt::format_context& ctx) const {
    // The count goes up before it is printed, so the first formatting prints 1.
    return fmt::formatter<int>::format(++*e.formatted, ctx);
  }
};

namespace velmard {
namespace {

TEST(LoggingTest, MessagesBelowTheLevelAreNotFormatted) {
  MemoryLogger log(LevelFilter::Warn);
  int formatted = 0;
  SPDLOG_LOGGER_INFO(log.logger, "{}", Expensive{&formatted});
  SPDLOG_LOGGER_DEBUG(log.logger, "{}", Expensive{&formatted});
  EXPECT_EQ(formatted, 0);
  SPDLOG_LOGGER_WARN(log.logger, "{}", Expensive{&formatted});
  EXPECT_EQ(formatted, 1);
}

// The only test that touches the process-wide logger: installation happens once per process.
TEST(LoggingTest, InstalledLoggerWritesWholeLinesToStandardOutput) {
  silence_default_logger();
  SPDLOG_ERROR("dropped too");
  ::testing::internal::CaptureStdout();
  const auto installed = install_logger(LevelFilter::Info);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // The long tail makes lines mixed by two threads likely to show up as a line that breaks
        // the layout.
        SPDLOG_INFO("thread {} line {} {}", t, i, std::string(100, 'x'));
        SPDLOG_DEBUG("not shown");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto again = install_logger(LevelFilter::Debug);
  // The capture ends before the first ASSERT, because an early return would leave standard output
  // redirected.
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(installed) << installed.error().chain();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(), "logger with name 'velmard' already exists");
  std::istringstream lines(out);
  const std::string layout(
      "\\[[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\] \\[INFO \\] \\[metrics-server/tests/daemon/logging_test\\.cpp:[0-9]+\\] "
      "thread [0-9] line [0-9]+ x{100}");
  int count = 0;
  // A torn line or a "not shown" line fails the match, and the total of 4 * 200 = 800 catches lost
  // ones.
  for (std::string line; std::getline(lines, line); ++count) ASSERT_THAT(line, MatchesRegex(layout));
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace velmard
