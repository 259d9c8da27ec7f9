#include "fatal.h"

#include <cstdio>
#include <cstdlib>

#include "log.h"

namespace metrics {

void fatal(std::string_view message) noexcept {
#if SPDLOG_ACTIVE_LEVEL < SPDLOG_LEVEL_OFF  // the client library is built without a logger
  try {
    SPDLOG_CRITICAL("{}", message);
    if (auto logger = spdlog::default_logger()) logger->flush();
  } catch (...) {
    // The message still reaches standard error below.
  }
#endif
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace metrics
