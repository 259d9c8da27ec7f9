#pragma once
// The aggregator's UDP input: detached threads named "udp source" that receive the
// collector's datagrams, decode their frames and dispatch every metric to the shared
// Aggregator until the termination flag is set.
//
// The aggregator task binds the sockets (one per thread, see udp_receive_group.h) and hands
// them over with process_udp; each thread then owns its socket, its batch of 65507-byte
// buffers and the names holder that interns decoded names. The flag is noticed before each
// read, after each batch and at each 2-second receive time-out. Hot path: the frame loop.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <metrics/error.h>
#include <metrics/owned_fd.h>
#include <metrics/result.h>
#include <metrics/thread.h>

#include <metrics_server/daemon/roles.h>

namespace velmard::aggregator {
class Aggregator;
class DatagramHandler;
}

namespace velmard::udp_input {

// A UDP socket: its descriptor owner plus the binding and the port lookup of this input.
class UdpSocket {
 public:
  UdpSocket() noexcept = default;
  explicit UdpSocket(int fd) noexcept : fd_(fd) {}  // adopts fd

  // A new UDP socket bound to `address`: "a.b.c.d:port" or "[v6 address]:port" (port 0: the
  // system picks one). The error is the errno value; EINVAL for text that is not an address.
  static metrics::Result<UdpSocket, int> bind(std::string_view address);
  // Lets sockets of bind_sibling share this socket's port (SO_REUSEPORT, set after the bind,
  // so that the bind itself fails on a port anyone else holds). The error is the errno value.
  metrics::Result<void, int> share_port() const;
  // Another socket bound to this one's local address, port included, in its SO_REUSEPORT group.
  // REQUIRES: share_port() succeeded.
  metrics::Result<UdpSocket, int> bind_sibling() const;

  bool valid() const noexcept { return fd_.valid(); }
  int fd() const noexcept { return fd_.get(); }
  int release() noexcept { return fd_.release(); }
  // The port the socket is bound to, or 0 when it cannot be told.
  std::uint16_t local_port() const noexcept;

 private:
  metrics::OwnedFd fd_;
};

// The receiver's only set-up error: the system refused the receive time-out.
struct SetReceiveTimeoutError {
  int source = 0;  // errno

  std::string message() const { return "Unable to set a read timeout"; }
  metrics::Error to_error() const { return metrics::Error(message(), metrics::system_error(source)); }
};

// What a receive buffer is asked to hold when the configuration names no size.
inline constexpr std::size_t kDefaultReceiveBuffer = 8 * 1024 * 1024;

// The receive time-out after which the thread looks at the flag again.
inline constexpr int kReceiveTimeoutSeconds = 2;

// Sets every socket's receive time-out (closing them on failure), then starts one detached
// "udp source" thread per socket. If no thread can be created the process stops with
// "Unable to spawn a UDP source processor".
// `receive_buffer`: the bytes each socket's receive buffer is asked to hold.
metrics::Result<void, SetReceiveTimeoutError> process_udp(std::vector<UdpSocket> sockets, TerminationFlag terminate,
                                                          std::shared_ptr<aggregator::Aggregator> sink,
                                                          std::size_t receive_buffer = kDefaultReceiveBuffer);

// The same, but hands back the threads instead of detaching them (tests, benchmarks).
metrics::Result<std::vector<metrics::JoinHandle>, SetReceiveTimeoutError> spawn_udp_receivers(
    std::vector<UdpSocket> sockets, TerminationFlag terminate, std::shared_ptr<aggregator::Aggregator> sink,
    std::size_t receive_buffer = kDefaultReceiveBuffer);
// What one receive thread does with the collector's datagrams: decodes their frames and hands
// the metrics to `sink` (benchmarks drive it without a socket). Owned by that one thread.
std::unique_ptr<aggregator::DatagramHandler> make_frame_handler(std::shared_ptr<aggregator::Aggregator> sink);
// One thread on one socket.
metrics::Result<metrics::JoinHandle, SetReceiveTimeoutError> spawn_udp_receiver(
    UdpSocket socket, TerminationFlag terminate, std::shared_ptr<aggregator::Aggregator> sink);

}  // namespace velmard::udp_input
