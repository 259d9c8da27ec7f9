// velmard-test-client: a database process stand-in for tests and demos. It connects to the
// collector, registers names, writes records of every kind and flushes, or misbehaves on
// request (garbage after the handshake, a huge length header, a wrong version).
//
// It reports progress on standard output, one line each, so a test can follow it:
//   "queue <name> <length> <batch_size>", "registered <n>", "written <n>", "ready",
//   "disconnected" (the collector closed the connection after a misbehaviour).
// With --stream-ms it writes its records again every that many milliseconds, across
// collector restarts, until SIGTERM or SIGINT; it may start before the collector (it then
// reports "waiting <why>" instead of "queue ..." and connects once the collector is up). At
// the end it flushes and reports
// "attempted <n> dropped <d> reconnections <r>" (records it tried to write, records the
// client library dropped while no collector was there or the queue was full, connections
// made again). With --misbehave truncate it writes its records, then shrinks its own queue
// object to nothing (as a hostile or broken client could), says "truncated" and waits to be
// killed without touching the queue again.
// A connection the collector refuses is reported as "refused <reason>".
// Exit status: 0 done, 2 the collector refused the version, 3 it refused the connection,
// 1 any other failure.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include <ipc_spsc/client.h>
#include <ipc_spsc/nb_io.h>
#include <metrics/clock.h>

