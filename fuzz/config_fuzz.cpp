// Configuration files: any text either loads or gives an error, promptly, and what loads is
// dumped as a configuration that loads again to the same dump.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <velmard/daemon/config.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto config = velmard::Config::parse(text);
  if (!config) {
    (void)config.error().chain();
    return 0;
  }
  const std::string dump = config->dump();
  auto again = velmard::Config::parse(dump);
  if (!again || again->dump() != dump) std::abort();
  return 0;
}
