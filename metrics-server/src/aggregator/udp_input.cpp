#include "udp_input.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <metrics/log.h>
#include <metrics/names_holder.h>

#include <velmard/aggregator/dataset/dataset.h>
#include <metrics/datagram.h>

namespace velmard::udp_stream {
namespace {

// Room for a burst of datagrams while the thread is busy dispatching; the system may grant less.
constexpr int kWantedReceiveBuffer = 8 * 1024 * 1024;

bool parse_port(std::string_view text, std::uint16_t& port) noexcept {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size();
}

// Fills `storage` from "a.b.c.d:port" or "[v6]:port"; returns the address length or 0.
socklen_t parse_address(std::string_view text, sockaddr_storage& storage) noexcept {
  storage = {};
  std::uint16_t port = 0;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos || !parse_port(text.substr(close + 2), port)) return 0;
    const std::string host(text.substr(1, close - 1));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return 0;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !parse_port(text.substr(colon + 1), port)) return 0;
  const std::string host(text.substr(0, colon));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return 0;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  return sizeof(sockaddr_in);
}

void enlarge_receive_buffer(int fd) noexcept {
  int size = 0;
  socklen_t len = sizeof(size);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 && size >= kWantedReceiveBuffer) return;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kWantedReceiveBuffer, sizeof(kWantedReceiveBuffer));
  len = sizeof(size);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 && size < kWantedReceiveBuffer) {
    // Beyond the system's limit only a privileged process may go; others keep what they got.
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kWantedReceiveBuffer, sizeof(kWantedReceiveBuffer));
    len = sizeof(size);
    (void)getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len);
  }
  SPDLOG_DEBUG("UDP receive buffer: {} bytes", size);
}

// Owned by the receiver thread.
class UdpReceiver {
 public:
  UdpReceiver(UdpSocket socket, TerminationFlag terminate, std::shared_ptr<aggregator::Aggregator> sink)
      : socket_(std::move(socket)),
        buffer_(std::make_unique<std::byte[]>(datagram::kMaxDatagramSize)),
        terminate_(std::move(terminate)),
        sink_(std::move(sink)) {}

  void run() {
    while (!stopping()) {
      const auto received = receive();
      if (received < 0) continue;
      if (stopping()) return;
      dispatch(static_cast<std::size_t>(received));
    }
  }

 private:
  bool stopping() const noexcept { return terminate_->load(std::memory_order_relaxed); }

  // One datagram into the buffer: its length, or -1 after a failed read (time-outs included).
  ssize_t receive() {
    sockaddr_storage sender{};
    socklen_t sender_len = sizeof(sender);
    const ssize_t n = recvfrom(socket_.fd(), buffer_.get(), datagram::kMaxDatagramSize, 0,
                               reinterpret_cast<sockaddr*>(&sender), &sender_len);
    if (n >= 0) return n;
    const int error = errno;
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
      SPDLOG_WARN("Unable to read data from the UDP socket: {}", metrics::system_error_text(error));
      std::this_thread::yield();
    }
    return -1;
  }

  // Hot path: every frame of one datagram, in order, to the aggregator.
  void dispatch(std::size_t length) {
    const std::span<const std::byte> datagram(buffer_.get(), length);
    const auto failure = datagram::decode_datagram(
        datagram, names_, [this](metrics::CollectedMetric&& metric) { sink_->dispatch(metric); });
    if (failure) SPDLOG_ERROR("Failed to deserialize incoming metric: {}", failure->message());
  }

  UdpSocket socket_;
  std::unique_ptr<std::byte[]> buffer_;
  metrics::MetricNamesHolder names_;
  TerminationFlag terminate_;
  std::shared_ptr<aggregator::Aggregator> sink_;
};

[[noreturn]] void fatal(const std::string& message) {
  SPDLOG_CRITICAL("{}", message);
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

metrics::Result<UdpSocket, int> UdpSocket::bind(std::string_view address) {
  sockaddr_storage storage;
  const socklen_t len = parse_address(address, storage);
  if (len == 0) return metrics::Err(EINVAL);
  UdpSocket socket(::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return metrics::Err(errno);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&storage), len) != 0) return metrics::Err(errno);
  return socket;
}

std::uint16_t UdpSocket::local_port() const noexcept {
  sockaddr_storage storage{};
  socklen_t len = sizeof(storage);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return 0;
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

metrics::Result<metrics::JoinHandle, SetReceiveTimeoutError> spawn_udp_receiver(
    UdpSocket socket, TerminationFlag terminate, std::shared_ptr<aggregator::Aggregator> sink) {
  const timeval timeout{kReceiveTimeoutSeconds, 0};
  if (setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
    return metrics::Err(SetReceiveTimeoutError{errno});  // the socket closes on return
  }
  enlarge_receive_buffer(socket.fd());
  auto receiver = std::make_shared<UdpReceiver>(std::move(socket), std::move(terminate), std::move(sink));
  auto thread = metrics::spawn_thread("udp source", [receiver = std::move(receiver)]() mutable {
    auto owned = std::move(receiver);  // the socket closes when the loop ends
    owned->run();
  });
  if (!thread) fatal("Unable to spawn a UDP source processor: " + thread.error().chain());
  return std::move(*thread);
}

metrics::Result<void, SetReceiveTimeoutError> process_udp(UdpSocket socket, TerminationFlag terminate,
                                                          std::shared_ptr<aggregator::Aggregator> sink) {
  auto thread = spawn_udp_receiver(std::move(socket), std::move(terminate), std::move(sink));
  if (!thread) return metrics::Err(std::move(thread).error());
  // Nobody waits for the receiver: dropping the handle detaches it.
  { metrics::JoinHandle detached = std::move(*thread); }
  return {};
}

}  // namespace velmard::udp_stream
