#include "udp_input.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include <metrics/datagram.h>
#include <metrics/host_port.h>
#include <metrics/log.h>
#include <metrics/rate_limited_log.h>
#include <metrics/tagged_name.h>

#include <metrics_server/aggregator/aggregator.h>
#include <metrics_server/aggregator/pending_metrics.h>
#include <metrics_server/aggregator/udp_receive_group.h>

namespace velmard::udp_input {
namespace {

// What a receive thread learnt of a name's text at its first sight (the holder's mark).
enum NameForm : std::uint8_t {
  kUnseen = 0,
  kCanonical,  // no tags, or tags in the canonical form within the bounds
  kRewritten,  // tags in Graphite's form out of order or repeated: stored under the canonical name
  kRefused,    // tags that cannot be carried or beyond the bounds: dropped and counted
};

// Decodes the frames of every datagram of one receive thread and dispatches their metrics.
class FrameHandler final : public aggregator::DatagramHandler {
 public:
  explicit FrameHandler(std::shared_ptr<aggregator::Aggregator> sink)
      : sink_(sink),
        names_(sink),
        feed_(aggregator::open_feed(sink->feeds())),
        pending_(sink),
        tagged_names_(sink->bounds().tags) {}

  // Hot path: every frame of one datagram, in order, to the aggregator; counters summed per
  // name and timer values held back until the next flush (gauges go at once, in order).
  void on_datagram(std::span<const std::byte> datagram) override {
    // One hash of each name: the holder's lookup, which remembers the tables' hash as well,
    // and checks the UTF-8 of a name only at first sight, as the form of its tags. The
    // datagram's metrics are counted once, after its last frame.
    std::uint64_t taken = 0;
    const auto refused = metrics::datagram::decode_interned_frames(
        datagram, names_.holder(),
        [this, &taken](const metrics::MetricNamesHolder::Tagged& name, const metrics::MetricKind& kind) {
          if (name.mark == kCanonical) [[likely]] {
            take(name, kind);
            ++taken;
          } else {
            taken += take_unusual(name, kind);
          }
        });
    pending_.count_received(taken);
    if (refused) [[unlikely]] report(refused);
    names_.sweep_if_due();
  }

  void on_batch_end() override { pending_.flush_if_due(); }
  void on_quiet() override { pending_.flush(); }
  void on_idle() override { names_.sweep_if_due(); }

 private:
  // The datagram's other records were delivered; the refused ones are counted and logged.
  void report(const metrics::datagram::Refusals& refused) {
    sink_->losses().add(aggregator::Loss::InvalidKindRecords, refused.invalid_tags);
    sink_->losses().add(aggregator::Loss::UndecodableRecords, refused.undecodable);
    static metrics::RateLimitedLog undecodable;
    METRICS_LOG_LIMITED(undecodable, spdlog::level::err,
                        "Failed to deserialize incoming metric: {} ({} record(s) of the datagram refused, the others "
                        "taken)",
                        refused.first->message(), refused.invalid_tags + refused.undecodable);
  }

  // Counters and timers held back (pending_metrics.h), the other kinds recorded at once.
  void take(const metrics::MetricNamesHolder::Tagged& name, const metrics::MetricKind& kind) {
    if (kind.tag == metrics::MetricKind::Counter) {
      pending_.add_counter(name, kind.payload);
    } else if (kind.tag == metrics::MetricKind::Timing) {
      pending_.add_timer(name, kind.payload);
    } else {
      sink_->record(name.name, kind);
    }
  }

  // A name seen for the first time, or one whose tags needed work: 1 when it was taken.
  std::uint64_t take_unusual(const metrics::MetricNamesHolder::Tagged& name, const metrics::MetricKind& kind) {
    const std::string_view text = *name.name.name;
    if (name.mark == kUnseen) name.mark = classify(text);
    if (name.mark == kCanonical) {
      take(name, kind);
      return 1;
    }
    if (name.mark == kRefused) {
      sink_->count_dropped_tags();
      return 0;
    }
    // Rewritten names are rare (a sender of its own, not velmard's collector): the canonical
    // name is built again at every record and looked up as a name of its own, under which
    // its values are kept. `name` is not used past this lookup, which may move it.
    const auto canonical = tagged_names_.canonicalize(text);
    if (!canonical) return 0;  // classified as rewritable: cannot happen
    const auto target = names_.holder().intern_tagged_if_utf8(*canonical);
    if (!target) return 0;  // made of a valid UTF-8 name's parts: cannot happen
    target->mark = kCanonical;
    take(*target, kind);
    return 1;
  }

  NameForm classify(std::string_view text) {
    if (text.find(';') == std::string_view::npos) return kCanonical;
    if (metrics::is_canonical_tagged_name(text, tagged_names_.limits())) return kCanonical;
    return tagged_names_.canonicalize(text) ? kRewritten : kRefused;
  }

  std::shared_ptr<aggregator::Aggregator> sink_;
  aggregator::ReceiverNames names_;
  aggregator::Feeds::Feed feed_;  // until the thread has flushed its last datagrams
  aggregator::PendingMetrics pending_;  // goes first, flushing before the feed closes
  metrics::TaggedNameBuilder tagged_names_;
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

std::unique_ptr<aggregator::DatagramHandler> make_frame_handler(std::shared_ptr<aggregator::Aggregator> sink) {
  return std::make_unique<FrameHandler>(std::move(sink));
}

metrics::Result<UdpSocket, int> UdpSocket::bind(std::string_view address) {
  const auto parsed = metrics::parse_ip_socket_address(address);
  if (!parsed) return metrics::Err(EINVAL);
  return bind_to(parsed->storage, parsed->length, false);
}

metrics::Result<void, int> UdpSocket::share_port() const {
  const int on = 1;
  if (setsockopt(fd(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) return metrics::Err(errno);
  return {};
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
    std::vector<UdpSocket> sockets, TerminationFlag terminate, std::shared_ptr<aggregator::Aggregator> sink,
    std::size_t receive_buffer) {
  sink->losses().enable(aggregator::Loss::InvalidKindRecords);
  sink->losses().enable(aggregator::Loss::UndecodableRecords);
  const aggregator::ReceiveGroupOptions options{"udp source", metrics::datagram::kMaxDatagramSize, 16, receive_buffer,
                                                sink};
  return aggregator::spawn_receive_group(std::move(sockets), options, std::move(terminate),
                                         [&sink] { return make_frame_handler(sink); });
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
                                                          std::shared_ptr<aggregator::Aggregator> sink,
                                                          std::size_t receive_buffer) {
  auto threads = spawn_udp_receivers(std::move(sockets), std::move(terminate), std::move(sink), receive_buffer);
  if (!threads) return metrics::Err(std::move(threads).error());
  // Nobody waits for the receivers: dropping the handles detaches them.
  { std::vector<metrics::JoinHandle> detached = std::move(*threads); }
  return {};
}

}  // namespace velmard::udp_input
