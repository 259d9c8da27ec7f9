/*
 * Checks an aggregator configuration before the role starts and reports the first problem as an
 * Error that names the setting and its text. check_section goes from the cheap checks to each
 * backend's own settings and ends with the addresses. Those are turned into Claims, one per port
 * to be taken, and compared pairwise. probe_endpoints builds the Prometheus claims anew and tries
 * to bind each one. No state is kept between calls, so the two entry points share only the
 * helpers.
 */
#include "section_check.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <metrics/host_port.h>
#include <metrics/owned_fd.h>

#include <metrics_server/backends/http_client.h>

namespace velmard::aggregator {
namespace {

// One port a configured input or endpoint takes.
struct Claim {
  std::string what;   // "listen_address", "backends[2] (prometheus)"
  std::string text;   // the address as configured
  int protocol = 0;   // SOCK_DGRAM or SOCK_STREAM
  // Zeroed until an address is copied in; ss_family then decides whether the helpers below read it
  // as IPv4 or IPv6.
  sockaddr_storage address{};
};

// The port in host byte order. Any family other than AF_INET is read as IPv6, so callers pass only
// addresses of these two families or a zeroed one, which gives port 0.
std::uint16_t port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

bool is_wildcard(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == htonl(INADDR_ANY);
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
  return std::memcmp(&v6, &in6addr_any, sizeof v6) == 0;
}

// Compares the host bytes alone, without the port; collide has already compared the ports when it
// calls this.
bool same_host(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                     &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

// Two sockets of one protocol on one port meet when their hosts are equal or one is a
// wildcard of a family that reaches the other ("[::]" also takes IPv4 unless the system
// makes it IPv6 only, which velmard does not ask for).
bool collide(const Claim& a, const Claim& b) {
  // Port 0: each socket gets a port of its own from the kernel.
  if (a.protocol != b.protocol || port_of(a.address) != port_of(b.address) || port_of(a.address) == 0) return false;
  if (same_host(a.address, b.address)) return true;
  const auto covers = [](const sockaddr_storage& wild, const sockaddr_storage& other) {
    return is_wildcard(wild) && (wild.ss_family == other.ss_family || wild.ss_family == AF_INET6);
  };
  return covers(a.address, b.address) || covers(b.address, a.address);
}

// Joins the setting's name and its configured text into the error's subject; the cause says what
// is wrong with it.
Error invalid(std::string what, std::string text, metrics::Error cause) {
  return Error{Error::Kind::InvalidSetting, fmt::format("{} {}", what, text), {}, std::move(cause)};
}

Claim udp_claim(const char* what, const std::string& text) {
  // Should the text not parse, the address stays zeroed, and its port 0 makes collide pass over
  // the claim.
  Claim claim{what, text, SOCK_DGRAM, {}};
  // The loader has already read these as numeric socket addresses.
  if (const auto address = metrics::parse_ip_socket_address(text)) claim.address = address->storage;
  return claim;
}

// The address a Prometheus endpoint binds: the first the resolver gives for a passive socket,
// as the backend itself takes it.
metrics::Result<Claim, Error> prometheus_claim(std::size_t index, const std::string& text) {
  Claim claim{fmt::format("backends[{}] (prometheus) listening_address", index), text, SOCK_STREAM, {}};
  const auto parts = metrics::split_host_port(text);
  if (!parts) {
    // Only chooses the message: text without any colon lacks a port, other text is malformed in
    // some other way.
    const bool has_port = text.find(':') != std::string::npos;
    return metrics::Err(invalid(claim.what, text, metrics::Error(has_port ? "invalid socket address"
                                                                         : "invalid socket address: the port is missing")));
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE together with a null host yields the wildcard address, so ":9090" would claim the
  // port on every interface. AI_NUMERICSERV keeps the resolver from looking the port up as a
  // service name.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(*parts->port);
  const int rc = ::getaddrinfo(parts->host.empty() ? nullptr : parts->host.c_str(), port.c_str(), &hints, &found);
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, &::freeaddrinfo);
  if (rc != 0) {
    // EAI_SYSTEM means the reason is in errno; the other codes have their own text from
    // gai_strerror.
    const std::string why = rc == EAI_SYSTEM ? metrics::system_error_text(errno) : ::gai_strerror(rc);
    return metrics::Err(invalid(claim.what, text, metrics::Error("unable to resolve the address: " + why)));
  }
  // The length test guards the memcpy below, which writes into a fixed-size sockaddr_storage.
  if (found == nullptr || found->ai_addrlen > sizeof claim.address) {
    return metrics::Err(invalid(claim.what, text, metrics::Error("the address resolves to nothing")));
  }
  std::memcpy(&claim.address, found->ai_addr, found->ai_addrlen);
  return claim;
}

// Looks at one backend's own settings without resolving any host. A Prometheus backend passes
// through here untouched, since its address is handled by check_addresses; `index` only serves the
// messages.
metrics::Result<void, Error> check_backend(std::size_t index, const BackendConfig& backend) {
  if (const auto* graphite = std::get_if<backends::GraphiteConfig>(&backend)) {
    if (!metrics::split_host_port(graphite->address)) {
      return metrics::Err(invalid(fmt::format("backends[{}] (graphite) address", index), graphite->address,
                                  metrics::Error("invalid address, expected host:port")));
    }
  } else if (const auto* vector = std::get_if<backends::VectorDevConfig>(&backend)) {
    const auto what = fmt::format("backends[{}] ({}) url", index, backends::kVectorMarker);
    auto target = backends::http_client::parse_url(vector->url);
    if (!target) return metrics::Err(invalid(what, vector->url, std::move(target).error()));
    // A URL can parse and still carry no scheme, so that case gets its own message.
    if (target->scheme != "http") {
      return metrics::Err(invalid(what, vector->url, metrics::Error(target->scheme.empty()
                                                                        ? "invalid URL, scheme is missing"
                                                                        : "invalid URL, scheme is not http")));
    }
  } else if (const auto* csv = std::get_if<backends::CsvConfig>(&backend)) {
    if (auto why = directory_cannot_be_made(csv->directory)) {
      return metrics::Err(invalid(fmt::format("backends[{}] (csv) directory", index), csv->directory, std::move(*why)));
    }
  }
  return {};
}

// Collects the UDP inputs and the Prometheus endpoints, then looks for two that meet. An endpoint
// that does not resolve ends the check before any comparison.
metrics::Result<void, Error> check_addresses(const Config& config) {
  std::vector<Claim> claims;
  if (config.listen_address) claims.push_back(udp_claim("listen_address", *config.listen_address));
  if (config.statsd_listen_address) claims.push_back(udp_claim("statsd_listen_address", *config.statsd_listen_address));
  for (std::size_t i = 0; i < config.backends.size(); ++i) {
    const auto* prometheus = std::get_if<backends::PrometheusConfig>(&config.backends[i]);
    if (prometheus == nullptr) continue;
    auto claim = prometheus_claim(i, prometheus->listening_address);
    if (!claim) return metrics::Err(std::move(claim).error());
    claims.push_back(std::move(*claim));
  }
  for (std::size_t i = 0; i < claims.size(); ++i) {
    // With j below i each pair is compared once, and the message names the earlier claim first.
    // Three claims give the pairs (0,1), (0,2) and (1,2).
    for (std::size_t j = 0; j < i; ++j) {
      if (!collide(claims[j], claims[i])) continue;
      return metrics::Err(Error{Error::Kind::AddressCollision,
                                fmt::format("{} {} and {} {}", claims[j].what, claims[j].text, claims[i].what,
                                            claims[i].text),
                                {},
                                std::nullopt});
    }
  }
  return {};
}

// Unlike check_addresses, leaves out an endpoint that does not resolve instead of reporting it, so
// the result may be shorter than the list of Prometheus backends.
std::vector<Claim> prometheus_claims(const Config& config) {
  std::vector<Claim> claims;
  for (std::size_t i = 0; i < config.backends.size(); ++i) {
    const auto* prometheus = std::get_if<backends::PrometheusConfig>(&config.backends[i]);
    if (prometheus == nullptr) continue;
    if (auto claim = prometheus_claim(i, prometheus->listening_address)) claims.push_back(std::move(*claim));
  }
  return claims;
}

// Binds as the endpoint's acceptor does (SO_REUSEADDR, so that connections of a previous
// process in TIME_WAIT do not count) and lets go at once.
std::optional<int> bind_error(const Claim& claim) {
  // Closes the socket on every return. The errno returned below is read before that close runs, so
  // the close cannot change it.
  const metrics::OwnedFd fd(::socket(claim.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return errno;
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // bind takes the size of the family's own structure, not that of the larger sockaddr_storage.
  const socklen_t length = claim.address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&claim.address), length) != 0) return errno;
  return std::nullopt;
}

}  // namespace

// Each probe socket is closed before the next endpoint is tried, so the probes do not hold several
// ports together. The first failure ends the loop.
metrics::Result<void, Error> probe_endpoints(const Config& config) {
  for (const auto& claim : prometheus_claims(config)) {
    if (const auto errnum = bind_error(claim)) {
      return metrics::Err(Error{Error::Kind::EndpointBind, fmt::format("{} {}", claim.what, claim.text), {},
                                metrics::system_error(*errnum)});
    }
  }
  return {};
}

std::optional<metrics::Error> directory_cannot_be_made(const std::string& directory) {
  namespace fs = std::filesystem;
  if (directory.empty()) return metrics::Error("the path is empty");
  std::error_code ec;
  // A relative path has to be made absolute first, or the climb below would run out of components
  // before it reached the working directory's ancestors.
  fs::path path = fs::absolute(directory, ec);
  if (ec) return metrics::system_error(ec.value());
  // The nearest ancestor that exists must be a directory this process may add entries to.
  while (true) {
    const auto status = fs::status(path, ec);
    // Only ENOENT lets the climb go on. A path that runs through a regular file, such as
    // /data/file/sub, fails with ENOTDIR and is reported here.
    if (ec && ec.value() != ENOENT) return metrics::Error(path.string() + ": " + metrics::system_error_text(ec.value()));
    if (!ec && fs::exists(status)) {
      if (!fs::is_directory(status)) return metrics::Error(path.string() + " is not a directory");
      // Creating an entry needs both write and search permission on the directory. For /data/a/b
      // with only /data present, /data is the one tested.
      if (::access(path.c_str(), W_OK | X_OK) != 0) {
        return metrics::Error(path.string() + ": " + metrics::system_error_text(errno));
      }
      return std::nullopt;
    }
    // The root's parent is the root itself, so without this stop the loop would never end.
    if (!path.has_relative_path()) return metrics::Error(path.string() + " does not exist");
    path = path.parent_path();
  }
}

metrics::Result<void, Error> check_section(const Config& config) {
  if (config.backends.empty()) return metrics::Err(Error{Error::Kind::NoBackends, {}, {}, std::nullopt});
  // The cast drops fractions: 1500 ms counts as 1 s and passes, 999 ms counts as 0 and is refused.
  if (std::chrono::duration_cast<std::chrono::seconds>(config.send_interval).count() == 0) {
    return metrics::Err(Error{Error::Kind::TooShortSendInterval, {}, config.send_interval, std::nullopt});
  }
  for (std::size_t i = 0; i < config.backends.size(); ++i) {
    if (auto checked = check_backend(i, config.backends[i]); !checked) return checked;
  }
  // Comes last because it may wait for the resolver; a mistake found above is reported without
  // that wait.
  return check_addresses(config);
}

}  // namespace velmard::aggregator
