// The Prometheus name rule on arbitrary metric names: the result is always a valid exposition
// name, never longer than needed, and applying the rule again changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>

#include <metrics_server/backends/prometheus.h>

#include "fuzz_support.h"

namespace {

bool is_name_char(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  return letter || (!first && c >= '0' && c <= '9');
}

bool is_exposition_name(const std::string& name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!is_name_char(name[i], i == 0)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmard::fuzz::quiet();
  namespace prometheus = velmard::aggregator::backends::prometheus;
  const auto name = prometheus::refactor_metric_name(velmard::fuzz::as_text(data, size));
  FUZZ_CHECK(is_exposition_name(name));
  FUZZ_CHECK(name.size() <= (size == 0 ? 1 : size));
  FUZZ_CHECK(prometheus::refactor_metric_name(name) == name);
  return 0;
}
