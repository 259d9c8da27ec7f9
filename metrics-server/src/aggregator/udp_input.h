#pragma once
// The aggregator's UDP input: one detached thread, "udp source", that receives the
// collector's datagrams, decodes their frames and dispatches every metric to the shared
// Aggregator until the termination flag is set.
//
// The aggregator task binds the socket (UdpSocket::bind) and hands it over with
// process_udp; the thread then owns the socket, one reused 65507-byte buffer and the names
// holder that interns decoded names. The flag is noticed before each read, after each
// datagram and at each 2-second receive time-out. Hot path: the receive loop.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <metrics/error.h>
#include <metrics/result.h>
#include <metrics/thread.h>

#include <velmard/daemon/roles.h>

namespace velmard::aggregator {
class Aggregator;
}

namespace velmard::udp_stream {

// Owner of one UDP socket descriptor; closes it when it goes away.
class UdpSocket {
 public:
  UdpSocket() noexcept = default;
  explicit UdpSocket(int fd) noexcept : fd_(fd) {}  // adopts fd
  UdpSocket(UdpSocket&& other) noexcept : fd_(other.release()) {}
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // A new UDP socket bound to `address`: "a.b.c.d:port" or "[v6 address]:port" (port 0: the
  // system picks one). The error is the errno value; EINVAL for text that is not an address.
  static metrics::Result<UdpSocket, int> bind(std::string_view address);

  bool valid() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // The port the socket is bound to, or 0 when it cannot be told.
  std::uint16_t local_port() const noexcept;

 private:
  int fd_ = -1;
};

// The receiver's only set-up error: the system refused the receive time-out.
struct SetReceiveTimeoutError {
  int source = 0;  // errno

  std::string message() const { return "Unable to set a read timeout"; }
  metrics::Error to_error() const { return metrics::Error(message(), metrics::system_error(source)); }
};

// The receive time-out after which the thread looks at the flag again.
inline constexpr int kReceiveTimeoutSeconds = 2;

// Sets the socket's receive time-out (closing the socket on failure), then starts the
// detached "udp source" thread with it. If no thread can be created the process stops with
// "Unable to spawn a UDP source processor".
metrics::Result<void, SetReceiveTimeoutError> process_udp(UdpSocket socket, TerminationFlag terminate,
                                                          std::shared_ptr<aggregator::Aggregator> sink);

// The same, but hands back the thread instead of detaching it (tests, benchmarks).
metrics::Result<metrics::JoinHandle, SetReceiveTimeoutError> spawn_udp_receiver(
    UdpSocket socket, TerminationFlag terminate, std::shared_ptr<aggregator::Aggregator> sink);

}  // namespace velmard::udp_stream
