/*
 * Declares the options with CLI11, bound directly to the fields of Options, then parses: an empty
 * result means the program goes on, a number is the exit status to end with. Fields whose option
 * is not given keep the defaults they came with.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>

#include <metrics/utf8.h>

namespace velmard {

std::optional<int> parse_command_line(int argc, char** argv, Options& options) {
  CLI::App app("A tool for collecting and aggregating metrics", "velmard");
  app.set_version_flag("-V,--version", "velmard 1.5.3");
  app.add_option("-c,--config", options.config_path, "Configuration file")
      ->type_name("config-path")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& path) { return metrics::is_valid_utf8(path) ? std::string() : "the path is not valid UTF-8"; },
          "", "UTF-8"));
  auto* only_collector = app.add_flag("--only-collector", options.only_collector, "Run only metrics collection");
  auto* only_aggregator =
      app.add_flag("--only-aggregator", options.only_aggregator, "Run only metrics aggregation");
  // Giving both flags is a usage error, so the two are never set together.
  only_collector->excludes(only_aggregator);
  app.add_flag("--commit-id", options.print_commit_id, "Print commit id and exit");
  app.add_flag("--check-config", options.check_config,
               "Check the configuration and print it with every default filled in, then exit (0 when it is valid); "
               "binds, creates and starts nothing");
  // CLI11 throws for help and version too, so they also end here; its various nonzero codes all
  // become 1.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version print to standard output and succeed; usage errors go to standard error.
    return app.exit(e) == 0 ? 0 : 1;
  }
  return std::nullopt;
}

}  // namespace velmard
