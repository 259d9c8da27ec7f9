#pragma once
// seeded_hash: the hash of text that comes from outside (metric names, statsd set members)
// for hashed tables and for the member hashes of sets.
//
// Whoever can send a datagram chooses these texts. With a hash known in advance a sender
// could pick texts that all land in one bucket (every lookup then walks them all) or that
// share one 64-bit value (a set then counts two members as one). Every byte enters the hash,
// mixed with a seed drawn at random once per process, so neither can be planned from
// outside. Pure functions; any thread. Hot path: seeded_hash.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace metrics {

// Drawn from the system's random source at the first call; the same for the process's life.
std::uint64_t process_hash_seed() noexcept;

namespace detail {
inline std::uint64_t mix64(std::uint64_t x) noexcept {
  __extension__ using u128 = unsigned __int128;
  const u128 p = static_cast<u128>(x) * 0xe7037ed1a0b428dbULL;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}
}  // namespace detail

// The hash of `s` under `seed`: well mixed in every bit (a table may use it as it is).
inline std::uint64_t seeded_hash(std::string_view s, std::uint64_t seed) noexcept {
  std::uint64_t h = seed ^ (s.size() * 0x9E3779B97F4A7C15ULL);
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    h = detail::mix64(h ^ word);
  }
  // The last 0-7 bytes, little-endian, byte by byte: a variable-length memcpy here is a
  // library call for every name looked up.
  std::uint64_t tail = 0;
  for (std::size_t j = 0; i + j < s.size(); ++j) {
    tail |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[i + j])) << (8 * j);
  }
  return detail::mix64(h ^ tail ^ 0xa0761d6478bd642fULL);
}

// The same under the process's seed.
inline std::uint64_t seeded_hash(std::string_view s) noexcept { return seeded_hash(s, process_hash_seed()); }

}  // namespace metrics
