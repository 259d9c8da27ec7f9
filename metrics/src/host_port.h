#pragma once
// Socket address text: "host:port" and "[host]:port" as configuration files write them.
//
// split_host_port only cuts the text (host names stay names, for the caller's resolver);
// parse_ip_socket_address also reads the host as a numeric IP address, for sockets bound
// without a resolver. Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace metrics {

struct HostPort {
  std::string host;                   // without the brackets of "[::1]"; may be empty
  std::optional<std::uint16_t> port;  // empty only where the port may be left out
  bool bracketed = false;             // written as "[host]"
};

enum class PortRule { Required, Optional };

// Cuts "host:port" at the last colon, or "[host]:port" after the bracket, so an IPv6 literal
// needs no brackets where a port follows. The port is 1 to 5 decimal digits, at most 65535.
// With PortRule::Optional "host", "host:" and "[host]" carry no port. Empty for anything else
// (no colon where a port is required, text after "]" that is not ":port", a bad port).
std::optional<HostPort> split_host_port(std::string_view text, PortRule rule = PortRule::Required);

// A numeric socket address, ready for bind() or sendto().
struct IpSocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const noexcept { return storage.ss_family; }
  const sockaddr* data() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
};

// "a.b.c.d:port" (IPv4) or "[v6 address]:port" (IPv6); no host names. Empty for anything else.
std::optional<IpSocketAddress> parse_ip_socket_address(std::string_view text);

// The canonical text of an address: "127.0.0.1:8125", "[::1]:8125".
std::string to_string(const IpSocketAddress& address);

}  // namespace metrics
