/*
 * Builds the daemon's log line and puts its logger in place of spdlog's default one. Two custom
 * pattern flags supply the padded level and the source location, and make_line_formatter ties them
 * to the pattern that install_logger gives the new logger. Until that call succeeds,
 * silence_default_logger keeps the existing default logger quiet.
 */
#include "logging.h"

#include <array>
#include <string_view>

#include <spdlog/details/fmt_helper.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace velmard {
namespace {

// The level as five characters: "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE".
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Indexed by spdlog's numeric levels, trace = 0 up to off = 6. Critical (5) shares "ERROR",
    // and a value outside the table falls back to the blank last entry, so the column keeps its
    // width.
    static constexpr std::array<std::string_view, 7> kNames{"TRACE", "DEBUG", "INFO ", "WARN ",
                                                            "ERROR", "ERROR", "     "};
    const auto index = static_cast<std::size_t>(msg.level);
    const auto name = index < kNames.size() ? kNames[index] : kNames.back();
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones a formatter together with its custom flags, so each flag must be able to produce
  // a fresh copy of itself.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// "file:line" of the log statement; "" and 0 when the statement did not record them.
class LocationFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // A string_view must not be built from a null pointer, hence the empty string.
    const std::string_view file = msg.source.filename != nullptr ? msg.source.filename : "";
    dest.append(file.data(), file.data() + file.size());
    dest.push_back(':');
    spdlog::details::fmt_helper::append_int(msg.source.line > 0 ? msg.source.line : 0, dest);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LocationFlag>(); }
};

}  // namespace

// Mapped case by case because the scales run in opposite directions: spdlog counts up from trace
// to off, while the level names here begin with off.
spdlog::level::level_enum to_spdlog_level(LevelFilter level) noexcept {
  switch (level) {
    case LevelFilter::Off: return spdlog::level::off;
    case LevelFilter::Error: return spdlog::level::err;
    case LevelFilter::Warn: return spdlog::level::warn;
    case LevelFilter::Info: return spdlog::level::info;
    case LevelFilter::Debug: return spdlog::level::debug;
    case LevelFilter::Trace: return spdlog::level::trace;
  }
  return spdlog::level::off;
}

std::unique_ptr<spdlog::formatter> make_line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
  // The flags have to be added before set_pattern, which compiles the pattern with the flags known
  // at that moment.
  formatter->add_flag<LevelFlag>('*').add_flag<LocationFlag>('&');
  formatter->set_pattern("[%H:%M:%S.%e] [%*] [%&] %v");
  return formatter;
}

void silence_default_logger() noexcept {
  if (auto logger = spdlog::default_logger()) logger->set_level(spdlog::level::off);
}

metrics::Result<void, metrics::Error> install_logger(LevelFilter level) {
  try {
    auto logger = std::make_shared<spdlog::logger>(kLoggerName, std::make_shared<spdlog::sinks::stdout_sink_mt>());
    logger->set_formatter(make_line_formatter());
    logger->set_level(to_spdlog_level(level));
    // Comes after the formatter and level are set and before the default is replaced, so a refused
    // registration leaves the previous default logger in place.
    spdlog::register_logger(logger);  // throws when a logger of this name already exists
    spdlog::set_default_logger(std::move(logger));
  } catch (const spdlog::spdlog_ex& e) {
    return metrics::Err(metrics::Error(e.what()));
  }
  return {};
}

}  // namespace velmard
