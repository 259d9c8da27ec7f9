#pragma once
// SharedName: the immutable, reference-counted text of a metric name.
//
// The registry, CollectedMetric values, the aggregator's tables and snapshots all hold
// references to one string per name; copying a SharedName never copies the text.
// Hash and equality compare the text and accept std::string_view keys, so tables keyed by
// SharedName can be searched without building one.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <metrics/seeded_hash.h>

namespace metrics {

using SharedName = std::shared_ptr<const std::string>;

inline SharedName make_shared_name(std::string_view text) {
  return std::make_shared<const std::string>(text);
}

struct HashedName;

struct SharedNameHash {
  using is_transparent = void;
  // Seeded per process: the names come from outside (seeded_hash.h).
  std::size_t operator()(std::string_view s) const noexcept { return static_cast<std::size_t>(seeded_hash(s)); }
  std::size_t operator()(const SharedName& s) const noexcept { return (*this)(std::string_view(*s)); }
  inline std::size_t operator()(const HashedName& s) const noexcept;
};

// A name together with its SharedNameHash. A receiver that hashes a name once (to intern it)
// hands this down, so the tables need not hash the same text again.
//
// Lifetime rule: a HashedName refers to a SharedName object (the shared pointer itself, not
// only its text), so it is valid only while that very object stays where it is. It is handed
// down a call chain, never stored: use it within the call, and keep a copy of `name` (a
// SharedName) if the name must outlive the call. One from MetricNamesHolder::intern_hashed or
// intern_tagged points into the holder's table and dies at the holder's next intern or sweep,
// which may move or free the entry; so a receiver hands it down and lets go before it decodes
// the next name. The tables that store a name copy the SharedName, never the HashedName.
struct HashedName {
  const SharedName& name;
  std::size_t hash;

  HashedName(const SharedName& n) noexcept : name(n), hash(SharedNameHash{}(n)) {}  // NOLINT: implicit by design
  HashedName(const SharedName& n, std::size_t h) noexcept : name(n), hash(h) {}
};

inline std::size_t SharedNameHash::operator()(const HashedName& s) const noexcept { return s.hash; }

struct SharedNameEqual {
  using is_transparent = void;
  static std::string_view view(std::string_view s) noexcept { return s; }
  static std::string_view view(const SharedName& s) noexcept { return *s; }
  static std::string_view view(const HashedName& s) noexcept { return *s.name; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept { return view(a) == view(b); }
};

}  // namespace metrics
