#include "udp_receive_group.h"

#include <linux/sock_diag.h>
#include <sys/socket.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

#include <metrics/clock.h>
#include <metrics/fatal.h>
#include <metrics/host_port.h>
#include <metrics/log.h>
#include <metrics/rate_limited_log.h>

#include <metrics_server/aggregator/aggregator.h>

namespace velmard::aggregator {
namespace {

using udp_input::SetReceiveTimeoutError;
using udp_input::UdpSocket;

// What the system grants: SO_RCVBUF reads back twice the bytes set (the kernel's bookkeeping
// share), so half of it compares with the size asked for and with net.core.rmem_max.
std::size_t granted_receive_buffer(int fd) noexcept {
  int size = 0;
  socklen_t len = sizeof(size);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0 || size < 0) return 0;
  return static_cast<std::size_t>(size) / 2;
}

// The size asked for, larger or smaller than the system's default.
std::size_t size_receive_buffer(int fd, std::size_t wanted) noexcept {
  const int asked = static_cast<int>(std::min<std::size_t>(wanted, INT_MAX / 2));
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof(asked));
  if (granted_receive_buffer(fd) < wanted) {
    // Beyond the system's limit only a privileged process may go; others keep what they got.
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof(asked));
  }
  return granted_receive_buffer(fd);
}

std::string local_address_text(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof(storage);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return "?";
  metrics::IpSocketAddress address;
  address.storage = storage;
  address.length = len;
  return metrics::to_string(address);
}

void warn_small_receive_buffer(const std::string& address, const std::string& input, std::size_t granted,
                               std::size_t wanted) {
  SPDLOG_WARN("The UDP receive buffer of {} ({}) holds {} bytes, {} were asked for: datagrams that arrive while it "
              "is full are dropped by the kernel (counted in _velmard.aggregator.kernel_dropped). Raise "
              "net.core.rmem_max to at least {} (sysctl -w net.core.rmem_max={}; the package's "
              "/usr/lib/sysctl.d/50-velmard.conf does so at boot) or grant CAP_NET_ADMIN",
              address, input, granted, wanted, wanted, wanted);
}

// One of the kernel's counts of a socket (SO_MEMINFO), read from the socket itself.
std::optional<std::uint32_t> socket_meminfo(int fd, std::size_t which) noexcept {
  std::array<std::uint32_t, SK_MEMINFO_VARS> meminfo{};
  socklen_t len = sizeof(meminfo);
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo.data(), &len) != 0 || len <= which * sizeof(std::uint32_t)) {
    return std::nullopt;
  }
  return meminfo[which];
}

// The kernel's drop count of a socket.
std::optional<std::uint32_t> socket_drops(int fd) noexcept { return socket_meminfo(fd, SK_MEMINFO_DROPS); }

// The bytes the datagrams queued at a socket take of its receive buffer (each datagram counts
// with the kernel's bookkeeping: about 2.3 KiB for a 1432-byte one); 0 when it cannot be told.
std::size_t socket_queued_bytes(int fd) noexcept { return socket_meminfo(fd, SK_MEMINFO_RMEM_ALLOC).value_or(0); }

// The bytes of queued datagrams a socket holds before the kernel drops what arrives: the
// SO_RCVBUF read back, against which each datagram counts with the kernel's bookkeeping.
std::size_t queue_capacity(int fd) noexcept { return 2 * granted_receive_buffer(fd); }

// One pause of a gathering: half the time in which a datagram queue of `capacity` bytes fills
// at the highest rate a thread takes, within [kMinGatherPause, kMaxGatherPause].
std::chrono::microseconds gather_pause(std::size_t capacity) noexcept {
  const double fill_seconds = static_cast<double>(capacity) / (kHighestDatagramRate * kQueuedDatagramBytes);
  const auto half = std::chrono::microseconds(static_cast<std::int64_t>(fill_seconds * 1e6 / 2));
  return std::clamp(half, kMinGatherPause, kMaxGatherPause);
}

// Room for the drop count that SO_RXQ_OVFL adds to a received datagram.
struct alignas(cmsghdr) ControlBuffer {
  std::byte bytes[CMSG_SPACE(sizeof(std::uint32_t))];
};

constexpr auto kDrainBound = std::chrono::milliseconds(1500);
constexpr auto kQuietPeriod = std::chrono::milliseconds(200);

