// velmard-loadgen: N client processes that write records into the collector through the
// client library, for a given time or number of records each, at full speed or at a set
// rate. Every record is a counter (add 1), a gauge or a timing spread over --names names,
// so the aggregated counter sums equal the records sent.
//
// At the end it prints one JSON line with what the producers did:
//   {"clients":4,"sent":40000000,"dropped":0,"seconds":1.93,"records_per_second":20.7e6}
// "dropped" counts records refused by a full queue (never retried: a database process would
// not wait either). With --idle-before the clients connect, register and stay silent that
// long before they write: a burst after an idle spell.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include <ipc_spsc/client.h>

namespace {

struct Settings {
  std::string address = "@metrics-collector";
  unsigned clients = 1;
  unsigned names = 16;
  std::string prefix = "lg";
  std::string kind = "counter";  // counter | gauge | timing | mix
  std::uint64_t count = 0;       // records per client; 0: run for --seconds
  double seconds = 5;
  double rate = 0;  // records per second per client; 0: full speed
  bool idle = false;  // connect and register, then write nothing for --seconds
  double idle_before = 0;  // seconds connected and silent before the writing starts
};

struct Tally {
  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
};

using Clock = std::chrono::steady_clock;

// One record of the configured kind for name index i; counters add 1.
bool write_one(ipc_spsc::client::Client& client, const std::vector<metrics::MetricId>& ids, const std::string& kind,
               std::uint64_t n) {
  const auto id = ids[n % ids.size()];
  const char k = kind == "mix" ? "cgt"[n % 3] : kind[0];
  switch (k) {
    case 'g':
      return client.gauge(id, n & 1023);
    case 't':
      return client.timing(id, metrics::Duration{1000 + (n & 65535)});
    default:
      return client.counter(id, 1);
  }
}

// How many records should have been written by now (everything at full speed).
std::uint64_t due(const Settings& s, Clock::time_point start, std::uint64_t limit) {
  if (s.rate <= 0) return limit;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const auto target = static_cast<std::uint64_t>(elapsed * s.rate) + 1;
  return target < limit ? target : limit;
}

int run_client(const Settings& s, unsigned index, int report_fd) {
  auto client = ipc_spsc::client::Client::connect(ipc_spsc::domain_socket::Address::parse(s.address));
  if (!client) {
    std::fprintf(stderr, "client %u: %s\n", index, client.error().to_error().chain().c_str());
    return 1;
  }
  std::vector<metrics::MetricId> ids;
  for (unsigned i = 0; i < s.names; ++i) {
    // Short names: ids of names of 17 bytes or more ignore the last byte.
    auto id = client->register_metric(s.prefix + "." + s.kind.substr(0, 1) + "." + std::to_string(i));
    if (!id) return 1;
    ids.push_back(*id);
  }
  if (!client->wait_registered()) return 1;
  Tally tally;
  if (s.idle) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
    return ::write(report_fd, &tally, sizeof tally) == sizeof tally ? 0 : 1;
  }
  // A burst after a quiet spell: the collector has long reached its idle pause by now.
  if (s.idle_before > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s.idle_before));
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
  const std::uint64_t limit = s.count > 0 ? s.count : UINT64_MAX;
  std::uint64_t n = 0;
  while (n < limit) {
    const std::uint64_t target = due(s, start, limit);
    // Write in slices so the clock is read once per slice, not per record.
    const std::uint64_t slice_end = std::min(target, n + 4096);
    for (; n < slice_end; ++n) {
      if (write_one(*client, ids, s.kind, n)) {
        ++tally.sent;
      } else {
        ++tally.dropped;
      }
    }
    if (s.count == 0 && Clock::now() >= end) break;
    if (n >= target && s.rate > 0) {
      client->flush();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  client->flush();
  if (::write(report_fd, &tally, sizeof tally) != sizeof tally) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Settings s;
  CLI::App app{"Load generator: client processes writing records into velmard"};
  app.add_option("-a,--address", s.address, "collector socket: @name (abstract) or a path");
  app.add_option("-n,--clients", s.clients, "client processes")->check(CLI::PositiveNumber);
  app.add_option("--names", s.names, "metric names per client")->check(CLI::PositiveNumber);
  app.add_option("--prefix", s.prefix, "first part of every name");
  app.add_option("--kind", s.kind, "record kind")->check(CLI::IsMember({"counter", "gauge", "timing", "mix"}));
  app.add_option("--count", s.count, "records per client (0: run for --seconds)");
  app.add_option("--seconds", s.seconds, "how long each client writes when --count is 0");
  app.add_option("--rate", s.rate, "records per second per client (0: full speed)");
  app.add_flag("--idle", s.idle, "stay connected for --seconds without writing (idle clients)");
  app.add_option("--idle-before", s.idle_before, "seconds connected without writing before the records start");
  CLI11_PARSE(app, argc, argv);

  int fds[2];
  if (::pipe(fds) != 0) return 1;
  const auto start = Clock::now();
  std::vector<pid_t> children;
  for (unsigned i = 0; i < s.clients; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      ::_exit(run_client(s, i, fds[1]));
    }
    if (pid > 0) children.push_back(pid);
  }
  ::close(fds[1]);
  Tally total;
  Tally one;
  while (::read(fds[0], &one, sizeof one) == sizeof one) {
    total.sent += one.sent;
    total.dropped += one.dropped;
  }
  int failed = 0;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("{\"clients\":%u,\"sent\":%llu,\"dropped\":%llu,\"seconds\":%.3f,\"records_per_second\":%.0f,"
              "\"failed_clients\":%d}\n",
              s.clients, static_cast<unsigned long long>(total.sent), static_cast<unsigned long long>(total.dropped),
              seconds, static_cast<double>(total.sent) / seconds, failed);
  return failed == 0 ? 0 : 1;
}
