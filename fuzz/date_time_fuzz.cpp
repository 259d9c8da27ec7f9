// The date and time syntax of `rotation_offset`: an accepted instant renders to a text that
// reads back to the same instant.

#include <cstddef>
#include <cstdint>

#include <metrics_server/daemon/config.h>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmard::fuzz::quiet();
  const auto at = velmard::parse_date_time(velmard::fuzz::as_text(data, size));
  if (!at) {
    FUZZ_CHECK(!at.error().message().empty());
    return 0;
  }
  // Years 0000 to 9999 render in the four digits the syntax reads; a zone can move an
  // instant just outside them.
  constexpr std::int64_t kYear0 = -62167219200;
  constexpr std::int64_t kYear10000 = 253402300800;
  if (*at < kYear0 || *at >= kYear10000) return 0;
  const auto again = velmard::parse_date_time(velmard::format_date_time(*at));
  FUZZ_CHECK(again && *again == *at);
  return 0;
}
