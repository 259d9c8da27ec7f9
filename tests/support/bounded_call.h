#pragma once
// Test support: run_bounded calls a function in a forked child under a memory limit (outside
// sanitizer builds, whose shadow memory a limit would refuse) and a generous deadline, so
// that a parser which loops or grows without bound fails its test instead of taking the
// machine's memory with it. For single-threaded test processes (the child is a fork).

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace velmard_test {

// The text `work` returned in the child, or nullopt when the child did not finish: killed at
// the deadline, out of memory, or crashed.
std::optional<std::string> run_bounded(const std::function<std::string()>& work,
                                       std::chrono::seconds deadline = std::chrono::seconds(60));

}  // namespace velmard_test
