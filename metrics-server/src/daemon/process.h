#pragma once
// The process frame: configuration, logging, signal handlers, role start-up, readiness and joins.
//
// main (main.cpp) parses the command line into Options (command_line.h) and calls main_impl, which returns
// every failure as an error chain for main to print. Runs on the main thread only; the role
// threads it starts share the termination flag and stop when the signal handlers set it.

#include <string>
#include <string_view>

#include <metrics/error.h>
#include <metrics/result.h>

#include <metrics_server/daemon/command_line.h>
#include <metrics_server/daemon/config.h>
#include <metrics_server/daemon/roles.h>
#include <metrics_server/daemon/signals.h>

namespace velmard {

// The build's commit id: 40 lowercase hexadecimal digits (zeros outside a git checkout).
// Defined by a source generated at build time and linked into the velmard executable.
std::string_view commit_id() noexcept;

// Loads the configuration, installs the logger and the signal handlers, then runs the roles
// with `tasks` until the termination flag is set and every role thread has returned.
metrics::Result<void, metrics::Error> main_impl(const Options& options, const RoleTasks& tasks);

// --check-config: loads the configuration and checks the roles it and the flags choose, as a
// start would, but binds, creates and starts nothing. The effective configuration (after the
// local hand-over) with the loader's warnings, or the error that would stop a start.
metrics::Result<Config, metrics::Error> check_config(const Options& options);

// Picks the roles from the configuration and the flags, starts them, reports readiness and
// joins their threads in order (collector worker, aggregation thread, cache saver).
metrics::Result<void, metrics::Error> run(const Options& options, Config config, TerminationFlag flag,
                                          const RoleTasks& tasks);

// True when the collector would send over UDP to this very process's listen address, written
// the same way: then the in-process hand-over replaces UDP.
bool same_address(const Config& config);

// The local hand-over of start-up: when no role flag is given and same_address holds, logs
// that UDP is disabled and drops the collection section's aggregator_address, so that the
// collector feeds only the in-process aggregator. True when it did so.
bool hand_over_locally(const Options& options, Config& config);

}  // namespace velmard
