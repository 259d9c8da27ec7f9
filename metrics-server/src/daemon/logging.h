#pragma once
// The process-wide logger: one level, one line per message on standard output.
//
// install_logger runs once, from the main thread, right after the configuration is read; log
// statements (metrics/log.h) may then run on any thread. Each line is written and flushed
// whole under the sink's lock, so lines of different threads never interleave.

#include <memory>

#include <spdlog/formatter.h>
#include <spdlog/spdlog.h>

#include <metrics/error.h>
#include <metrics/result.h>

#include <metrics_server/daemon/config.h>

namespace velmard {

// The name under which the daemon's logger is registered.
inline constexpr const char* kLoggerName = "velmard";

spdlog::level::level_enum to_spdlog_level(LevelFilter level) noexcept;

// "[HH:MM:SS.mmm] [LEVEL] [file:line] message\n", UTC time of day, milliseconds truncated,
// the level padded to five characters; an unknown source location prints as ":0".
std::unique_ptr<spdlog::formatter> make_line_formatter();

// Until the logger is installed, messages are dropped: main calls this first thing.
void silence_default_logger() noexcept;

// Makes the standard-output logger the default one, filtering at `level`. A second call fails
// with the logging facility's message that the logger already exists.
metrics::Result<void, metrics::Error> install_logger(LevelFilter level);

}  // namespace velmard
