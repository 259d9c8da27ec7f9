// The aggregator's UDP receiver: metrics per second decoded and dispatched from a loopback
// sender of 1432-byte datagrams (1,000 counter names), with the datagrams the kernel dropped
// counted as loss; and the decode-and-dispatch work alone, without sockets.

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
#include <metrics_server/aggregator/udp_input.h>

namespace {

using namespace std::chrono_literals;
using metrics::CollectedMetric;
using metrics::MetricKind;
using velmard::aggregator::Aggregator;
namespace datagram = metrics::datagram;

constexpr std::size_t kPayload = 1432;
constexpr std::size_t kNames = 1000;

struct Datagram {
  std::vector<std::byte> bytes;
  std::uint64_t frames = 0;
};

// Datagrams packed as the collector packs them: whole frames up to kPayload bytes, names in turn.
std::vector<Datagram> make_datagrams(std::size_t count) {
  std::vector<metrics::SharedName> names;
  for (std::size_t i = 0; i < kNames; ++i) names.push_back(metrics::make_shared_name("db.calls." + std::to_string(i)));
  std::vector<Datagram> out;
  std::size_t next = 0;
  for (std::size_t d = 0; d < count; ++d) {
    Datagram dg;
    dg.bytes.resize(kPayload);
    std::size_t used = 0;
    for (;;) {
      const CollectedMetric m{names[next % kNames], MetricKind::counter(1)};
      if (used + datagram::frame_size(m) > kPayload) break;
      used += datagram::encode_frame(m, std::span(dg.bytes).subspan(used));
      ++dg.frames;
      ++next;
    }
    dg.bytes.resize(used);
    out.push_back(std::move(dg));
  }
  return out;
}

void BM_DecodeAndDispatch(benchmark::State& state) {
  const auto datagrams = make_datagrams(1000);
  const auto aggregator = Aggregator::with_gauge_lifetime({}, 300s);
  metrics::MetricNamesHolder names;
  std::uint64_t metrics_done = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& dg = datagrams[i];
    const auto failure = datagram::decode_datagram(dg.bytes, names, [&](CollectedMetric&& m) { aggregator->dispatch(m); });
    benchmark::DoNotOptimize(failure);
    metrics_done += dg.frames;
    if (++i == datagrams.size()) i = 0;
  }
  state.counters["metrics_per_second"] = benchmark::Counter(static_cast<double>(metrics_done), benchmark::Counter::kIsRate);
  state.counters["frames_per_datagram"] = static_cast<double>(datagrams[0].frames);
}

// Sends `per_burst` datagrams per iteration, paced to `state.range(0)` datagrams per second (0:
// as fast as the sender can), then waits until the receiver has dispatched everything that
// arrived. Time is measured from the first send to the last dispatch.
void BM_LoopbackReceiver(benchmark::State& state) {
  const auto rate = static_cast<double>(state.range(0));
  constexpr std::size_t kPerBurst = 50'000;
  const auto datagrams = make_datagrams(1000);
  const auto aggregator = Aggregator::with_gauge_lifetime({}, 300s);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto socket = velmard::udp_input::UdpSocket::bind("127.0.0.1:0");
  if (!socket) {
    state.SkipWithError("cannot bind a loopback UDP socket");
    return;
  }
  const std::uint16_t port = socket->local_port();
  auto thread = velmard::udp_input::spawn_udp_receiver(std::move(*socket), flag, aggregator);
  if (!thread) {
    state.SkipWithError("cannot start the receiver");
    return;
  }
  const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(sender, reinterpret_cast<const sockaddr*>(&to), sizeof(to));

  std::uint64_t sent_metrics = 0, received_metrics = 0, sent_datagrams = 0;
  for (auto _ : state) {
    const std::uint64_t before = aggregator->metrics_received();
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t burst_metrics = 0;
    for (std::size_t i = 0; i < kPerBurst; ++i) {
      const auto& dg = datagrams[i % datagrams.size()];
      if (rate > 0) {
        const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(i) / rate));
        while (std::chrono::steady_clock::now() < due) {
        }
      }
      if (::send(sender, dg.bytes.data(), dg.bytes.size(), 0) == static_cast<ssize_t>(dg.bytes.size())) {
        burst_metrics += dg.frames;
        ++sent_datagrams;
      }
    }
    // Done when everything arrived, or when nothing more arrived for 200 ms (the rest was lost).
    std::uint64_t seen = aggregator->metrics_received();
    auto last_progress = std::chrono::steady_clock::now();
    auto finished = last_progress;
    while (seen - before < burst_metrics && std::chrono::steady_clock::now() - last_progress < 200ms) {
      std::this_thread::sleep_for(100us);
      const std::uint64_t now_seen = aggregator->metrics_received();
      if (now_seen != seen) {
        seen = now_seen;
        last_progress = finished = std::chrono::steady_clock::now();
      }
    }
    if (seen - before >= burst_metrics) finished = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(finished - start).count());
    sent_metrics += burst_metrics;
    received_metrics += seen - before;
  }
  flag->store(true);
  ::send(sender, "", 0, 0);  // wakes the receiver so it sees the flag
  thread->join();
  ::close(sender);

  state.counters["metrics_per_second"] =
      benchmark::Counter(static_cast<double>(received_metrics), benchmark::Counter::kIsRate);
  state.counters["sent_datagrams"] = static_cast<double>(sent_datagrams);
  state.counters["lost_metrics"] = static_cast<double>(sent_metrics - received_metrics);
  state.counters["loss_percent"] =
      sent_metrics ? 100.0 * static_cast<double>(sent_metrics - received_metrics) / static_cast<double>(sent_metrics) : 0;
}

BENCHMARK(BM_DecodeAndDispatch);
// Unpaced, then paced at 100k and 250k datagrams per second (about 3.7 M and 9.3 M metrics/s).
BENCHMARK(BM_LoopbackReceiver)->Arg(0)->Arg(100'000)->Arg(250'000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
