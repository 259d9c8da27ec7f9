// The Unix socket address syntax of `bind_addr`: an accepted address fits sockaddr_un and
// says the same as its text.

#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <metrics_server/daemon/config.h>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmard::fuzz::quiet();
  const auto text = velmard::fuzz::as_text(data, size);
  const auto address = velmard::parse_unix_address(text);
  if (!address) {
    FUZZ_CHECK(!address.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(address->text == text);
  FUZZ_CHECK(address->text.size() <= sizeof(sockaddr_un::sun_path));
  if (address->abstract) {
    FUZZ_CHECK(text.front() == '@' && address->name == text.substr(1));
  } else {
    FUZZ_CHECK(!address->name.empty() && address->name == text);
    FUZZ_CHECK(address->name.find('\0') == std::string_view::npos);
  }
  return 0;
}
