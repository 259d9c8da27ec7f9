#pragma once
// The aggregator role's start-up: aggregator_task validates the section, starts the UDP
// input and one runner per backend, then the "Aggregation" thread, which runs the tick
// (tick.h). Called once, on the main thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <metrics/clock.h>
#include <metrics/error.h>
#include <metrics/result.h>
#include <metrics/thread.h>

#include <metrics_server/backends/runner.h>
#include <metrics_server/aggregator/snapshot.h>
#include <metrics_server/aggregator/tick.h>
#include <metrics_server/daemon/config.h>
#include <metrics_server/daemon/roles.h>

namespace velmard::aggregator {

class Aggregator;

// The start-up errors of aggregator_task.
struct Error {
  enum class Kind {
    UdpBind,               // address, system error
    TooShortSendInterval,  // interval
    UdpCollectorInit,      // the receiver's set-up error
    NoBackends,
    BackendSpawn,          // a backend thread could not be created
    AggregationSpawn,      // the aggregation thread could not be created
    InvalidSetting,        // address: the setting and its value; cause: what is wrong
    AddressCollision,      // address: the two settings and their addresses
    EndpointBind,          // address: the setting and its value; cause: the system error
  };

  Kind kind = Kind::NoBackends;
  std::string address;
  Nanos interval{};
  std::optional<metrics::Error> cause;

  std::string message() const;
  metrics::Error to_error() const { return metrics::Error(message(), cause); }
};

// A duration below one second as its non-zero millisecond, microsecond and nanosecond parts
// ("500ms", "1ms 500us"); zero is "0s".
std::string short_duration_text(Nanos interval);

// Starts the aggregator role; returns the "Aggregation" thread, which reads and sleeps on `clock`.
metrics::Result<metrics::JoinHandle, Error> aggregator_task(std::shared_ptr<Aggregator> aggregator, Config config,
                                                            TerminationFlag terminate,
                                                            metrics::ClockPtr clock = metrics::system_clock());

}  // namespace velmard::aggregator
