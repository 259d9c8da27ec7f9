#include "domain_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <metrics/clock.h>
#include <metrics/log.h>

namespace ipc_spsc::domain_socket {

namespace {

protocol::IoError errno_error(int err) {
  return protocol::IoError{boost::system::error_code(err, boost::system::system_category())};
}

// The kernel's form of `address`; false when the name does not fit. A path may fill the whole
// sun_path field, leaving no room for its terminating NUL: Linux takes its length from
// `length` then.
bool to_sockaddr(const Address& address, sockaddr_un& out, socklen_t& length) {
  std::memset(&out, 0, sizeof out);
  out.sun_family = AF_UNIX;
  const std::size_t offset = address.abstract ? 1 : 0;  // abstract names start with a NUL byte
  const std::size_t room = sizeof out.sun_path - offset;
  if (address.name.size() > room || (!address.abstract && address.name.empty())) return false;
  std::memcpy(out.sun_path + offset, address.name.data(), address.name.size());
  const bool terminated = !address.abstract && address.name.size() < room;
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + address.name.size() +
                                  (terminated ? 1 : 0));
  return true;
}

// A socket file left behind by a collector that was killed makes this start fail; it is
// removed so that the next start succeeds. Only a socket nobody listens on is removed: never
// a regular file that happens to sit at the configured path, never a live collector's socket.
void remove_if_stale_socket(const std::string& path, const sockaddr_un& addr, socklen_t length) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  metrics::OwnedFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), length) == 0 || errno != ECONNREFUSED) return;
  unlink_guard::UnlinkFileOnDrop stale(path);
}

}  // namespace

Address Address::parse(std::string_view text) {
  if (!text.empty() && text.front() == '@') return abstract_name(std::string(text.substr(1)));
  return path(std::string(text));
}

std::string peer_text(int fd) {
  sockaddr_un addr{};
  socklen_t length = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
      length <= offsetof(sockaddr_un, sun_path)) {
    return "(unnamed)";
  }
  const std::size_t n = length - offsetof(sockaddr_un, sun_path);
  if (addr.sun_path[0] == '\0') {
    return protocol::quoted(std::string_view(addr.sun_path + 1, n - 1)) + " (abstract)";
  }
  return protocol::quoted(std::string_view(addr.sun_path, ::strnlen(addr.sun_path, n))) + " (pathname)";
}

metrics::Result<PeerCredentials, int> peer_credentials(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return metrics::Err(errno);
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

std::string Error::message() const {
  switch (kind) {
    case Kind::ServerSocket: return "Unable to create a unix domain stream socket";
    case Kind::Bind: return "Unable to bind a unix domain socket to the address " + address;
    case Kind::Listen: return "Unable to mark a socket at " + address + " as accepting connections";
    case Kind::ListenerConversion:
      return "Unable to register the listening socket at " + address + " with the asynchronous runtime";
    case Kind::Connect: return "Unable to connect to a unix domain socket at " + address;
    case Kind::StreamConversion: return "Unable to register a connected socket with the asynchronous runtime";
    case Kind::SetBlocking: return "Unable to set a socket into a blocking mode";
    case Kind::WaitForConnection: return "Unable to wait for a connection to " + address;
    case Kind::AsyncWaitForConnection: return "Unable to wait asynchronously for a connection to " + address;
  }
  return "Unix domain socket error";
}

metrics::Result<Listener, Error> bind(const Address& address, const boost::asio::any_io_executor& executor) {
  const std::string text = address.to_string();
  metrics::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return metrics::Err(Error{Error::Kind::ServerSocket, text, errno_error(errno)});
  sockaddr_un addr{};
  socklen_t length = 0;
  if (!to_sockaddr(address, addr, length)) {
    return metrics::Err(Error{Error::Kind::Bind, text, errno_error(ENAMETOOLONG)});
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    const int err = errno;
    if (!address.abstract && err == EADDRINUSE) remove_if_stale_socket(address.name, addr, length);
    return metrics::Err(Error{Error::Kind::Bind, text, errno_error(err)});
  }
  // From here on the file is ours: it goes when the listener goes, or on a failure below.
  std::optional<unlink_guard::UnlinkFileOnDrop> guard;
  if (!address.abstract) guard.emplace(address.name);
  if (::listen(fd.get(), 128) != 0) return metrics::Err(Error{Error::Kind::Listen, text, errno_error(errno)});
  SPDLOG_DEBUG("listen address {}", text);
  try {
    // The runtime's reactor comes to life with its first socket and may fail right here.
    Listener::Acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.assign(boost::asio::local::stream_protocol(), fd.get(), ec);
    if (ec) return metrics::Err(Error{Error::Kind::ListenerConversion, text, protocol::IoError{ec}});
    fd.release();
    return Listener(std::move(acceptor), std::move(guard));
  } catch (const boost::system::system_error& e) {
    return metrics::Err(Error{Error::Kind::ListenerConversion, text, protocol::IoError{e.code()}});
  }
}

namespace {

// A blocking connect waits while the listener's backlog is full; SO_SNDTIMEO bounds that wait
// (the kernel then fails it with EAGAIN), and a zero time limit makes the attempt non-blocking.
metrics::Result<metrics::OwnedFd, Error> connect_with(const Address& address, int flags,
                                                      std::chrono::milliseconds limit) {
  const std::string text = address.to_string();
  metrics::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (fd.get() < 0) return metrics::Err(Error{Error::Kind::Connect, text, errno_error(errno)});
  sockaddr_un addr{};
  socklen_t length = 0;
  if (!to_sockaddr(address, addr, length)) {
    return metrics::Err(Error{Error::Kind::Connect, text, errno_error(ENAMETOOLONG)});
  }
  const bool bounded = (flags & SOCK_NONBLOCK) == 0;
  if (bounded) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    const timeval tv{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      return metrics::Err(Error{Error::Kind::Connect, text, errno_error(errno)});
    }
  }
  const auto deadline = metrics::system_clock()->monotonic_now() + limit;
  int rc = 0;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length);
    // An interrupted wait starts again with the full limit: keep to the first deadline.
  } while (rc != 0 && errno == EINTR && (!bounded || metrics::system_clock()->monotonic_now() < deadline));
  if (rc != 0) return metrics::Err(Error{Error::Kind::Connect, text, errno_error(errno)});
  if (bounded) {
    const timeval none{};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  }
  return fd;
}

}  // namespace

metrics::Result<metrics::OwnedFd, Error> connect(const Address& address, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return connect_with(address, SOCK_NONBLOCK, limit);
  return connect_with(address, 0, limit);
}

metrics::Result<metrics::OwnedFd, Error> connect_nonblocking(const Address& address) {
  return connect_with(address, SOCK_NONBLOCK, std::chrono::milliseconds(0));
}

}  // namespace ipc_spsc::domain_socket
