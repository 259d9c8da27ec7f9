// One receive thread of the aggregator's UDP input against a bare recvmmsg loop, in the same
// run, over the same datagrams: 1432-byte datagrams of counter frames (1,000 names, as the
// collector packs them) or of statsd lines, queued in a socket's receive buffer first and
// then drained. The bare loop only receives (batches of 16, like the receiver); the receiver
// also decodes or parses every record and dispatches it to an Aggregator. Reported:
// datagrams per second of each and the receiver's rate as a fraction of the bare loop's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <metrics/datagram.h>

#include <metrics_server/aggregator/aggregator.h>
#include <metrics_server/aggregator/statsd_input.h>
#include <metrics_server/aggregator/udp_input.h>
#include <metrics_server/aggregator/udp_receive_group.h>

namespace {

using namespace std::chrono_literals;
using velmard::aggregator::Aggregator;
using velmard::udp_input::UdpSocket;
namespace datagram = metrics::datagram;

constexpr std::size_t kPayload = 1432;
constexpr std::size_t kNames = 1000;
// Queued before each drain (about 23 MB of socket buffers, within the 64 MiB bound_socket
// forces): enough that a receive thread's start and its first sight of every name, which a
// running daemon pays once, take a small part of the drain.
constexpr std::size_t kQueued = 10000;
constexpr std::size_t kBatch = 16;

struct Load {
  std::vector<std::string> datagrams;
  std::uint64_t records = 0;  // in all datagrams
};

Load binary_load() {
  Load load;
  std::vector<metrics::SharedName> names;
  for (std::size_t i = 0; i < kNames; ++i) names.push_back(metrics::make_shared_name("db.calls." + std::to_string(i)));
  std::size_t next = 0;
  for (std::size_t d = 0; d < kQueued; ++d) {
    std::string bytes(kPayload, '\0');
    std::size_t used = 0;
    for (;;) {
      const metrics::CollectedMetric m{names[next % kNames], metrics::MetricKind::counter(1)};
      if (used + datagram::frame_size(m) > kPayload) break;
      used += datagram::encode_frame(m, std::as_writable_bytes(std::span(bytes)).subspan(used));
      ++load.records;
      ++next;
    }
    bytes.resize(used);
    load.datagrams.push_back(std::move(bytes));
  }
  return load;
}

Load statsd_load() {
  Load load;
  std::size_t next = 0;
  for (std::size_t d = 0; d < kQueued; ++d) {
    std::string text;
    for (;;) {
      const std::string line = "db.calls." + std::to_string(next % kNames) + ":1|c\n";
      if (text.size() + line.size() > kPayload) break;
      text += line;
      ++load.records;
      ++next;
    }
    load.datagrams.push_back(std::move(text));
  }
  return load;
}

// Queues every datagram of the load in `socket`'s receive buffer.
void queue(const Load& load, const UdpSocket& socket) {
  const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(socket.local_port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(sender, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  for (const auto& d : load.datagrams) (void)::send(sender, d.data(), d.size(), 0);
  ::close(sender);
}

UdpSocket bound_socket() {
  auto socket = UdpSocket::bind("127.0.0.1:0");
  if (!socket) std::abort();
  const int size = 64 * 1024 * 1024;
  (void)setsockopt(socket->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
  return std::move(*socket);
}

// Seconds the bare loop takes to take `count` queued datagrams; 0 when some never came.
double bare_drain(const Load& load) {
  UdpSocket socket = bound_socket();
  queue(load, socket);
  std::vector<std::byte> buffers(kBatch * datagram::kMaxDatagramSize);
  std::vector<iovec> iovecs(kBatch);
  std::vector<mmsghdr> messages(kBatch);
  for (std::size_t i = 0; i < kBatch; ++i) {
    iovecs[i] = iovec{buffers.data() + i * datagram::kMaxDatagramSize, datagram::kMaxDatagramSize};
    messages[i].msg_hdr.msg_iov = &iovecs[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t received = 0;
  std::uint64_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  while (received < load.datagrams.size()) {
    const int n = recvmmsg(socket.fd(), messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return 0;
    received += static_cast<std::size_t>(n);
    for (int i = 0; i < n; ++i) bytes += messages[static_cast<std::size_t>(i)].msg_len;
  }
  benchmark::DoNotOptimize(bytes);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds one receive thread takes to dispatch every record of the queued datagrams; 0 when
// some never came.
template <class Spawn>
double receiver_drain(const Load& load, Spawn spawn) {
  // One aggregator for the whole run: its names are known after the first drain, as in a
  // daemon that runs for a while.
  static const auto aggregator = Aggregator::with_gauge_lifetime({}, 300s);
  const std::uint64_t before = aggregator->metrics_received();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  UdpSocket socket = bound_socket();
  const std::uint16_t port = socket.local_port();
  queue(load, socket);
  std::vector<UdpSocket> sockets;
  sockets.push_back(std::move(socket));
  const auto start = std::chrono::steady_clock::now();
  auto threads = spawn(std::move(sockets), flag, aggregator);
  auto last_progress = start;
  std::uint64_t seen = 0;
  while (seen < load.records && std::chrono::steady_clock::now() - last_progress < 500ms) {
    // Looks every 20 us rather than spinning: a spinning observer takes a core from a loaded
    // machine and pulls the received count's cache line away from the receiver at every look.
    std::this_thread::sleep_for(20us);
    const std::uint64_t now_seen = aggregator->metrics_received() - before;
    if (now_seen != seen) {
      seen = now_seen;
      last_progress = std::chrono::steady_clock::now();
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  flag->store(true);
  const int waker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::sendto(waker, "", 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  ::close(waker);
  for (auto& thread : *threads) thread.join();
  return seen == load.records ? seconds : 0;
}

template <class Spawn>
void run(benchmark::State& state, const Load& load, Spawn spawn) {
  double bare_seconds = 0, receiver_seconds = 0;
  for (auto _ : state) {
    const double bare = bare_drain(load);
    const double receiver = receiver_drain(load, spawn);
    if (bare == 0 || receiver == 0) {
      state.SkipWithError("datagrams were lost before the drain");
      return;
    }
    bare_seconds += bare;
    receiver_seconds += receiver;
    state.SetIterationTime(receiver);
  }
  const double datagrams = static_cast<double>(load.datagrams.size() * state.iterations());
  state.counters["bare_datagrams_per_s"] = datagrams / bare_seconds;
  state.counters["receiver_datagrams_per_s"] = datagrams / receiver_seconds;
  state.counters["receiver_to_bare"] = bare_seconds / receiver_seconds;
  // The same as time per datagram, for bench/run.sh's table (the receiver may take at most
  // twice the bare loop's time, i.e. keep at least half its rate).
  state.counters["bare_per_datagram_ns"] = bare_seconds * 1e9 / datagrams;
  state.counters["receiver_per_datagram_ns"] = receiver_seconds * 1e9 / datagrams;
  state.counters["records_per_datagram"] = static_cast<double>(load.records) / static_cast<double>(load.datagrams.size());
}

void BM_BinaryReceiverAgainstBareRecvmmsg(benchmark::State& state) {
  static const Load load = binary_load();
  run(state, load, [](std::vector<UdpSocket> sockets, auto flag, auto aggregator) {
    return velmard::udp_input::spawn_udp_receivers(std::move(sockets), flag, aggregator);
  });
}

void BM_StatsdReceiverAgainstBareRecvmmsg(benchmark::State& state) {
  static const Load load = statsd_load();
  run(state, load, [](std::vector<UdpSocket> sockets, auto flag, auto aggregator) {
    return velmard::aggregator::spawn_statsd_receivers(std::move(sockets), flag, aggregator);
  });
}

BENCHMARK(BM_BinaryReceiverAgainstBareRecvmmsg)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatsdReceiverAgainstBareRecvmmsg)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
