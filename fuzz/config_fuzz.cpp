// The configuration loader on arbitrary files: it must answer (a configuration or an error)
// quickly and without growing memory, whatever the text, and what loads is dumped as a
// configuration that loads again to the same dump.

#include <cstddef>
#include <cstdint>
#include <string>

#include <metrics_server/daemon/config.h>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmard::fuzz::quiet();
  const std::string text(velmard::fuzz::as_text(data, size));
  auto config = velmard::Config::parse(text);
  if (!config) {
    FUZZ_CHECK(!config.error().chain().empty());
    return 0;
  }
  const std::string dump = config->dump();
  auto again = velmard::Config::parse(dump);
  FUZZ_CHECK(again && again->dump() == dump);
  return 0;
}
