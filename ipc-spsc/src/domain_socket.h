#pragma once
// Unix-domain stream sockets of the collector protocol: addresses (a path, or "@name" in the
// abstract namespace), the server's listening socket with its socket-file guard, and the
// client side's blocking connect. A Listener is owned by the accept loop; dropping it closes
// the socket and then removes the file of a path address.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <ipc_spsc/unlink_guard.h>
#include <ipc_spsc/protocol.h>
#include <metrics/error.h>
#include <metrics/owned_fd.h>
#include <metrics/result.h>

namespace ipc_spsc::domain_socket {

struct Address {
  bool abstract = true;
  std::string name;  // the abstract name without '@', or the file-system path

  static Address abstract_name(std::string name) { return Address{true, std::move(name)}; }
  static Address path(std::string path) { return Address{false, std::move(path)}; }
  // "@name" is abstract, anything else a path.
  static Address parse(std::string_view text);
  // The path, or "@" followed by the abstract name.
  std::string to_string() const { return abstract ? "@" + name : name; }
  friend bool operator==(const Address&, const Address&) = default;
};

// The peer of an accepted connection: "(unnamed)", "\"p\" (pathname)" or "\"n\" (abstract)".
std::string peer_text(int fd);

// The process at the other end of a connected socket, as the kernel recorded it when the
// connection was made (SO_PEERCRED).
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The peer's credentials, or the errno of the failed query.
metrics::Result<PeerCredentials, int> peer_credentials(int fd);

struct Error {
  enum class Kind {
    ServerSocket, Bind, Listen, ListenerConversion,
    // client side
    Connect, StreamConversion, SetBlocking, WaitForConnection, AsyncWaitForConnection
  };
  Kind kind = Kind::ServerSocket;
  std::string address;
  protocol::IoError io;

  std::string message() const;
  metrics::Error to_error() const { return metrics::Error(message(), io.to_error()); }
};

// The listening socket registered with the runtime, and the removal guard of its file.
class Listener {
 public:
  using Acceptor = boost::asio::local::stream_protocol::acceptor;
  Listener(Acceptor acceptor, std::optional<unlink_guard::UnlinkFileOnDrop> guard) noexcept
      : guard_(std::move(guard)), acceptor_(std::move(acceptor)) {}
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  Acceptor& acceptor() noexcept { return acceptor_; }

 private:
  std::optional<unlink_guard::UnlinkFileOnDrop> guard_;  // released after the socket closes
  Acceptor acceptor_;
};

// Creates, binds and listens (backlog 128) on `address`, registered with `executor`.
metrics::Result<Listener, Error> bind(const Address& address, const boost::asio::any_io_executor& executor);

// Client side: a blocking, close-on-exec stream socket connected to `address`. A collector
// whose backlog is full is waited for at most `limit`, then the connect fails with EAGAIN.
metrics::Result<metrics::OwnedFd, Error> connect(const Address& address,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10));
// Client side, for reconnecting without waiting: a non-blocking, close-on-exec stream socket
// connected to `address`. A collector whose backlog is full fails with EAGAIN.
metrics::Result<metrics::OwnedFd, Error> connect_nonblocking(const Address& address);

}  // namespace ipc_spsc::domain_socket
