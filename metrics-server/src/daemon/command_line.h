#pragma once
// The command line of velmard: what the options ask for, and their parsing. Main thread only.

#include <optional>
#include <string>

namespace velmard {

struct Options {
  std::string config_path = "/etc/velmard/config.yaml";
  bool only_collector = false;
  bool only_aggregator = false;
  bool print_commit_id = false;
  bool check_config = false;
};

// Fills `options` from the arguments. When the command line ends the run (help and version
// printed to standard output, usage errors to standard error), the exit status to end with.
std::optional<int> parse_command_line(int argc, char** argv, Options& options);

}  // namespace velmard
