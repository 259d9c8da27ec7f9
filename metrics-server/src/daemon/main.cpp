// velmard: the entry point; the final error message and the exit status.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <metrics_server/daemon/command_line.h>
#include <metrics_server/daemon/logging.h>
#include <metrics_server/daemon/process.h>
#include <metrics_server/daemon/role_tasks.h>

namespace {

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
  velmard::Options options;
  if (const auto status = velmard::parse_command_line(argc, argv, options)) return *status;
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