namespace {

struct Settings {
  std::string address;
  std::uint64_t version = ipc_spsc::protocol::kVersion;
  std::string prefix = "test.metric";
  std::uint64_t names = 1;
  std::uint64_t counters = 0, gauges = 0, gauge_adds = 0, gauge_subs = 0, timings = 0;
  std::uint64_t value = 1;
  std::string misbehave;  // "", "garbage", "huge-header"
  bool stop_before_exit = false;
  std::uint32_t timeout_ms = 30000;
  std::uint32_t stream_ms = 0;
};

volatile sig_atomic_t stop_streaming = 0;

void on_stop(int) { stop_streaming = 1; }

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Writes one record, waiting (publishing first) while the queue is full.
bool write_patiently(ipc_spsc::client::Client& client, const metrics::Metric& record, std::uint32_t timeout_ms) {
  const auto deadline = metrics::system_clock()->monotonic_now() + std::chrono::milliseconds(timeout_ms);
  while (!client.write(record)) {
    client.flush();
    if (metrics::system_clock()->monotonic_now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Sends a frame the collector must refuse, then waits for it to hang up.
int misbehave(ipc_spsc::client::Client& client, const Settings& s) {
  std::vector<std::uint8_t> bytes;
  if (s.misbehave == "huge-header") {
    bytes = {0xFF, 0xFF, 0xFF, 0xF0};
  } else {
    // A Meta frame whose name is not UTF-8.
    bytes = {0, 0, 0, 18, 2, 0, 0, 0, 0, 0, 0, 0, 0xC3, 0x28, 1, 0, 0, 0, 0, 0, 0, 0};
  }
  if (!ipc_spsc::protocol::nb::write_all(client.socket_fd(), bytes, std::chrono::milliseconds(s.timeout_ms))) return 1;
  std::uint8_t byte = 0;
  auto read = ipc_spsc::protocol::nb::read_exact(client.socket_fd(), std::span(&byte, 1),
                                                 std::chrono::milliseconds(s.timeout_ms));
  if (read || read.error().kind != ipc_spsc::protocol::NonBlockingError::Kind::Reading) return 1;
  say("disconnected");
  return 0;
}

// Shrinks the queue object to 0 bytes behind the collector's back. Any access to the queue
// would now fault in this process too, so it waits for its end without one (no destructor).
int truncate_queue(const std::string& name) {
  const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) {
    std::perror("truncate");
    return 1;
  }
  ::close(fd);
  say("truncated");
  for (;;) ::pause();  // until killed
}

int write_records(ipc_spsc::client::Client& client, const std::vector<metrics::MetricId>& ids, const Settings& s) {
  using metrics::MetricKind;
  const std::pair<std::uint64_t, MetricKind> kinds[] = {
      {s.counters, MetricKind::counter(s.value)},     {s.gauges, MetricKind::gauge(s.value)},
      {s.gauge_adds, MetricKind::gauge_add(s.value)}, {s.gauge_subs, MetricKind::gauge_sub(s.value)},
      {s.timings, MetricKind::timing(metrics::Duration{s.value})}};
  std::uint64_t written = 0;
  for (const auto id : ids) {
    for (const auto& [count, kind] : kinds) {
      for (std::uint64_t i = 0; i < count; ++i, ++written) {
        if (!write_patiently(client, {id, kind}, s.timeout_ms)) {
          std::fprintf(stderr, "The queue stayed full\n");
          return 1;
        }
      }
    }
  }
  client.flush();
  say("written " + std::to_string(written));
  return 0;
}

// One round of every kind for every name, written without waiting: what does not fit or has
// no collector is dropped and counted.
void write_round(ipc_spsc::client::Client& client, const std::vector<metrics::MetricId>& ids, const Settings& s,
                 std::uint64_t& attempted, std::uint64_t& full) {
  using metrics::MetricKind;
  const std::pair<std::uint64_t, MetricKind> kinds[] = {
      {s.counters, MetricKind::counter(s.value)},     {s.gauges, MetricKind::gauge(s.value)},
      {s.gauge_adds, MetricKind::gauge_add(s.value)}, {s.gauge_subs, MetricKind::gauge_sub(s.value)},
      {s.timings, MetricKind::timing(metrics::Duration{s.value})}};
  for (const auto id : ids) {
    for (const auto& [count, kind] : kinds) {
      for (std::uint64_t i = 0; i < count; ++i, ++attempted) {
        if (client.write({id, kind}).outcome == ipc_spsc::client::Recorded::Outcome::queue_full) ++full;
      }
    }
  }
}

int stream(ipc_spsc::client::Client& client, const std::vector<metrics::MetricId>& ids, const Settings& s) {
  ::signal(SIGTERM, on_stop);
  ::signal(SIGINT, on_stop);
  say("streaming");
  std::uint64_t attempted = 0, full = 0;
  auto next = metrics::system_clock()->monotonic_now();
  while (stop_streaming == 0) {
    write_round(client, ids, s, attempted, full);
    client.flush();
    next += std::chrono::milliseconds(s.stream_ms);
    std::this_thread::sleep_until(next);
  }
  client.flush();
  say("attempted " + std::to_string(attempted) + " dropped " +
      std::to_string(client.dropped_while_disconnected() + full) + " reconnections " +
      std::to_string(client.reconnections()));
  return 0;
}

void say_queue(const ipc_spsc::client::Client& client) {
  const auto& queue = client.queue();
  say("queue " + queue.name + " " + std::to_string(queue.length) + " " + std::to_string(queue.batch_size));
}

// Registers the names and, when connected, waits until the collector has read them.
bool register_names(ipc_spsc::client::Client& client, const Settings& s, std::vector<metrics::MetricId>& ids) {
  for (std::uint64_t i = 0; i < s.names; ++i) {
    auto id = client.register_metric(s.names == 1 ? s.prefix : s.prefix + "." + std::to_string(i));
    if (!id) {
      std::fprintf(stderr, "%s\n", id.error().to_error().chain().c_str());
      return false;
    }
    ids.push_back(*id);
  }
  if (client.connected()) {
    if (auto waited = client.wait_registered(); !waited) {
      std::fprintf(stderr, "%s\n", waited.error().to_error().chain().c_str());
      return false;
    }
  }
  say("registered " + std::to_string(ids.size()));
  return true;
}

int stream_from_start(ipc_spsc::client::Client client, const Settings& s) {
  if (client.connected()) {
    say_queue(client);
  } else {
    say("waiting " + client.last_reconnect_failure().substr(0, client.last_reconnect_failure().find('\n')));
  }
  std::vector<metrics::MetricId> ids;
  if (!register_names(client, s, ids)) return 1;
  return stream(client, ids, s);
}

int run(const Settings& s) {
  ipc_spsc::client::Options options;
  options.version = s.version;
  options.timeout = std::chrono::milliseconds(s.timeout_ms);
  const auto address = ipc_spsc::domain_socket::Address::parse(s.address);
  if (s.stream_ms > 0) return stream_from_start(ipc_spsc::client::Client::start(address, options), s);
  auto client = ipc_spsc::client::Client::connect(address, options);
  if (!client) {
    if (client.error().kind == ipc_spsc::client::Error::Kind::WrongVersion) {
      say("wrong version " + std::to_string(client.error().supported_version));
      return 2;
    }
    if (client.error().kind == ipc_spsc::client::Error::Kind::Refused) {
      say("refused " + client.error().to_error().chain());
      return 3;
    }
    std::fprintf(stderr, "%s\n", client.error().to_error().chain().c_str());
    return 1;
  }
  say_queue(*client);
  if (!s.misbehave.empty() && s.misbehave != "truncate") return misbehave(*client, s);
  std::vector<metrics::MetricId> ids;
  if (!register_names(*client, s, ids)) return 1;
  if (int rc = write_records(*client, ids, s); rc != 0) return rc;
  if (s.misbehave == "truncate") return truncate_queue(client->queue().name);
  if (s.stop_before_exit) {
    say("ready");
    for (;;) ::pause();  // until killed
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Settings s;
  CLI::App app{"Stand-in for a database process speaking the collector protocol"};
  app.add_option("-a,--address", s.address, "collector socket: @name (abstract) or a path")->required();
  app.add_option("--protocol-version", s.version, "version presented in Hello");
  app.add_option("--prefix", s.prefix, "metric name (or prefix of numbered names)");
  app.add_option("--names", s.names, "number of names to register");
  app.add_option("--counters", s.counters, "counter records per name");
  app.add_option("--gauges", s.gauges, "gauge records per name");
  app.add_option("--gauge-adds", s.gauge_adds, "gauge-add records per name");
  app.add_option("--gauge-subs", s.gauge_subs, "gauge-sub records per name");
  app.add_option("--timings", s.timings, "timing records per name (value in nanoseconds)");
  app.add_option("--value", s.value, "payload of every record");
  app.add_option("--misbehave", s.misbehave, "after the handshake send: garbage | huge-header; or, after writing, truncate (the queue object)")
      ->check(CLI::IsMember({"garbage", "huge-header", "truncate"}));
  app.add_flag("--stop-before-exit", s.stop_before_exit, "after writing, pause until killed");
  app.add_option("--timeout-ms", s.timeout_ms, "bound of every wait");
  app.add_option("--stream-ms", s.stream_ms, "write the records again every so many ms until SIGTERM");
  CLI11_PARSE(app, argc, argv);
  return run(s);
}
