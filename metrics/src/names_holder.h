#pragma once
// MetricNamesHolder: interns decoded metric names so that equal names share one string.
//
// Owned by one thread (the datagram decoder of the UDP receiver). It keeps one reference to
// every distinct name it has seen until sweep() lets go of those nobody else holds any
// more (the aggregator removed their entries). Names are hashed by content
// with a per-process random seed, in an open-addressing table (Hot path: intern, once per
// decoded frame).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

#include <metrics/shared_name.h>

namespace metrics {

class MetricNamesHolder {
 public:
  MetricNamesHolder();
  MetricNamesHolder(const MetricNamesHolder&) = delete;
  MetricNamesHolder& operator=(const MetricNamesHolder&) = delete;
  MetricNamesHolder(MetricNamesHolder&&) = default;
  MetricNamesHolder& operator=(MetricNamesHolder&&) = default;

  // The shared string equal to `name`, created and remembered on first sight.
  // Hot path: no allocation once the name is known.
  SharedName intern(std::string_view name);
  // The same, without taking a reference, with the name's SharedNameHash remembered since its
  // first sight: one hash of the text per call. Valid until the next intern call.
  HashedName intern_hashed(std::string_view name);
  // The same with a word the holder keeps beside the name for its owner (0 at first sight),
  // so that the owner finds its own state of a name in the same lookup. Valid until the next
  // intern call. Hot path.
  struct Tagged {
    HashedName name;
    std::uint64_t& tag;
  };
  Tagged intern_tagged(std::string_view name);
  std::size_t size() const noexcept { return names_.size(); }
  // Forgets every name that only the holder still references, giving its memory back.
  // Returns how many went. Walks the whole table: call it when the owner knows names were
  // released (the aggregator evicted entries) or the table grew well past its last sweep.
  std::size_t sweep();

 private:
  struct SeededHash {
    using is_transparent = void;
    using is_avalanching = void;  // well mixed: the table uses it as it is
    std::size_t seed;
    std::size_t operator()(std::string_view s) const noexcept;
    std::size_t operator()(const SharedName& s) const noexcept { return (*this)(std::string_view(*s)); }
  };
  struct Known {
    std::size_t hash = 0;  // SharedNameHash
    std::uint64_t tag = 0;
  };
  boost::unordered_flat_map<SharedName, Known, SeededHash, SharedNameEqual> names_;
};

}  // namespace metrics