// One receive thread's state: its socket, its batch of buffers and their message headers.
class ReceiveLoop {
 public:
  ReceiveLoop(UdpSocket socket, const ReceiveGroupOptions& options, TerminationFlag terminate,
              std::unique_ptr<DatagramHandler> handler)
      : socket_(std::move(socket)),
        max_datagram_(options.max_datagram),
        // Not zeroed: a buffer's pages become resident only once a datagram reaches them.
        buffers_(std::make_unique_for_overwrite<std::byte[]>(options.batch * options.max_datagram)),
        iovecs_(options.batch),
        controls_(options.batch),
        messages_(options.batch),
        terminate_(std::move(terminate)),
        handler_(std::move(handler)),
        aggregator_(options.aggregator),
        gather_bytes_(std::min(kGatherBytes, queue_capacity(socket_.fd()) / 8)),
        pause_(gather_pause(queue_capacity(socket_.fd()))) {
    for (std::size_t i = 0; i < messages_.size(); ++i) {
      iovecs_[i] = iovec{buffers_.get() + i * max_datagram_, max_datagram_};
      messages_[i].msg_hdr.msg_iov = &iovecs_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
      messages_[i].msg_hdr.msg_control = controls_[i].bytes;
    }
  }

  void run() {
    while (!stopping()) {
      int received = receive(MSG_DONTWAIT);
      if (received <= 0) {
        handler_->on_quiet();  // before the wait, which may last until the receive time-out
        if (stopping()) break;
        received = receive(MSG_WAITFORONE);
        if (received <= 0) {
          if (!stopping()) {
            count_socket_drops();  // drops after the last datagram have nothing to arrive with
            handler_->on_idle();
          }
          continue;
        }
      }
      deliver_batch(received);
      // A short batch: the queue is empty. Letting datagrams gather lets the next call take more.
      if (static_cast<std::size_t>(received) < messages_.size()) gather();
    }
    drain();
    count_socket_drops();
    handler_->on_quiet();
  }

 private:
  bool stopping() const noexcept { return terminate_->load(std::memory_order_relaxed); }

  // Pauses of pause_ until the socket holds gather_bytes_, kMaxGather has passed or the flag
  // is set: a look at the queue between pauses sees a burst within one pause.
  void gather() {
    for (auto waited = std::chrono::microseconds(0); waited < kMaxGather && !stopping(); waited += pause_) {
      std::this_thread::sleep_for(pause_);
      if (socket_queued_bytes(socket_.fd()) >= gather_bytes_) return;
    }
  }

  void count_drops(std::uint32_t total) noexcept {
    if (const auto grown = drops_.advance(total); grown != 0 && aggregator_) {
      aggregator_->losses().add(Loss::KernelDropped, grown);
    }
  }

  void count_socket_drops() noexcept {
    if (const auto total = socket_drops(socket_.fd())) count_drops(*total);
  }

  // The newest drop count the batch carries: the last datagram that has one (a datagram
  // carries none while the count is 0).
  void count_batch_drops(int received) noexcept {
    for (int i = received - 1; i >= 0; --i) {
      auto& header = messages_[static_cast<std::size_t>(i)].msg_hdr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
        std::uint32_t total = 0;
        std::memcpy(&total, CMSG_DATA(c), sizeof(total));
        count_drops(total);
        return;
      }
    }
  }

  // Counts the batch's kernel drops, hands each datagram to the handler, ends the batch.
  void deliver_batch(int received) {
    count_batch_drops(received);
    for (int i = 0; i < received; ++i) {
      const auto& message = messages_[static_cast<std::size_t>(i)];
      handler_->on_datagram(std::span<const std::byte>(static_cast<const std::byte*>(message.msg_hdr.msg_iov->iov_base),
                                                       message.msg_len));
    }
    handler_->on_batch_end();
  }

  // At an orderly stop: what the system already holds for this socket is delivered, and
  // what still arrives until the senders have been quiet for kQuietPeriod (a collector in
  // this process sends its last pages while it stops), within kDrainBound.
  void drain() {
    const auto deadline = metrics::system_clock()->monotonic_now() + kDrainBound;
    auto quiet_since = metrics::system_clock()->monotonic_now();
    while (metrics::system_clock()->monotonic_now() < deadline) {
      const int received = receive(MSG_DONTWAIT);
      if (received > 0) {
        deliver_batch(received);
        quiet_since = metrics::system_clock()->monotonic_now();
        continue;
      }
      if (metrics::system_clock()->monotonic_now() - quiet_since >= kQuietPeriod) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Takes up to a batch: with MSG_WAITFORONE after waiting (up to the receive time-out) for
  // the first datagram, with MSG_DONTWAIT only what is queued. The number taken, or -1 after
  // a failed read (time-outs and an empty queue included).
  int receive(int flags) {
    for (auto& message : messages_) message.msg_hdr.msg_controllen = sizeof(ControlBuffer);
    const int n = recvmmsg(socket_.fd(), messages_.data(), static_cast<unsigned>(messages_.size()), flags, nullptr);
    if (n >= 0) return n;
    const int error = errno;
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
      static metrics::RateLimitedLog unreadable;
      METRICS_LOG_LIMITED(unreadable, spdlog::level::warn, "Unable to read data from the UDP socket: {}",
                          metrics::system_error_text(error));
      std::this_thread::yield();
    }
    return -1;
  }

  UdpSocket socket_;
  std::size_t max_datagram_;
  std::unique_ptr<std::byte[]> buffers_;
  std::vector<iovec> iovecs_;
  std::vector<ControlBuffer> controls_;
  std::vector<mmsghdr> messages_;
  TerminationFlag terminate_;
  std::unique_ptr<DatagramHandler> handler_;
  std::shared_ptr<Aggregator> aggregator_;
  std::size_t gather_bytes_;  // queued bytes that end a gathering: a share of a small buffer
  std::chrono::microseconds pause_;  // one pause of a gathering, for this socket's buffer
  KernelDrops drops_;
};

}  // namespace

