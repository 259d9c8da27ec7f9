// The known-metrics list loader (also the reader of the metrics cache file) on arbitrary
// files: a list or an error, quickly. Every name it accepts is valid UTF-8 text.

#include <cstddef>
#include <cstdint>

#include <metrics/utf8.h>

#include <metrics_server/collector/known_metrics.h>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmard::fuzz::quiet();
  namespace known = velmard::collector::known_metrics;
  auto names = known::parse_list(velmard::fuzz::as_text(data, size));
  if (!names) {
    FUZZ_CHECK(!names.error().empty());
    return 0;
  }
  for (const auto& name : *names) FUZZ_CHECK(metrics::is_valid_utf8(name));
  return 0;
}
