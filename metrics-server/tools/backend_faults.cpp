// Test builds only (velmard-faults): lets an end-to-end test make a backend's task fail the
// way an unexpected fault would, mid-run, in the real daemon.
//
// VELMARD_TEST_BACKEND_FAULT="Graphite:3,5" makes the 3rd and the 5th delivery attempt of the
// backend named Graphite throw (counted over the process's life, restarts included).

#include <atomic>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>

#include <metrics_server/backends/runner.h>

namespace {

struct Fault {
  std::string backend;
  std::set<unsigned long> attempts;
};

const Fault& configured_fault() {
  static const Fault fault = [] {
    Fault f;
    const char* setting = std::getenv("VELMARD_TEST_BACKEND_FAULT");
    if (setting == nullptr) return f;
    const std::string text(setting);
    const auto colon = text.find(':');
    if (colon == std::string::npos) return f;
    f.backend = text.substr(0, colon);
    std::size_t at = colon + 1;
    while (at < text.size()) {
      const auto comma = text.find(',', at);
      f.attempts.insert(std::stoul(text.substr(at, comma - at)));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    return f;
  }();
  return fault;
}

std::atomic<unsigned long> attempts{0};

void fault_hook(const char* backend) {
  const Fault& fault = configured_fault();
  if (fault.backend != backend) return;
  if (fault.attempts.count(++attempts) != 0) throw std::runtime_error("injected test fault");
}

// Installed before main runs, so before any backend thread exists.
const bool installed = [] {
  (void)configured_fault();
  velmard::aggregator::processing::backend_fault_hook = &fault_hook;
  return true;
}();

}  // namespace
