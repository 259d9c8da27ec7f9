// The socket address syntaxes of the configuration: the daemon's IP socket address
// ("127.0.0.1:8125", "[::1]:8125"), whose canonical text is accepted again and is its own
// canonical text, and the shared host:port splitter, whose parts put back together split the
// same way.

#include <cstddef>
#include <cstdint>
#include <string>

#include <metrics/host_port.h>

#include <metrics_server/daemon/config.h>

#include "fuzz_support.h"

namespace {

std::string join(const metrics::HostPort& parts) {
  std::string text = parts.bracketed ? "[" + parts.host + "]" : parts.host;
  if (parts.port) text.append(":").append(std::to_string(*parts.port));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmard::fuzz::quiet();
  const auto text = velmard::fuzz::as_text(data, size);
  for (const auto rule : {metrics::PortRule::Required, metrics::PortRule::Optional}) {
    const auto parts = metrics::split_host_port(text, rule);
    if (!parts) continue;
    if (rule == metrics::PortRule::Required) FUZZ_CHECK(parts->port.has_value());
    const auto again = metrics::split_host_port(join(*parts), rule);
    FUZZ_CHECK(again && again->host == parts->host && again->port == parts->port);
  }
  const auto address = velmard::parse_socket_address(text);
  if (!address) {
    FUZZ_CHECK(!address.error().message().empty());
    return 0;
  }
  const auto again = velmard::parse_socket_address(*address);
  FUZZ_CHECK(again && *again == *address);
  return 0;
}
