// velmard-udp-blast: offers a metrics load over UDP to one aggregator, in the statsd text
// protocol or in velmard's own datagram frames, at a set rate or at full speed, for the
// side-by-side comparison with other statsd servers (bench/compare.py).
//
// Every counter adds 1 and every timer counts once, so the counter sums and timer counts an
// aggregator delivers equal the metrics sent. The datagrams are built once before the run and
// sent in sendmmsg batches; each sender thread paces itself on the monotonic clock.
//
// At the end it prints one JSON line:
//   {"sent":50000000,"counters":25000000,"timers":25000000,"datagrams":561798,"seconds":5.00}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

namespace {

struct Settings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8125;
  std::string format = "statsd";  // statsd | velmard
  unsigned names = 1000;
  std::string prefix = "blast";
  double timer_share = 0;  // the share of metrics that are timers, 0..1
  std::size_t payload = 1432;
  double rate = 0;  // metrics per second over all threads; 0: full speed
  double seconds = 5;
  unsigned threads = 2;
};

// One prepared datagram and what it holds.
struct Datagram {
  std::string bytes;
  std::uint64_t counters = 0;
  std::uint64_t timers = 0;
};

std::string metric_name(const Settings& s, bool timer, unsigned index) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s.%s%04u", s.prefix.c_str(), timer ? "t" : "c", index);
  return buffer;
}

void append_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The statsd line or velmard frame of one metric.
std::string encode(const Settings& s, bool timer, unsigned index, std::uint64_t n) {
  const std::string name = metric_name(s, timer, index);
  const std::uint64_t millis = 1 + n % 997;
  if (s.format == "statsd") {
    return timer ? name + ":" + std::to_string(millis) + "|ms\n" : name + ":1|c\n";
  }
  std::string record;
  append_le(record, name.size(), 8);
  record += name;
  append_le(record, timer ? 4 : 0, 4);  // Timing or Counter
  append_le(record, timer ? millis * 1'000'000 : 1, 8);
  std::string frame;
  const auto length = static_cast<std::uint32_t>(record.size());
  frame.push_back(static_cast<char>(length >> 24));
  frame.push_back(static_cast<char>(length >> 16));
  frame.push_back(static_cast<char>(length >> 8));
  frame.push_back(static_cast<char>(length));
  return frame + record;
}

// Datagrams that walk all names in turn, filled up to the payload size.
std::vector<Datagram> prepare(const Settings& s) {
  std::vector<Datagram> out;
  Datagram current;
  const std::uint64_t total = std::uint64_t{s.names} * 8;  // several rounds over the names
  for (std::uint64_t n = 0; n < total; ++n) {
    const bool timer = s.timer_share > 0 && static_cast<double>(n % 1000) < s.timer_share * 1000;
    std::string item = encode(s, timer, static_cast<unsigned>(n % s.names), n);
    if (current.bytes.size() + item.size() > s.payload && !current.bytes.empty()) {
      out.push_back(std::move(current));
      current = {};
    }
    current.bytes += item;
    (timer ? current.timers : current.counters) += 1;
  }
  if (!current.bytes.empty()) out.push_back(std::move(current));
  return out;
}

struct Tally {
  std::uint64_t counters = 0;
  std::uint64_t timers = 0;
  std::uint64_t datagrams = 0;
};

using Clock = std::chrono::steady_clock;

// One sender: its share of the rate, batches of up to 64 datagrams per sendmmsg.
Tally send_share(const Settings& s, const std::vector<Datagram>& grams, unsigned thread_index, Clock::time_point end) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(s.port);
  ::inet_pton(AF_INET, s.host.c_str(), &to.sin_addr);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  int sndbuf = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

  constexpr unsigned kBatch = 64;
  std::vector<mmsghdr> headers(kBatch);
  std::vector<iovec> iovs(kBatch);
  const double share = s.rate / s.threads;
  const double metrics_per_datagram =
      static_cast<double>(s.names * 8) / static_cast<double>(grams.size());
  Tally tally;
  std::size_t next = (grams.size() / s.threads) * thread_index;
  const auto start = Clock::now();
  while (Clock::now() < end) {
    if (share > 0) {
      const double due = std::chrono::duration<double>(Clock::now() - start).count() * share;
      if (static_cast<double>(tally.counters + tally.timers) >= due) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
    }
    unsigned batch = kBatch;
    if (share > 0) {
      const double due = std::chrono::duration<double>(Clock::now() - start).count() * share;
      const double behind = (due - static_cast<double>(tally.counters + tally.timers)) / metrics_per_datagram;
      batch = static_cast<unsigned>(std::clamp(behind, 1.0, static_cast<double>(kBatch)));
    }
    for (unsigned i = 0; i < batch; ++i) {
      const Datagram& g = grams[(next + i) % grams.size()];
      iovs[i] = {const_cast<char*>(g.bytes.data()), g.bytes.size()};
      headers[i] = {};
      headers[i].msg_hdr.msg_iov = &iovs[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(fd, headers.data(), batch, 0);
    if (sent <= 0) continue;  // a full socket buffer: try again
    for (int i = 0; i < sent; ++i) {
      const Datagram& g = grams[(next + static_cast<unsigned>(i)) % grams.size()];
      tally.counters += g.counters;
      tally.timers += g.timers;
    }
    tally.datagrams += static_cast<std::uint64_t>(sent);
    next = (next + static_cast<unsigned>(sent)) % grams.size();
  }
  ::close(fd);
  return tally;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  CLI::App app{"Offers a metrics load over UDP (statsd text or velmard frames)"};
  app.add_option("--host", s.host, "IPv4 address of the aggregator");
  app.add_option("--port", s.port, "UDP port of the aggregator")->required();
  app.add_option("--format", s.format, "statsd or velmard")->check(CLI::IsMember({"statsd", "velmard"}));
  app.add_option("--names", s.names, "distinct names per kind")->check(CLI::Range(1u, 9999u));
  app.add_option("--prefix", s.prefix, "first component of every name");
  app.add_option("--timer-share", s.timer_share, "share of timers among the metrics")->check(CLI::Range(0.0, 1.0));
  app.add_option("--payload", s.payload, "largest datagram in bytes")->check(CLI::Range(64, 65507));
  app.add_option("--rate", s.rate, "metrics per second over all threads; 0 for full speed");
  app.add_option("--seconds", s.seconds, "how long to send");
  app.add_option("--threads", s.threads, "sender threads")->check(CLI::Range(1u, 64u));
  CLI11_PARSE(app, argc, argv);

  const std::vector<Datagram> grams = prepare(s);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
  std::vector<Tally> tallies(s.threads);
  std::vector<std::thread> senders;
  const auto start = Clock::now();
  for (unsigned t = 0; t < s.threads; ++t) {
    senders.emplace_back([&, t] { tallies[t] = send_share(s, grams, t, end); });
  }
  for (auto& t : senders) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Tally total;
  for (const auto& t : tallies) {
    total.counters += t.counters;
    total.timers += t.timers;
    total.datagrams += t.datagrams;
  }
  std::printf("{\"sent\":%llu,\"counters\":%llu,\"timers\":%llu,\"datagrams\":%llu,\"seconds\":%.3f}\n",
              static_cast<unsigned long long>(total.counters + total.timers),
              static_cast<unsigned long long>(total.counters), static_cast<unsigned long long>(total.timers),
              static_cast<unsigned long long>(total.datagrams), elapsed);
  return 0;
}
