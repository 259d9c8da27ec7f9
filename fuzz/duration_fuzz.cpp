// The duration syntax ("1h30m", "500ms"): an accepted duration is never negative and its
// rendering reads back to the same value.

#include <cstddef>
#include <cstdint>

#include <metrics_server/daemon/config.h>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmard::fuzz::quiet();
  const auto duration = velmard::parse_duration(velmard::fuzz::as_text(data, size));
  if (!duration) {
    FUZZ_CHECK(!duration.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(duration->count() >= 0);
  const auto again = velmard::parse_duration(velmard::format_duration(*duration));
  FUZZ_CHECK(again && *again == *duration);
  return 0;
}
