#include "seeded_hash.h"

#include <random>

namespace metrics {

std::uint64_t process_hash_seed() noexcept {
  static const std::uint64_t seed = []() noexcept -> std::uint64_t {
    try {
      std::random_device source;
      return (static_cast<std::uint64_t>(source()) << 32) ^ source();
    } catch (...) {
      // No random source: the stack's address, which ASLR varies from run to run.
      const int marker = 0;
      return reinterpret_cast<std::uintptr_t>(&marker) * 0x9E3779B97F4A7C15ULL;
    }
  }();
  return seed;
}

}  // namespace metrics
