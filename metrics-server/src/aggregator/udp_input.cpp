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
#include <memory>
#include <thread>

#include <metrics/datagram.h>
#include <metrics/host_port.h>
#include <metrics/log.h>
#include <metrics/rate_limited_log.h>
#include <metrics/names_holder.h>

#include <velmard/aggregator/aggregator.h>
#include <velmard/aggregator/udp_receive_group.h>

namespace velmard::udp_input {
namespace {

// Decodes the frames of every datagram of one receive thread and dispatches their metrics.
class FrameHandler final : public aggregator::DatagramHandler {
 public:
  explicit FrameHandler(std::shared_ptr<aggregator::Aggregator> sink)
      : sink_(std::move(sink)), feed_(aggregator::open_feed(sink_->feeds())) {}

  // Hot path: every frame of one datagram, in order, to the aggregator.
  void on_datagram(std::span<const std::byte> datagram) override {
    const auto failure = metrics::datagram::decode_datagram(
        datagram, names_, [this](metrics::CollectedMetric&& metric) { sink_->dispatch(metric); });
    if (failure) {
      static metrics::RateLimitedLog undecodable;
      METRICS_LOG_LIMITED(undecodable, spdlog::level::err, "Failed to deserialize incoming metric: {}",
                          failure->message());
    }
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

metrics::Result<UdpSocket, int> UdpSocket::bind(std::string_view address, bool reuse_port) {
  const auto parsed = metrics::parse_ip_socket_address(address);
  if (!parsed) return metrics::Err(EINVAL);
  return bind_to(parsed->storage, parsed->length, reuse_port);
}

metrics::Result<UdpSocket, int> UdpSocket::bind_sibling() const {
  sockaddr_storage storage{};
  socklen_t len = sizeof(storage);
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &len) != 0) return metrics::Err(errno);
  return bind_to(storage, len, true);
}

std::uint16_t UdpSocket::local_port() const noexcept {
  sockaddr_storage storage{};
  socklen_t len = sizeof(storage);
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &len) != 0) return 0;
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

metrics::Result<std::vector<metrics::JoinHandle>, SetReceiveTimeoutError> spawn_udp_receivers(
    std::vector<UdpSocket> sockets, TerminationFlag terminate, std::shared_ptr<aggregator::Aggregator> sink) {
  const aggregator::ReceiveGroupOptions options{"udp source", metrics::datagram::kMaxDatagramSize};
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

}  // namespace velmard::udp_input
