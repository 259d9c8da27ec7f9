#pragma once
// fatal: ends the process on a failure nothing can recover from (a thread that cannot be
// started, a broken invariant). The message goes to the log at critical level (flushed) and
// to standard error, then the process aborts. Callable from any thread.

#include <string_view>

namespace metrics {

[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace metrics
