#include "names_holder.h"

#include <cstdint>
#include <cstring>
#include <random>

#include "metric.h"

namespace metrics {
namespace {
std::uint64_t mix(std::uint64_t x) noexcept {
  __extension__ using u128 = unsigned __int128;
  const u128 p = static_cast<u128>(x) * 0xe7037ed1a0b428dbULL;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

std::size_t process_seed() {
  static const std::size_t seed = [] {
    std::random_device rd;
    return (static_cast<std::size_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}
}  // namespace

MetricNamesHolder::MetricNamesHolder() : names_(16, SeededHash{process_seed()}) {}

std::size_t MetricNamesHolder::SeededHash::operator()(std::string_view s) const noexcept {
  // Every byte enters (unlike the id hash, which skips the last byte of long names), mixed
  // with the process seed so that table layouts cannot be predicted from outside.
  std::uint64_t h = seed ^ (s.size() * 0x9E3779B97F4A7C15ULL);
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    h = mix(h ^ word);
  }
  // The last 0-7 bytes, little-endian, byte by byte: a variable-length memcpy here is a
  // library call for every name looked up.
  std::uint64_t tail = 0;
  for (std::size_t j = 0; i + j < s.size(); ++j) {
    tail |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[i + j])) << (8 * j);
  }
  return mix(h ^ tail ^ 0xa0761d6478bd642fULL);
}

SharedName MetricNamesHolder::intern(std::string_view name) { return intern_hashed(name).name; }

HashedName MetricNamesHolder::intern_hashed(std::string_view name) { return intern_tagged(name).name; }

MetricNamesHolder::Tagged MetricNamesHolder::intern_tagged(std::string_view name) {
  auto it = names_.find(name);
  if (it == names_.end()) it = names_.emplace(make_shared_name(name), Known{SharedNameHash{}(name), 0}).first;
  return Tagged{HashedName(it->first, it->second.hash), it->second.tag};
}

std::size_t MetricNamesHolder::sweep() {
  // Only the owning thread copies names out of the holder, so a count of one cannot grow
  // while the sweep looks at it.
  const auto removed = static_cast<std::size_t>(
      boost::unordered::erase_if(names_, [](const auto& entry) { return entry.first.use_count() == 1; }));
  if (removed != 0 && names_.size() < names_.max_load() / 4) names_.rehash(names_.size());
  return removed;
}

}  // namespace metrics
