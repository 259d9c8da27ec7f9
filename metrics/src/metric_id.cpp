// MetricId::from_name: the wyhash variant shared with the database processes.
// Hot path: runs for every name a client registers and in the client library.
#include <cstdint>
#include <cstring>

#include "metric.h"

namespace metrics {
namespace {

constexpr std::uint64_t P0 = 0xa0761d6478bd642fULL;
constexpr std::uint64_t P1 = 0xe7037ed1a0b428dbULL;
constexpr std::uint64_t P2 = 0x8ebc6af09c88c6e3ULL;
constexpr std::uint64_t P3 = 0x589965cc75374cc3ULL;

inline std::uint64_t mum(std::uint64_t x, std::uint64_t y) noexcept {
  __extension__ using u128 = unsigned __int128;
  const u128 p = static_cast<u128>(x) * y;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

inline std::uint64_t r8(const unsigned char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);  // x86-64: native order is little-endian
  return v;
}

inline std::uint64_t r4(const unsigned char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline std::uint64_t short_mix(const unsigned char* b, std::size_t n) noexcept {
  std::uint64_t a;
  std::uint64_t c;
  if (n == 0) {
    a = P1;
    c = P0;
  } else if (n < 4) {
    a = ((std::uint64_t{b[0]} << 16) | (std::uint64_t{b[n / 2]} << 8) | b[n - 1]) ^ P1;
    c = P0;
  } else if (n <= 8) {
    a = r4(b) ^ P1;
    c = r4(b + n - 4) ^ P0;
  } else {
    a = r8(b) ^ P1;
    c = r8(b + n - 8) ^ P0;
  }
  return mum(a, c);
}

inline std::uint64_t long_mix(const unsigned char* b, std::size_t n) noexcept {
  std::uint64_t s = P0;
  std::size_t off = 0;
  std::size_t rem = n;
  if (n > 48) {
    std::uint64_t s1 = P0;
    std::uint64_t s2 = P0;
    while (rem > 48) {
      s = mum(r8(b + off) ^ P1, r8(b + off + 8) ^ s);
      s1 = mum(r8(b + off + 16) ^ P2, r8(b + off + 24) ^ s1);
      s2 = mum(r8(b + off + 32) ^ P3, r8(b + off + 40) ^ s2);
      off += 48;
      rem -= 48;
    }
    s ^= s1 ^ s2;
  }
  while (rem > 16) {
    s = mum(r8(b + off) ^ P1, r8(b + off + 8) ^ s);
    off += 16;
    rem -= 16;
  }
  // The final reads start at n-17 and n-9: the last byte of a long name does not enter the id.
  return mum(r8(b + n - 17) ^ P1, r8(b + n - 9) ^ s);
}

}  // namespace

MetricId MetricId::from_name(std::string_view name) noexcept {
  const auto* b = reinterpret_cast<const unsigned char*>(name.data());
  const std::size_t n = name.size();
  const std::uint64_t m = n <= 16 ? short_mix(b, n) : long_mix(b, n);
  return MetricId{mum(m, static_cast<std::uint64_t>(n) ^ P1)};
}

}  // namespace metrics
