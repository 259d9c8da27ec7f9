#include "udp_input.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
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
#include <velmard/aggregator/udp_receive_group.h>

namespace velmard::udp_stream {
namespace {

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

// Decodes the frames of every datagram of one receive thread and dispatches their metrics.
class FrameHandler final : public aggregator::DatagramHandler {
 public:
  explicit FrameHandler(std::shared_ptr<aggregator::Aggregator> sink)
      : sink_(std::move(sink)), feed_(aggregator::open_feed(sink_->feeds())) {}

  // Hot path: every frame of one datagram, in order, to the aggregator.
  void on_datagram(std::span<const std::byte> datagram) override {
    const auto failure = datagram::decode_datagram(
        datagram, names_, [this](metrics::CollectedMetric&& metric) { sink_->dispatch(metric); });
    if (failure) SPDLOG_ERROR("Failed to deserialize incoming metric: {}", failure->message());
    if (sweep_due()) sweep_names();
  }

  void on_idle() override {
    if (sweep_due()) sweep_names();
  }

 private:
  // Names the aggregator let go of are dropped from the holder too: after the aggregator
  // removed entries, and whenever the holder grew by half since the last sweep (names of
  // metrics the aggregator refused are held by nobody else). Amortised, a sweep costs a few
  // steps per name interned.
  bool sweep_due() const noexcept {
    return names_.size() >= sweep_at_ || sink_->eviction_epoch() != swept_epoch_;
  }
  void sweep_names() {
    swept_epoch_ = sink_->eviction_epoch();
    const std::size_t removed = names_.sweep();
    sweep_at_ = names_.size() + std::max(names_.size() / 2, kSweepSlack);
#ifdef __GLIBC__
    if (removed >= kTrimAfter) (void)malloc_trim(0);  // hand the freed pages back to the system
#endif
  }

  static constexpr std::size_t kSweepSlack = 65536;
  static constexpr std::size_t kTrimAfter = 4096;

  metrics::MetricNamesHolder names_;
  std::shared_ptr<aggregator::Aggregator> sink_;
  std::size_t sweep_at_ = kSweepSlack;
  std::uint64_t swept_epoch_ = 0;
  aggregator::Feeds::Feed feed_;  // until the thread has handed over its last datagrams
};

metrics::Result<UdpSocket, int> bind_to(const sockaddr_storage& storage, socklen_t len, bool reuse_port) {
  UdpSocket socket(::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return metrics::Err(errno);
  const int on = 1;
  if (reuse_port && setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) return metrics::Err(errno);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&storage), len) != 0) return metrics::Err(errno);
  return socket;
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

metrics::Result<UdpSocket, int> UdpSocket::bind(std::string_view address, bool reuse_port) {
  sockaddr_storage storage;
  const socklen_t len = parse_address(address, storage);
  if (len == 0) return metrics::Err(EINVAL);
  return bind_to(storage, len, reuse_port);
}

metrics::Result<UdpSocket, int> UdpSocket::bind_sibling() const {
  sockaddr_storage storage{};
  socklen_t len = sizeof(storage);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return metrics::Err(errno);
  return bind_to(storage, len, true);
}

std::uint16_t UdpSocket::local_port() const noexcept {
  sockaddr_storage storage{};
  socklen_t len = sizeof(storage);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return 0;
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

metrics::Result<std::vector<metrics::JoinHandle>, SetReceiveTimeoutError> spawn_udp_receivers(
    std::vector<UdpSocket> sockets, TerminationFlag terminate, std::shared_ptr<aggregator::Aggregator> sink) {
  const aggregator::ReceiveGroupOptions options{"udp source", datagram::kMaxDatagramSize};
  return aggregator::spawn_receive_group(std::move(sockets), options, std::move(terminate),
                                         [&sink] { return std::make_unique<FrameHandler>(sink); });
}

metrics::Result<metrics::JoinHandle, SetReceiveTimeoutError> spawn_udp_receiver(
    UdpSocket socket, TerminationFlag terminate, std::shared_ptr<aggregator::Aggregator> sink) {
  std::vector<UdpSocket> sockets;
  sockets.push_back(std::move(socket));
  auto threads = spawn_udp_receivers(std::move(sockets), std::move(terminate), std::move(sink));
  if (!threads) return metrics::Err(std::move(threads).error());
  return std::move(threads->front());
}

metrics::Result<void, SetReceiveTimeoutError> process_udp(std::vector<UdpSocket> sockets, TerminationFlag terminate,
                                                          std::shared_ptr<aggregator::Aggregator> sink) {
  auto threads = spawn_udp_receivers(std::move(sockets), std::move(terminate), std::move(sink));
  if (!threads) return metrics::Err(std::move(threads).error());
  // Nobody waits for the receivers: dropping the handles detaches them.
  { std::vector<metrics::JoinHandle> detached = std::move(*threads); }
  return {};
}

}  // namespace velmard::udp_stream
