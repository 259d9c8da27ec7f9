/*
 * Cuts address text into host and port, and converts between numeric addresses and socket
 * structures. Parsing runs in two stages: the split looks only at brackets and colons, then
 * inet_pton judges the host. Brackets alone choose the family, so an IPv6 address without them is
 * split but then refused as a socket address. Ports are held in network byte order inside the
 * structures and in host order elsewhere.
 */
#include "host_port.h"

#include <array>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace metrics {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
  // Five digits at most keep the value within 99999, so it cannot overflow before the range test;
  // "000080" is refused for its length.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requiring the parse to end at the last character refuses "80x"; signs and leading spaces fail
  // too, as from_chars takes neither for an unsigned value.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<HostPort> split_host_port(std::string_view text, PortRule rule) {
  HostPort out;
  std::string_view port_text;
  bool has_port = false;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      has_port = true;
    }
    out.host = std::string(text.substr(1, close - 1));
    out.bracketed = true;
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    // Cutting at the last colon turns "::1:80" into host "::1" and port 80.
    port_text = text.substr(colon + 1);
    has_port = true;
    out.host = std::string(text.substr(0, colon));
  } else {
    out.host = std::string(text);
  }
  if (rule == PortRule::Optional && port_text.empty()) {
    // "host:" is the host without a port; an unbracketed host holding a colon itself ("::")
    // would read back as another host, so it is refused.
    if (!out.bracketed && out.host.find(':') != std::string::npos) return std::nullopt;
    return out;
  }
  // Only PortRule::Required gets here without a port, since the optional case has returned above.
  if (!has_port) return std::nullopt;
  out.port = parse_port(port_text);
  if (!out.port) return std::nullopt;
  return out;
}

std::optional<IpSocketAddress> parse_ip_socket_address(std::string_view text) {
  const auto parts = split_host_port(text);
  // inet_pton reads up to the first NUL, so a host with one inside would be accepted on its
  // leading part alone. The split uses the default rule, which guarantees that the port
  // dereferenced below is set.
  if (!parts || parts->host.find('\0') != std::string::npos) return std::nullopt;
  IpSocketAddress address;
  if (parts->bracketed) {
    // The storage starts zeroed, so the flow label and scope id stay 0.
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (::inet_pton(AF_INET6, parts->host.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*parts->port);
    address.length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    if (::inet_pton(AF_INET, parts->host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(*parts->port);
    address.length = sizeof(sockaddr_in);
  }
  return address;
}

std::string to_string(const IpSocketAddress& address) {
  std::array<char, INET6_ADDRSTRLEN> host{};
  // Any family other than AF_INET6 is read as IPv4. A failed conversion gives an empty string.
  if (address.family() == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    if (::inet_ntop(AF_INET6, &v6->sin6_addr, host.data(), host.size()) == nullptr) return {};
    // Appended: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + string&&.
    return std::string("[").append(host.data()).append("]:").append(std::to_string(ntohs(v6->sin6_port)));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
  if (::inet_ntop(AF_INET, &v4->sin_addr, host.data(), host.size()) == nullptr) return {};
  return std::string(host.data()) + ":" + std::to_string(ntohs(v4->sin_port));
}

}  // namespace metrics
