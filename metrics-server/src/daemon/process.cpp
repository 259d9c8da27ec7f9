/*
 * Turns the parsed options and the configuration file into running role threads and waits for them
 * to end. main_impl prepares signals, configuration and logger, applies the local hand-over and
 * calls run, which picks the roles, starts their threads, announces readiness and joins them.
 * check_config takes the same path through loading, role choice and hand-over, but ends in the
 * section checks instead of thread starts. Failures come back as Result errors, with the failing
 * task named as context. Starting a role moves its configuration section away, so whatever still
 * needs the section has to read it first.
 */
#include "process.h"

#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include <metrics/log.h>

#include <metrics_server/aggregator/section_check.h>
#include <metrics_server/collector/collector_task.h>
#include <metrics_server/daemon/logging.h>
#include <metrics_server/daemon/readiness.h>
#include <metrics_server/daemon/signals.h>

namespace velmard {
namespace {

// Both guarantees that the two sections are present, and Collector or Aggregator that its own is.
// The run_ functions and check_config rely on this when they dereference the optionals without a
// test.
enum class Roles { Collector, Aggregator, Both };

// The role table: the first matching rule decides.
metrics::Result<Roles, metrics::Error> choose_roles(const Options& options, const Config& config) {
  const bool collection = config.collection.has_value();
  const bool aggregation = config.aggregation.has_value();
  const bool only_c = options.only_collector;
  const bool only_a = options.only_aggregator;
  auto fail = [](const char* text) { return metrics::Err(metrics::Error(text)); };
  if (!collection && !aggregation) return fail("No collection or aggregation is configured");
  // Conflicting flags are refused whatever sections exist, so the rules below see at most one flag
  // set.
  if (only_c && only_a) {
    return fail("\"only collector\" and \"only aggregator\" flags can not be activated simultaneously");
  }
  if (only_c) {
    if (collection) return Roles::Collector;
    return fail("Metrics collection requested, but no configuration provided");
  }
  if (only_a && !aggregation) return fail("Metrics aggregation requested, but no configuration provided");
  // Without a collection section the aggregation one must exist, because the first rule has
  // refused the case where both are missing. No flags and only an aggregation section therefore
  // gives Aggregator.
  if (only_a || !collection) return Roles::Aggregator;
  if (!aggregation) return Roles::Collector;
  return Roles::Both;
}

// Waits for `handle`; an abnormal end of its body becomes the error `failure_text`.
metrics::Result<void, metrics::Error> join(metrics::JoinHandle& handle, const char* failure_text) {
  // A handle with no thread to wait for counts as a normal end.
  if (handle.joinable() && !handle.join()) return metrics::Err(metrics::Error(failure_text));
  return {};
}

metrics::Result<void, metrics::Error> join_collector(CollectorThreads& threads) {
  return join(threads.worker, "Collector panicked");
}

metrics::Result<void, metrics::Error> join_cache_saver(CollectorThreads& threads) {
  // No cache saver was started, so there is nothing to wait for and nothing can have failed.
  if (!threads.cache_saver) return {};
  return join(*threads.cache_saver, "Metrics cache save panicked");
}

// A null `shared` means that no aggregator lives in this process. The added context names the task
// in the printed error chain.
metrics::Result<CollectorThreads, metrics::Error> start_collector(
    const RoleTasks& tasks, collector::Config section, std::shared_ptr<aggregator::Aggregator> shared,
    const TerminationFlag& flag) {
  auto threads = tasks.collector(std::move(section), std::move(shared), flag);
  if (!threads) return metrics::Err(threads.error().context("Collector task"));
  return threads;
}

metrics::Result<metrics::JoinHandle, metrics::Error> start_aggregator(
    const RoleTasks& tasks, std::shared_ptr<aggregator::Aggregator> shared, aggregator::Config section,
    const TerminationFlag& flag) {
  auto thread = tasks.aggregator(std::move(shared), std::move(section), flag);
  if (!thread) return metrics::Err(thread.error().context("Aggregation task"));
  return thread;
}

metrics::Result<void, metrics::Error> run_both(Config& config, const TerminationFlag& flag, const RoleTasks& tasks,
                                               SystemdReady ready) {
  // Built from the section before that section is moved into the aggregation task below.
  auto shared = tasks.make_aggregator(*config.aggregation);
  // The collector gets a copy of the pointer and the aggregation task the original, so both
  // threads work on one Aggregator.
  auto collector = start_collector(tasks, std::move(*config.collection), shared, flag);
  if (!collector) return metrics::Err(std::move(collector).error());
  auto aggregation = start_aggregator(tasks, std::move(shared), std::move(*config.aggregation), flag);
  // The collector is already running at this point and is not joined; main then leaves through
  // _Exit, which runs no static destructors under its threads.
  if (!aggregation) return metrics::Err(std::move(aggregation).error());
  // Reached only when both starts succeeded, so a failed start never reports readiness.
  std::move(ready).ready();
  // The first abnormal end is returned at once and the remaining threads are left unjoined.
  if (auto joined = join_collector(*collector); !joined) return joined;
  if (auto joined = join(*aggregation, "Aggregator panicked"); !joined) return joined;
  return join_cache_saver(*collector);
}

metrics::Result<void, metrics::Error> run_collector(Config& config, const TerminationFlag& flag,
                                                    const RoleTasks& tasks, SystemdReady ready) {
  auto collector = start_collector(tasks, std::move(*config.collection), nullptr, flag);
  if (!collector) return metrics::Err(std::move(collector).error());
  std::move(ready).ready();
  if (auto joined = join_collector(*collector); !joined) return joined;
  return join_cache_saver(*collector);
}

metrics::Result<void, metrics::Error> run_aggregator(Config& config, const TerminationFlag& flag,
                                                     const RoleTasks& tasks, SystemdReady ready) {
  auto shared = tasks.make_aggregator(*config.aggregation);
  auto aggregation = start_aggregator(tasks, std::move(shared), std::move(*config.aggregation), flag);
  if (!aggregation) return metrics::Err(std::move(aggregation).error());
  std::move(ready).ready();
  return join(*aggregation, "Aggregator panicked");
}

}  // namespace

bool same_address(const Config& config) {
  // Each optional is tested before it is dereferenced; a missing section or address on either side
  // gives false.
  return config.aggregation && config.aggregation->listen_address && config.collection &&
         config.collection->aggregator_address &&
         *config.aggregation->listen_address == *config.collection->aggregator_address;
}

bool hand_over_locally(const Options& options, Config& config) {
  // With a role flag only one role runs here, so the address has to stay: a lone collector gets no
  // in-process aggregator to feed.
  if (options.only_collector || options.only_aggregator || !config.aggregation || !same_address(config)) return false;
  SPDLOG_INFO("Sending data from collector to aggregator over UDP has been disabled");
  // Has to happen before run moves the section into the collector. A second call would return
  // false, since the address is gone.
  config.collection->aggregator_address.reset();
  return true;
}

metrics::Result<void, metrics::Error> run(const Options& options, Config config, TerminationFlag flag,
                                          const RoleTasks& tasks) {
  // Dropped without ready() being called if the role choice or a start fails.
  SystemdReady ready;
  auto roles = choose_roles(options, config);
  if (!roles) return metrics::Err(std::move(roles).error());
  switch (*roles) {
    case Roles::Both: return run_both(config, flag, tasks, std::move(ready));
    case Roles::Collector: return run_collector(config, flag, tasks, std::move(ready));
    case Roles::Aggregator: return run_aggregator(config, flag, tasks, std::move(ready));
  }
  // Every enumerator returns above; this only gives the function a value on the remaining path.
  return {};
}

metrics::Result<Config, metrics::Error> check_config(const Options& options) {
  auto config = Config::load(options.config_path);
  if (!config) return metrics::Err(std::move(config).error());
  auto roles = choose_roles(options, *config);
  if (!roles) return metrics::Err(std::move(roles).error());
  // Done before the checks, so that they and the returned configuration see the section as a real
  // start would use it.
  hand_over_locally(options, *config);
  // The roles' own start-up checks, with the context a failed start would give them.
  if (*roles != Roles::Aggregator) {
    // The second argument is true in the case where run_both would hand the collector a shared
    // aggregator.
    auto checked = collector::check_section(*config->collection, *roles == Roles::Both);
    if (!checked) return metrics::Err(checked.error().to_error().context("Collector task"));
  }
  if (*roles != Roles::Collector) {
    auto checked = aggregator::check_section(*config->aggregation);
    if (!checked) return metrics::Err(checked.error().to_error().context("Aggregation task"));
  }
  return config;
}

metrics::Result<void, metrics::Error> main_impl(const Options& options, const RoleTasks& tasks) {
  // First of all: a stop requested while the configuration is read or the logger set up ends
  // the start normally instead of killing the process by the signal's default action.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  if (auto installed = install_signal_handlers(flag); !installed) return installed;
  auto config = Config::load(options.config_path);
  if (!config) return metrics::Err(std::move(config).error());
  // The level comes from the configuration, so nothing logged earlier would appear. That is why
  // the loader's warnings are kept in the configuration and logged only after this step.
  if (auto installed = install_logger(config->verbosity); !installed) return installed;
  for (const auto& warning : config->warnings) SPDLOG_WARN("{}", warning);
  // Spares building the dump when the level filters it out. It is taken before the hand-over, so
  // it can still show an aggregator_address that check_config's result no longer has.
  if (spdlog::should_log(spdlog::level::info)) {
    SPDLOG_INFO("config file at {}\n{}", options.config_path, config->dump());
  }
  hand_over_locally(options, *config);
  if (auto ran = run(options, std::move(*config), std::move(flag), tasks); !ran) return ran;
  SPDLOG_INFO("Terminating normally");
  return {};
}

}  // namespace velmard
