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
  enum class Kind { ResolveAggregatorAddress, NoAggregatorAddress, UdpPayloadSize, ReceiverCreate, NoSinks, UdpSinkInit };
  Kind kind;
  std::string address;          // ResolveAggregatorAddress, NoAggregatorAddress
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

// `sink`: the in-process aggregator when this process runs both roles, otherwise null.
metrics::Result<CollectorThreads, Error> collector_task(Config config, std::shared_ptr<aggregator::Aggregator> sink,
                                                        TerminationFlag termination_flag);

}  // namespace velmard::collector
