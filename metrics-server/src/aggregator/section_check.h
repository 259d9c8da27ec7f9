#pragma once
// The checks the aggregator role makes of its section before it binds or starts anything:
// the same function serves aggregator_task at start-up and `velmard --check-config`, so that
// both give one verdict for one file.
//
// Checked: at least one backend, an interval of at least one second, no two inputs or
// Prometheus endpoints on one address (a wildcard address takes its port on every address of
// its family), well-formed backend addresses and URLs, and CSV directories that can be created.
// Reads the file system and the resolver only; creates and binds nothing. Any thread.

#include <metrics/result.h>

#include <metrics_server/aggregator/aggregation_task.h>
#include <metrics_server/daemon/config.h>

namespace velmard::aggregator {

metrics::Result<void, Error> check_section(const Config& config);

// Start-up only: binds each Prometheus endpoint's address for a moment, so that a port that
// another process holds stops the start instead of leaving a backend that never comes up
// behind a reported readiness. Not part of --check-config, which runs beside the daemon it
// checks a new file for, and whose ports that daemon holds.
metrics::Result<void, Error> probe_endpoints(const Config& config);

// Why `directory` could not be created (or used) by this process, judged from its nearest
// existing ancestor without creating anything; empty when it can.
std::optional<metrics::Error> directory_cannot_be_made(const std::string& directory);

}  // namespace velmard::aggregator
