#include "fatal.h"

#include <cstdio>
#include <cstdlib>

#include "log.h"

namespace metrics {

void fatal(std::string_view message) noexcept {
  try {
    SPDLOG_CRITICAL("{}", message);
    if (auto logger = spdlog::default_logger()) logger->flush();
  } catch (...) {
    // The message still reaches standard error below.
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace metrics
