#pragma once
// The receive threads of one UDP input of the aggregator: one thread per socket, each socket
// a member of one SO_REUSEPORT group bound to the input's address, so the kernel spreads
// the senders over the threads while the datagrams of one sender stay on one thread, in order
// (a gauge set twice by one client keeps its last value).
//
// Each thread owns its socket, a batch of datagram buffers filled by one recvmmsg call, and
// the DatagramHandler its factory made for it; the handler sees every datagram of that thread
// and nothing else, so it needs no locking of its own. A receive call that took less than a
// full batch is followed by a gathering (kMaxGather at most), so that at moderate rates one
// round of processing takes many datagrams instead of a few; before the thread waits for the
// next datagram, its handler hears that nothing is queued (on_quiet). The termination flag is
// noticed before each receive, after each batch, after each pause of a gathering and at each
// 2-second receive time-out; once it is set, each thread hands over what is still queued for
// its socket (until the senders have been quiet for 200 ms, at most 1.5 s) before it ends.
// Hot path: the loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <metrics/names_holder.h>
#include <metrics/result.h>
#include <metrics/thread.h>

#include <metrics_server/aggregator/udp_input.h>
#include <metrics_server/daemon/roles.h>

namespace velmard::aggregator {

// What one receive thread does with a datagram. Created for one thread and used only there.
class DatagramHandler {
 public:
  virtual ~DatagramHandler() = default;
  // One received datagram; the bytes are valid during the call only. Hot path.
  virtual void on_datagram(std::span<const std::byte> datagram) = 0;
  // After the datagrams of one receive call, while more may be queued.
  virtual void on_batch_end() {}
  // The socket has nothing queued (the thread is about to wait for more), or the thread is
  // ending: whatever the handler held back goes to its destination now.
  virtual void on_quiet() {}
  // A receive wait ended without a datagram (the receive time-out): a moment for upkeep.
  virtual void on_idle() {}
};
using DatagramHandlerFactory = std::function<std::unique_ptr<DatagramHandler>()>;

class Aggregator;

// A receive thread's names holder. Names the aggregator let go of are dropped from it too:
// after the aggregator removed entries, and whenever the holder grew by half since the last
// sweep (names of metrics the aggregator refused are held by nobody else). Amortised, a
// sweep costs a few steps per name interned. Owned by one receive thread.
class ReceiverNames {
 public:
  explicit ReceiverNames(std::shared_ptr<Aggregator> aggregator);

  // The holder, through which the thread interns its names (valid until the next intern or
  // sweep). Hot path.
  metrics::MetricNamesHolder& holder() noexcept { return names_; }
  // Between datagrams, and when a receive wait ended without one.
  void sweep_if_due();

 private:
  static constexpr std::size_t kSweepSlack = 65536;
  static constexpr std::size_t kTrimAfter = 4096;

  std::shared_ptr<Aggregator> aggregator_;
  metrics::MetricNamesHolder names_;
  std::size_t sweep_at_ = kSweepSlack;
  std::uint64_t swept_epoch_ = 0;
};

// After a receive call that found less than a full batch queued, the thread lets datagrams
// gather before its next call: it pauses, looking at the socket's queue after each pause,
// until kGatherBytes are queued (some 220 datagrams of 1432 bytes; an eighth of a smaller
// queue) or kMaxGather has passed. One pause lasts half the time the socket's queue takes to
// fill at the highest rate a thread takes (about 300,000 datagrams a second, each counting
// about 2.3 KiB in the queue), within [kMinGatherPause, kMaxGatherPause]: 10 ms with the
// default 8 MiB buffer, so a burst is seen long before the queue is full. At moderate rates
// one wake-up and one round of processing then take hundreds of datagrams instead of a few:
// both cost more than the datagrams at such rates (the thread's names and sums come back
// into the cache for each round, at a million metrics a second over four threads a round of
// 20 ms cost a quarter more CPU than one of 50 ms). Datagrams wait at most about kMaxGather,
// a twentieth of a one-second send interval.
inline constexpr std::chrono::microseconds kMinGatherPause{2000};
inline constexpr std::chrono::microseconds kMaxGatherPause{10000};
inline constexpr std::chrono::microseconds kMaxGather{50000};
inline constexpr std::size_t kGatherBytes = 512 * 1024;
inline constexpr double kHighestDatagramRate = 300'000;
inline constexpr double kQueuedDatagramBytes = 2304;

struct ReceiveGroupOptions {
  std::string thread_name;          // every thread of the group carries it
  std::size_t max_datagram = 65507;  // bytes kept of one datagram; longer ones are cut
  std::size_t batch = 16;            // datagrams taken by one recvmmsg call
  std::size_t receive_buffer = udp_input::kDefaultReceiveBuffer;  // bytes asked for per socket
  // Where the datagrams the kernel dropped are counted (Loss::KernelDropped), or none.
  std::shared_ptr<Aggregator> aggregator = nullptr;
};

// The kernel's count of datagrams dropped at one socket, followed as it grows. The count
// arrives with the received datagrams (SO_RXQ_OVFL: each one carries the count as of its
// arrival) and, when the socket is idle, from the socket itself (SO_MEMINFO), which also
// sees drops after the last datagram. Owned by one receive thread.
class KernelDrops {
 public:
  // The count seen now: returns by how much it grew since the last one (an older count,
  // carried by a datagram that waited in the queue, changes nothing).
  std::uint64_t advance(std::uint32_t total) noexcept {
    const auto grown = static_cast<std::int32_t>(total - last_);
    if (grown <= 0) return 0;
    last_ = total;
    return static_cast<std::uint64_t>(grown);
  }

 private:
  std::uint32_t last_ = 0;
};

// `count` UDP sockets bound to `address` (syntax of UdpSocket::bind). With more than one they
// form a SO_REUSEPORT group; port 0 lets the system choose the port for the first, and the
// others join it. The first binds exclusively, so a port in use elsewhere (another daemon's
// group included) is refused with EADDRINUSE. The error is the errno value of the first failure.
metrics::Result<std::vector<udp_input::UdpSocket>, int> bind_receive_sockets(std::string_view address,
                                                                              std::size_t count);

// Sets every socket's receive time-out, turns on the drop count and asks for the receive
// buffer of `options` (closing them all if a time-out is refused); when the system grants
// less, warns once with both sizes and the sysctl that raises the limit. Then starts one thread per socket, each with a handler of its
// own from `make_handler` (called on the starting thread). If a thread cannot be created the
// process stops with "Unable to spawn a UDP source processor".
metrics::Result<std::vector<metrics::JoinHandle>, udp_input::SetReceiveTimeoutError> spawn_receive_group(
    std::vector<udp_input::UdpSocket> sockets, const ReceiveGroupOptions& options, TerminationFlag terminate,
    const DatagramHandlerFactory& make_handler);

}  // namespace velmard::aggregator
