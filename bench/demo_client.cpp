// velmard-demo-client: a small stand-in for a database process for demonstrations. Every
// second it writes a few sample counters, gauges and timings (requests, connections, query
// times) until it is interrupted.

#include <algorithm>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include <ipc_spsc/client.h>

namespace {

std::atomic<bool> stop{false};
void on_signal(int) { stop.store(true); }

}  // namespace

int main(int argc, char** argv) {
  std::string address = "@metrics-collector";
  CLI::App app{"Writes sample metrics into velmard every second"};
  app.add_option("-a,--address", address, "collector socket: @name (abstract) or a path");
  CLI11_PARSE(app, argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);

  auto client = ipc_spsc::client::Client::connect(ipc_spsc::domain_socket::Address::parse(address));
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().to_error().chain().c_str());
    return 1;
  }
  auto requests = client->register_metric("demo.requests");
  auto connections = client->register_metric("demo.connections");
  auto query_time = client->register_metric("demo.query_time");
  if (!requests || !connections || !query_time || !client->wait_registered()) {
    std::fprintf(stderr, "Unable to register the demo metrics\n");
    return 1;
  }
  std::mt19937_64 random(42);
  std::uint64_t open = 10;
  while (!stop.load()) {
    const std::uint64_t burst = 50 + random() % 100;
    for (std::uint64_t i = 0; i < burst; ++i) {
      client->counter(*requests, 1);
      // Query times around 2 ms with a long tail.
      client->timing(*query_time, metrics::Duration{500'000 + random() % 3'000'000 + (i % 20 == 0 ? 20'000'000 : 0)});
    }
    // Open connections wander between 1 and 60.
    const std::uint64_t step = random() % 5;  // 0..4: -2..+2
    open = std::clamp<std::uint64_t>(open + step < 2 ? 1 : open + step - 2, 1, 60);
    client->gauge(*connections, open);
    client->flush();
    for (int i = 0; i < 10 && !stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}
