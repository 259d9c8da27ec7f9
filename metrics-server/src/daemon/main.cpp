// velmard: the command line, the final error message and the exit status.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <metrics/utf8.h>

#include <velmard/daemon/process.h>
#include <velmard/daemon/logging.h>
#include <velmard/daemon/role_tasks.h>

namespace {

int parse_command_line(CLI::App& app, velmard::Options& options, int argc, char** argv) {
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
  only_collector->excludes(only_aggregator);
  app.add_flag("--commit-id", options.print_commit_id, "Print commit id and exit");
  app.add_flag("--check-config", options.check_config,
               "Check the configuration and print it with every default filled in, then exit (0 when it is valid); "
               "binds, creates and starts nothing");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version print to standard output and succeed; usage errors go to standard error.
    return app.exit(e) == 0 ? 0 : 1;
  }
  return -1;
}

// Threads that are never joined may still be running here: backend threads finishing after the
// aggregation thread, or role threads after a failed start. Leave without running static
// destructors under them (a late log line would meet a destroyed logger).
[[noreturn]] void leave(int status) {
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();  // the check that exit() would have run
#endif
  std::_Exit(status);
}

// Warnings and errors to standard error, the effective configuration to standard output.
int run_config_check(const velmard::Options& options) {
  auto config = velmard::check_config(options);
  if (!config) {
    std::cerr << "Invalid configuration " << options.config_path << ":\n" << config.error().chain() << "\n" << std::flush;
    return 1;
  }
  for (const auto& warning : config->warnings) std::cerr << "warning: " << warning << "\n";
  std::cerr << std::flush;
  const std::string dump = config->dump();
  std::cout << dump << (dump.ends_with("\n") ? "" : "\n") << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A log line written to a pipe whose reader went away is lost; it must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  velmard::silence_default_logger();
  CLI::App app("A tool for collecting and aggregating metrics", "velmard");
  velmard::Options options;
  if (const int status = parse_command_line(app, options, argc, argv); status >= 0) return status;
  if (options.print_commit_id) {
    std::cout << velmard::commit_id() << "\n" << std::flush;
    return 0;
  }
  if (options.check_config) return run_config_check(options);
  auto result = velmard::main_impl(options, velmard::real_role_tasks());
  if (result) leave(0);
  std::cerr << "Terminating with error:\n" << result.error().chain() << "\n" << std::flush;
  leave(1);
}
