/*
 * Turns a collector configuration into running threads. collector_task checks the settings, loads
 * the names cached by an earlier run into a registry, builds the IPC receiver on that registry,
 * opens the UDP link if an aggregator address is set, and then hands receiver and sinks to a
 * worker thread. In debug mode a second thread saves the registry's names, and both threads are
 * given the same termination flag. A failed step returns an Error and what was built so far is
 * destroyed on the way out, while trouble with the cache file is just logged.
 */
#include "collector_task.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <metrics/host_port.h>
#include <metrics/log.h>
#include <metrics_collector/ipc/process_item.h>
#include <metrics_collector/ipc/receiver.h>
#include <metrics_collector/metrics_map.h>

#include <metrics_server/aggregator/aggregator.h>
#include <metrics_server/collector/cache_metrics.h>
#include <metrics_server/collector/known_metrics.h>
#include <metrics_server/collector/worker.h>
#include <metrics_server/collector/sync_sink.h>

namespace velmard::collector {

namespace fs = std::filesystem;
using metrics_collector::SharedMetricsMap;
using metrics_collector::ipc::Receiver;

std::string Error::message() const {
  switch (kind) {
    case Kind::ResolveAggregatorAddress:
      return "Unable to resolve aggregator address \"" + address + "\"";
    case Kind::NoAggregatorAddress:
      return "No aggregator address resolved from \"" + address + "\"";
    case Kind::UdpPayloadSize:
      return "Max UDP payload size exceeded: " + std::to_string(requested) + " > " + std::to_string(kMaxUdpPayload);
    case Kind::ReceiverCreate:
      return "Can't create Receiver";
    case Kind::NoSinks:
      return "No sinks for metrics collector configured";
    case Kind::UdpSinkInit:
      return "Unable to initialize a UDP sink";
    // For this kind `address` holds the setting at fault, such as "queue_path /a/b", not a network
    // address.
    case Kind::InvalidSetting:
      return "Invalid " + address;
  }
  return {};
}

udp_sink::Endpoint listener_address(const udp_sink::Endpoint& destination) {
  const auto address = destination.address();
  if (address.is_v4()) {
    const auto v4 = address.to_v4();
    const bool loopback = v4.to_bytes()[0] == 127;
    return {loopback ? boost::asio::ip::address(v4) : boost::asio::ip::address(boost::asio::ip::address_v4::any()), 0};
  }
  const auto v6 = address.to_v6();
  auto local = v6.is_loopback() ? v6 : boost::asio::ip::address_v6::any();
  // The "any" address has no scope of its own, and a link-local destination is reachable through
  // one particular interface, so the destination's scope id is carried over.
  local.scope_id(v6.scope_id());
  udp_sink::Endpoint endpoint(local, 0);
  // Keep the destination's flow information (sockaddr_in6::sin6_flowinfo).
  reinterpret_cast<sockaddr_in6*>(endpoint.data())->sin6_flowinfo =
      reinterpret_cast<const sockaddr_in6*>(destination.data())->sin6_flowinfo;
  return endpoint;
}

namespace {

Error resolve_error(const std::string& address, std::string cause) {
  return Error{Error::Kind::ResolveAggregatorAddress, address, 0, metrics::Error(std::move(cause))};
}

}  // namespace

// Blocks while the name is looked up. For a configured address it runs twice during startup, in
// check_section() and again in open_udp_link(), so the second call can still fail.
metrics::Result<udp_sink::Endpoint, Error> resolve_aggregator_address(const std::string& address) {
  const auto parts = metrics::split_host_port(address);
  if (!parts) return metrics::Err(resolve_error(address, "invalid socket address"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list an address once for each type. The port is already
  // a number, so the flag below rules out a service name lookup.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(parts->host.c_str(), std::to_string(*parts->port).c_str(), &hints, &found);
  if (rc != 0) {
    return metrics::Err(resolve_error(address, rc == EAI_SYSTEM ? metrics::system_error_text(errno) : ::gai_strerror(rc)));
  }
  std::optional<udp_sink::Endpoint> first;
  // Takes the first IPv4 or IPv6 entry in the resolver's order and stops there.
  for (const addrinfo* a = found; a != nullptr && !first; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    udp_sink::Endpoint endpoint;
    // The family check above limits the length to that of an IPv4 or IPv6 socket address, which
    // the endpoint can hold. Copying matters because the list is freed below.
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    first = endpoint;
  }
  ::freeaddrinfo(found);
  if (!first) return metrics::Err(Error{Error::Kind::NoAggregatorAddress, address, 0, std::nullopt});
  return *first;
}

namespace {

using OptionalPath = std::optional<fs::path>;

// The metrics cache file: its path in debug mode (nothing when it cannot be set up); any
// earlier file is erased otherwise.
OptionalPath prepare_cache_file(const Config& config) {
  const OptionalPath directory = config.cache_directory ? OptionalPath(*config.cache_directory) : std::nullopt;
  if (config.debug_mode) {
    auto path = cache_metrics::setup_cache_file_path(directory);
    if (path) return *path;
    SPDLOG_ERROR("Unable to set up a metrics cache file: {}", path.error().to_error().chain());
    // Without a path the collector still runs: there are no cached names to load and no saver
    // thread to start.
    return std::nullopt;
  }
  if (auto erased = cache_metrics::erase_cache_file_path(directory); !erased) {
    SPDLOG_WARN("Unable to cleanup the metrics cache file: {}", erased.error().to_error().chain());
  }
  return std::nullopt;
}

// The names an earlier run cached; a missing file is an empty list.
known_metrics::NameSet load_cached_names(const OptionalPath& path) {
  if (!path) return {};
  auto names = known_metrics::load_from_file(*path);
  if (names) return std::move(names).value();
  const auto& error = names.error();
  // A file that is not there yet is normal on a first run in debug mode. Other failures are
  // logged, and the collector then starts without cached names.
  if (error.kind != known_metrics::LoadFromFileError::Kind::OpenListFile || error.errnum != ENOENT) {
    SPDLOG_WARN("Unable to load metrics from the cache file: {}", error.to_error().chain());
  }
  return {};
}

// The name registry: built-in names, then the known-metrics lists, then the cached (already
// full) names.
SharedMetricsMap build_registry(const Config& config, const known_metrics::NameSet& cached) {
  return SharedMetricsMap::builder(config.prefix, config.tags)
      .add_names(known_metrics::kBuiltinMetricNames)
      .add_names(known_metrics::scan_directory(config.known_metrics_directory))
      .add_stored_names(cached)
      .build();
}

// The IPC receiver, listening on the configured socket with the configured queues.
metrics::Result<Receiver, Error> create_receiver(const Config& config, const SharedMetricsMap& registry) {
  auto peers = ipc_spsc::server::PeerPolicy::resolve(config.allowed_users, config.allowed_groups,
                                                     config.max_queues_per_user);
  if (!peers) return metrics::Err(Error{Error::Kind::InvalidSetting, "allowed_users / allowed_groups", 0, peers.error()});
  // Must come before the builder chain, which moves `peers` away.
  SPDLOG_INFO("Serving {}, at most {} queues per user", peers->allowed_text, peers->max_queues_per_user);
  auto receiver = metrics_collector::ipc::ReceiverBuilder()
                      .queue_length(config.queue_capacity)
                      .batch_size(config.batch_size)
                      .threads(config.threads)
                      .overwrite(config.overwrite)
                      .memory_buffer(config.memory_buffer)
                      .discarded(metrics_collector::ipc::DISCARDED_METRICS)
                      .max_name_length(config.max_name_length)
                      .refused_names(metrics_collector::ipc::receiver::REFUSED_META_NAMES)
                      .debug_mode(config.debug_mode)
                      .peers(std::move(*peers))
                      .queue_mode(config.queue_mode)
                      .metric_meta(registry)
                      .build(ipc_spsc::domain_socket::Address{config.bind_addr.abstract, config.bind_addr.name},
                             config.queue_path);
  if (!receiver) return metrics::Err(Error{Error::Kind::ReceiverCreate, {}, 0, receiver.error().to_error()});
  return std::move(receiver).value();
}

// The UDP link to the aggregator: the address resolved, then the sink and its sender
// threads started.
metrics::Result<UdpSyncSink, Error> open_udp_link(const Config& config, const std::string& address) {
  auto destination = resolve_aggregator_address(address);
  if (!destination) return metrics::Err(std::move(destination).error());
  auto sink = UdpSyncSink::create(listener_address(*destination), *destination,
                                  static_cast<std::size_t>(config.udp_payload), static_cast<std::size_t>(config.workers));
  if (!sink) return metrics::Err(Error{Error::Kind::UdpSinkInit, {}, 0, sink.error().to_error()});
  return std::move(sink).value();
}

// The in-process aggregator seen with the UDP sink's error type (it never fails).
struct NeverFails {
  // Exists to make the types match: it drops the cause and returns a default-constructed error.
  udp_sink::UdpSinkError operator()(const metrics::Error&) const noexcept { return {}; }
};
using LocalSink = SinkMapErr<aggregator::AggregatorSink, udp_sink::UdpSinkError, NeverFails>;
using BothSinks = Combine<UdpSyncSink, LocalSink>;

// The sink's type is fixed for each instantiation, so the choice among sinks is made once at start
// and not again for each send.
template <SyncSink Sink>
metrics::JoinHandle start_worker(Receiver receiver, Sink sink, const Config& config, const TerminationFlag& flag) {
  using Worker = worker::Worker<Receiver, Sink>;
  return Worker::spawn(Worker(std::move(receiver), std::move(sink)), config.send_interval, flag);
}

// The worker thread, its sink chosen from what exists: the UDP link, the in-process
// aggregator, or both.
metrics::JoinHandle start_worker(Receiver receiver, std::optional<UdpSyncSink> udp,
                                 std::shared_ptr<aggregator::Aggregator> local, const Config& config,
                                 const TerminationFlag& flag) {
  if (udp && local) {
    // The wrapper gives the in-process sink the same error type as the UDP sink before the two are
    // combined.
    LocalSink mapped(aggregator::AggregatorSink(std::move(local)), NeverFails{});
    return start_worker(std::move(receiver), BothSinks(std::move(*udp), std::move(mapped)), config, flag);
  }
  if (udp) return start_worker(std::move(receiver), std::move(*udp), config, flag);
  // `local` is set here, because check_section() has refused a configuration with neither an
  // aggregator address nor an in-process sink.
  return start_worker(std::move(receiver), aggregator::AggregatorSink(std::move(local)), config, flag);
}

}  // namespace

namespace {

Error invalid_setting(const char* key, const std::string& value, std::string why) {
  return Error{Error::Kind::InvalidSetting, std::string(key) + " " + value, 0, metrics::Error(std::move(why))};
}

// The queue objects are POSIX shared memory: one name component (the leading slashes aside)
// that, with "-" and a connection number or ".lock" appended, fits a file name.
std::optional<std::string> queue_path_problem(const std::string& path) {
  // Comes to 21 characters, the hyphen and 20 digits, which also covers the shorter ".lock". With
  // a NAME_MAX of 255, a name may have up to 234 bytes.
  constexpr std::size_t kLongestSuffix = sizeof("-18446744073709551615") - 1;
  // Both "/metrics" and "//metrics" give the name "metrics", while "/" leaves nothing and is
  // refused.
  const auto first = path.find_first_not_of('/');
  if (first == std::string::npos) return "the name is empty";
  const std::string name = path.substr(first);
  if (name.find('/') != std::string::npos) {
    return "a shared-memory object is named by one component: no '/' after the leading one "
           "(the objects live in /dev/shm, not in a directory of the path)";
  }
  if (name.size() + kLongestSuffix > NAME_MAX) {
    return "the name is longer than " + std::to_string(NAME_MAX - kLongestSuffix) + " bytes";
  }
  return std::nullopt;
}

// The socket file is created in an existing directory (nothing creates the directory).
std::optional<std::string> socket_path_problem(const UnixAddress& address) {
  // An abstract address has no file, so there is no directory to check.
  if (address.abstract) return std::nullopt;
  std::error_code ec;
  // Made absolute first, since a bare file name such as "c.sock" has an empty parent path, which
  // would fail the directory test.
  const fs::path directory = fs::absolute(fs::path(address.name), ec).parent_path();
  if (ec) return metrics::system_error_text(ec.value());
  if (!fs::is_directory(directory, ec)) return "the directory " + directory.string() + " does not exist";
  // Creating an entry takes both write and search permission on the directory.
  if (::access(directory.c_str(), W_OK | X_OK) != 0) return directory.string() + ": " + metrics::system_error_text(errno);
  return std::nullopt;
}

}  // namespace

// Starts and creates nothing, so it can also be called ahead of collector_task(). The first
// problem found is the one returned, and the lookup of the aggregator address comes last, so bad
// local settings are reported without waiting on the network.
metrics::Result<void, Error> check_section(const Config& config, bool in_process_sink) {
  if (config.udp_payload > kMaxUdpPayload) {
    return metrics::Err(Error{Error::Kind::UdpPayloadSize, {}, config.udp_payload, std::nullopt});
  }
  if (!config.aggregator_address && !in_process_sink) {
    return metrics::Err(Error{Error::Kind::NoSinks, {}, 0, std::nullopt});
  }
  if (auto why = queue_path_problem(config.queue_path)) {
    return metrics::Err(invalid_setting("queue_path", config.queue_path, std::move(*why)));
  }
  if (auto why = socket_path_problem(config.bind_addr)) {
    return metrics::Err(invalid_setting("bind_addr", config.bind_addr.text, std::move(*why)));
  }
  if (config.aggregator_address) {
    // The address found is dropped: this asks just whether it resolves now.
    if (auto resolved = resolve_aggregator_address(*config.aggregator_address); !resolved) {
      return metrics::Err(std::move(resolved).error());
    }
  }
  return {};
}

metrics::Result<CollectorThreads, Error> collector_task(Config config, std::shared_ptr<aggregator::Aggregator> sink,
                                                        TerminationFlag termination_flag) {
  if (auto checked = check_section(config, sink != nullptr); !checked) return metrics::Err(std::move(checked).error());

  // With debug mode off this erases the file and gives no path, so `cached` below is empty and no
  // saver starts.
  const OptionalPath cache_path = prepare_cache_file(config);
  const known_metrics::NameSet cached = load_cached_names(cache_path);
  SharedMetricsMap registry = build_registry(config, cached);
  registry.set_max_names(static_cast<std::size_t>(config.max_registered_names));

  auto receiver = create_receiver(config, registry);
  if (!receiver) return metrics::Err(std::move(receiver).error());

  std::optional<UdpSyncSink> udp;
  if (config.aggregator_address) {
    auto opened = open_udp_link(config, *config.aggregator_address);
    if (!opened) return metrics::Err(std::move(opened).error());  // drops and so stops the receiver
    udp.emplace(std::move(opened).value());
  }

  CollectorThreads threads;
  // Ownership of the receiver and the sinks passes to the worker. `sink` may be null here if there
  // is a UDP link.
  threads.worker = start_worker(std::move(*receiver), std::move(udp), std::move(sink), config, termination_flag);
  if (cache_path) {
    // The saver takes the number of cached names as already stored: with 40 cached and 55 in the
    // registry its first pass rewrites the file, while with 40 in both it waits for a change. It
    // shares the flag with the worker, so setting it once tells both to stop.
    threads.cache_saver =
        cache_metrics::spawn_save_metrics_task(*cache_path, cached.size(), registry, termination_flag);
  }
  return threads;
}

}  // namespace velmard::collector
