/*
 * Brings the aggregator role up in stages and reports the first stage that fails as an Error whose
 * kind names it. aggregator_task first runs the checks that need no running thread, then takes
 * over the carried interval, and leaves the inputs, backend senders and aggregation thread to
 * start_running. The Aggregator and the termination flag are shared with what is started here,
 * while the handover ends up either in the aggregation thread or, after a failed start, given
 * back.
 */
#include "aggregation_task.h"

#include <utility>

#include <fmt/format.h>

#include <metrics/log.h>

#include <metrics_server/aggregator/aggregator.h>
#include <metrics_server/aggregator/handover.h>
#include <metrics_server/aggregator/section_check.h>
#include <metrics_server/aggregator/statsd_input.h>
#include <metrics_server/aggregator/tick.h>
#include <metrics_server/aggregator/udp_input.h>
#include <metrics_server/aggregator/udp_receive_group.h>

namespace velmard::aggregator {
namespace {

// The system error travels as the cause, because message() prints only the address for this kind.
Error udp_bind_error(const std::string& address, int errnum) {
  return Error{Error::Kind::UdpBind, address, {}, metrics::system_error(errnum)};
}

// spawn_backend_sender's error already reads "Unable to spawn an aggregation thread".
Error backend_spawn_error(const metrics::Error& spawn) {
  // Only the inner cause is kept: message() supplies the outer sentence for BackendSpawn, so
  // wrapping the whole error would print it twice. Without a cause the optional stays empty.
  std::optional<metrics::Error> cause;
  if (spawn.cause() != nullptr) cause = *spawn.cause();
  return Error{Error::Kind::BackendSpawn, {}, {}, cause};
}

// Whole seconds since the epoch; a wall clock set before the epoch reads as 0.
std::uint64_t wall_seconds(metrics::Clock& clock) {
  const auto seconds = clock.wall_now().time_since_epoch().count();
  // The test comes before the cast, since -1 cast to unsigned would read as 18446744073709551615
  // seconds.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

// Gives the outer sentence alone; to_error attaches the cause. The final return is reached only by
// a value outside the enumerators.
std::string Error::message() const {
  switch (kind) {
    case Kind::UdpBind: return "Unable to bind UDP socket to " + address;
    case Kind::TooShortSendInterval: return "Send interval is shorter than one second: " + short_duration_text(interval);
    case Kind::UdpCollectorInit: return "Unable to initialize a UDP collector";
    case Kind::NoBackends: return "No backends were specified in config for the aggregation";
    case Kind::BackendSpawn: return "Unable to spawn an aggregation thread";
    case Kind::AggregationSpawn: return "Unable to spawn a thread for aggregation";
    case Kind::InvalidSetting: return "Invalid " + address;
    case Kind::AddressCollision: return "Two sockets would share one address: " + address;
    case Kind::EndpointBind: return "Unable to listen on " + address;
  }
  return "Aggregation error";
}

std::string short_duration_text(Nanos interval) {
  // Negative intervals are treated as zero and so print "0s".
  const auto ns = interval.count() < 0 ? 0 : interval.count();
  std::string text;
  const auto part = [&text](long long value, const char* unit) {
    if (value == 0) return;
    if (!text.empty()) text += ' ';
    text += fmt::format("{}{}", value, unit);
  };
  // Milliseconds are the largest unit and are not reduced, so 1'500'000'000 ns prints "1500ms".
  // The smaller parts take the remainder: 2'000'030 ns gives 2 ms, 0 us and 30 ns, printed as "2ms
  // 30ns".
  part(ns / 1'000'000, "ms");
  part(ns / 1'000 % 1'000, "us");
  part(ns % 1'000, "ns");
  return text.empty() ? "0s" : text;
}

namespace {

// Everything of the start after the carried interval was taken: the inputs, the backends and
// the aggregation thread.
metrics::Result<metrics::JoinHandle, Error> start_running(std::shared_ptr<Aggregator> aggregator, const Config& config,
                                                          TerminationFlag terminate, metrics::ClockPtr clock,
                                                          std::shared_ptr<Handover> handover) {
  // Both inputs are optional and run before any backend or tick exists; what they receive
  // meanwhile collects in the aggregator's tables.
  if (config.listen_address) {
    auto sockets = bind_receive_sockets(*config.listen_address, config.receive_threads);
    if (!sockets) return metrics::Err(udp_bind_error(*config.listen_address, sockets.error()));
    auto started = udp_input::process_udp(std::move(*sockets), terminate, aggregator, config.receive_buffer);
    if (!started) return metrics::Err(Error{Error::Kind::UdpCollectorInit, {}, {}, started.error().to_error()});
  }
  if (config.statsd_listen_address) {
    // Uses the same thread count and receive buffer settings as the other input. A bind error is
    // told apart by its address, but a set-up error only by its cause.
    auto sockets = bind_receive_sockets(*config.statsd_listen_address, config.receive_threads);
    if (!sockets) return metrics::Err(udp_bind_error(*config.statsd_listen_address, sockets.error()));
    auto started = process_statsd(std::move(*sockets), terminate, aggregator, config.receive_buffer);
    if (!started) return metrics::Err(Error{Error::Kind::UdpCollectorInit, {}, {}, started.error().to_error()});
  }
  auto senders = std::make_shared<std::vector<processing::SnapshotSender>>();
  // Labels are matched to backends by index: labels[i] belongs to config.backends[i].
  const auto labels = processing::backend_labels(config.backends);
  const processing::ChannelLimits limits{processing::kBackendChannelCapacity, config.backend_queue_bytes};
  for (std::size_t i = 0; i < config.backends.size(); ++i) {
    auto sender = processing::spawn_backend_sender(config.backends[i], labels[i], limits);
    // Returning here drops the senders collected so far along with the vector.
    if (!sender) return metrics::Err(backend_spawn_error(sender.error()));
    senders->push_back(std::move(*sender));
  }
  // run_aggregation gets the aggregator and the clock by dereferencing, so the captured pointers
  // must hold them for the whole run. Only the send interval is copied out of the configuration.
  auto thread = metrics::spawn_thread("Aggregation", [aggregator, senders, interval = config.send_interval, terminate,
                                                      clock, handover]() mutable {
    // Moves the contents out of the shared Handover. Once the thread has been created, the
    // starting thread must therefore leave the handover alone.
    run_aggregation(*aggregator, std::move(*senders), interval, terminate, *clock, {}, std::move(*handover));
  });
  if (!thread) return metrics::Err(Error{Error::Kind::AggregationSpawn, {}, {}, thread.error()});
  return std::move(*thread);
}

}  // namespace

metrics::Result<metrics::JoinHandle, Error> aggregator_task(std::shared_ptr<Aggregator> aggregator, Config config,
                                                            TerminationFlag terminate,
                                                            metrics::ClockPtr clock) {
  // Both checks precede the takeover, so a section refused here leaves the carried interval
  // untouched and there is nothing to give back.
  if (auto checked = check_section(config); !checked) return metrics::Err(std::move(checked).error());
  if (auto free = probe_endpoints(config); !free) return metrics::Err(std::move(free).error());
  // Before any input runs: what the last run left over enters the tables first.
  auto handover = std::make_shared<Handover>(
      Handover::at_start(carry_over_directory(config), *aggregator, config.send_interval, wall_seconds(*clock)));
  // The handover is passed as a copy of the pointer because the failure branch below still needs
  // it. The clock may be moved only now, after wall_seconds has read it.
  auto running = start_running(aggregator, config, std::move(terminate), std::move(clock), handover);
  // A start that fails ends the process: what it took over waits for the next start again.
  if (!running) handover->give_back();
  return running;
}

}  // namespace velmard::aggregator