ReceiverNames::ReceiverNames(std::shared_ptr<Aggregator> aggregator) : aggregator_(std::move(aggregator)) {}

void ReceiverNames::sweep_if_due() {
  const std::uint64_t epoch = aggregator_->eviction_epoch();
  if (names_.size() < sweep_at_ && epoch == swept_epoch_) return;
  swept_epoch_ = epoch;
  const std::size_t removed = names_.sweep();
  sweep_at_ = names_.size() + std::max(names_.size() / 2, kSweepSlack);
#ifdef __GLIBC__
  if (removed >= kTrimAfter) (void)malloc_trim(0);  // hand the freed pages back to the system
#endif
}

metrics::Result<std::vector<UdpSocket>, int> bind_receive_sockets(std::string_view address, std::size_t count) {
  // The first bind is exclusive: a port another process holds, even in a group of its own,
  // is refused rather than shared.
  auto first = UdpSocket::bind(address);
  if (!first) return metrics::Err(first.error());
  if (count > 1) {
    if (auto shared = first->share_port(); !shared) return metrics::Err(shared.error());
  }
  std::vector<UdpSocket> sockets;
  sockets.reserve(count);
  sockets.push_back(std::move(*first));
  while (sockets.size() < count) {
    auto sibling = sockets.front().bind_sibling();
    if (!sibling) return metrics::Err(sibling.error());
    sockets.push_back(std::move(*sibling));
  }
  return sockets;
}

metrics::Result<std::vector<metrics::JoinHandle>, SetReceiveTimeoutError> spawn_receive_group(
    std::vector<UdpSocket> sockets, const ReceiveGroupOptions& options, TerminationFlag terminate,
    const DatagramHandlerFactory& make_handler) {
  const timeval timeout{udp_input::kReceiveTimeoutSeconds, 0};
  std::size_t granted = SIZE_MAX;
  for (const auto& socket : sockets) {
    if (setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
      return metrics::Err(SetReceiveTimeoutError{errno});  // the sockets close on return
    }
    const int on = 1;
    if (setsockopt(socket.fd(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on)) != 0) {
      SPDLOG_WARN("Unable to count the datagrams the kernel drops: {}", metrics::system_error_text(errno));
    }
    granted = std::min(granted, size_receive_buffer(socket.fd(), options.receive_buffer));
  }
  if (!sockets.empty()) {
    const std::string address = local_address_text(sockets.front().fd());
    if (granted < options.receive_buffer) {
      warn_small_receive_buffer(address, options.thread_name, granted, options.receive_buffer);
    } else {
      SPDLOG_DEBUG("UDP receive buffer of {}: {} bytes", address, granted);
    }
  }
  if (options.aggregator) options.aggregator->losses().enable(Loss::KernelDropped);
  std::vector<metrics::JoinHandle> threads;
  threads.reserve(sockets.size());
  for (auto& socket : sockets) {
    auto loop = std::make_shared<ReceiveLoop>(std::move(socket), options, terminate, make_handler());
    auto thread = metrics::spawn_thread(options.thread_name, [loop = std::move(loop)]() mutable {
      auto owned = std::move(loop);  // the socket closes when the loop ends
      owned->run();
    });
    if (!thread) metrics::fatal("Unable to spawn a UDP source processor: " + thread.error().chain());
    threads.push_back(std::move(*thread));
  }
  return threads;
}

}  // namespace velmard::aggregator
