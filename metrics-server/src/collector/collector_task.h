#pragma once
// collector_task: starts the collector role. On the caller's thread it checks the settings,
// prepares the metrics cache file, builds the name registry, starts the IPC receiver, opens
// the UDP link when an aggregator address is configured, and starts the worker thread (and,
// in debug mode, the cache save thread). It keeps nothing running itself; whatever a failed
// step leaves behind is released before the error is returned.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <metrics/error.h>
#include <metrics/result.h>

#include <metrics_server/daemon/config.h>
#include <metrics_server/daemon/roles.h>
#include <metrics_server/collector/udp_sink.h>

namespace velmard::aggregator {
class Aggregator;
}

namespace velmard::collector {

// The largest UDP payload over IPv4.
inline constexpr std::uint64_t kMaxUdpPayload = 65507;

struct Error {
  enum class Kind {
    ResolveAggregatorAddress,
    NoAggregatorAddress,
    UdpPayloadSize,
    ReceiverCreate,
    NoSinks,
    UdpSinkInit,
    InvalidSetting,
  };
  Kind kind;
  std::string address;          // ResolveAggregatorAddress, NoAggregatorAddress; InvalidSetting: key and value
  std::uint64_t requested = 0;  // UdpPayloadSize
  std::optional<metrics::Error> source;

  std::string message() const;
  metrics::Error to_error() const { return metrics::Error(message(), source); }
};

// The local address the UDP sink binds to for sending to `destination`: a loopback IPv4
// destination itself, any other IPv4 0.0.0.0; ::1 itself, any other IPv6 ::; port 0.
udp_sink::Endpoint listener_address(const udp_sink::Endpoint& destination);

// "host:port" or "[v6]:port" through the system resolver; the first address found.
metrics::Result<udp_sink::Endpoint, Error> resolve_aggregator_address(const std::string& address);

// The checks collector_task makes before it starts anything, shared with --check-config:
// the datagram size, a sink to feed, an aggregator address that resolves, a queue path the
// shared-memory objects can be named by and a socket path whose directory exists.
// `in_process_sink`: both roles run in this process. Creates nothing.
metrics::Result<void, Error> check_section(const Config& config, bool in_process_sink);

// `sink`: the in-process aggregator when this process runs both roles, otherwise null.
metrics::Result<CollectorThreads, Error> collector_task(Config config, std::shared_ptr<aggregator::Aggregator> sink,
                                                        TerminationFlag termination_flag);

}  // namespace velmard::collector
