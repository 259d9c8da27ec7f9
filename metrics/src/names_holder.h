#pragma once
// MetricNamesHolder: interns decoded metric names so that equal names share one string.
//
// Owned by one thread (the datagram decoder of the UDP receiver). It keeps one reference to
// every distinct name it has seen until sweep() lets go of those nobody else holds any
// more (the aggregator removed their entries). Names are hashed by content with the
// per-process seed (seeded_hash.h) in an open-addressing set of references, 8 bytes a slot;
// the words the holder keeps per name for its owner live in the name's own block
// (HolderWords, shared_name.h), which a lookup reads anyway to compare the text, so a hit
// touches the set's slot and one block (Hot path: intern, once per decoded frame).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/unordered/unordered_flat_set.hpp>

#include <metrics/seeded_hash.h>
#include <metrics/shared_name.h>

namespace metrics {

class MetricNamesHolder {
 public:
  MetricNamesHolder() = default;
  MetricNamesHolder(const MetricNamesHolder&) = delete;
  MetricNamesHolder& operator=(const MetricNamesHolder&) = delete;
  MetricNamesHolder(MetricNamesHolder&&) = default;
  MetricNamesHolder& operator=(MetricNamesHolder&&) = default;

  // The shared string equal to `name`, created and remembered on first sight.
  // Hot path: no allocation once the name is known.
  SharedName intern(std::string_view name);
  // The same, without taking a reference, with the name's SharedNameHash: one hash of the
  // text per call. Valid until the next intern call.
  HashedName intern_hashed(std::string_view name);
  // The same with two words the holder keeps beside the name for its owner (0 at first
  // sight), so that the owner finds its own state of a name in the same lookup: a receive
  // thread keeps there where the name stands in its pending counters and its pending timers
  // (the metrics server's pending_rounds.h says what a place holds), and a byte
  // (`mark`, 0 at first sight) in which the owner keeps what it learnt of the name's text at
  // first sight; it may hold any value below kNotUtf8. `name` is valid until the next intern
  // call; the words stay with the name until a sweep lets it go.
  // Hot path.
  struct Tagged {
    HashedName name;
    std::uint64_t& counter_place;  // the pending counters' place of the name (pending_rounds.h)
    std::uint64_t& timer_place;    // the pending timers' place of the name
    std::uint8_t& mark;
  };
  static constexpr std::uint8_t kNotUtf8 = 0xff;  // the holder's own mark
  Tagged intern_tagged(std::string_view name);
  // The same for a name whose UTF-8 the caller has not checked: a name met before was
  // checked at first sight, so only a new one is. Nothing for a name that is not valid UTF-8.
  // Hot path.
  std::optional<Tagged> intern_tagged_if_utf8(std::string_view name) {
    const Probe probe{name, SharedNameHash{}(name)};
    if (const auto it = names_.find(probe); it != names_.end()) {
      if (*it->holder_mark() == kNotUtf8) return std::nullopt;
      return tagged(*it, probe.hash);
    }
    return insert_if_utf8(probe);
  }
  std::size_t size() const noexcept { return names_.size(); }
  // Forgets every name that only the holder still references, giving its memory back.
  // Returns how many went. Walks the whole table: call it when the owner knows names were
  // released (the aggregator evicted entries) or the table grew well past its last sweep.
  std::size_t sweep();

 private:
  // A text looked up with its SharedNameHash, which the set uses as it is.
  struct Probe {
    std::string_view text;
    std::size_t hash;
  };
  struct Hash {
    using is_transparent = void;
    using is_avalanching = void;  // well mixed (seeded_hash.h): the set uses it as it is
    std::size_t operator()(const Probe& p) const noexcept { return p.hash; }
    std::size_t operator()(const SharedName& n) const noexcept { return SharedNameHash{}(n); }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(const Probe& p, const SharedName& n) const noexcept { return same_text(*n, p.text); }
    bool operator()(const SharedName& n, const Probe& p) const noexcept { return same_text(*n, p.text); }
    bool operator()(const SharedName& a, const SharedName& b) const noexcept { return a == b || *a == *b; }
  };
  using Table = boost::unordered_flat_set<SharedName, Hash, Equal>;

  Tagged insert(const Probe& probe, bool valid_utf8);
  std::optional<Tagged> insert_if_utf8(const Probe& probe);
  // The holder's own names always carry their words.
  static Tagged tagged(const SharedName& name, std::size_t hash) noexcept {
    HolderWords& words = *name.holder_words();
    return Tagged{HashedName(name, hash), words.counter_place, words.timer_place, *name.holder_mark()};
  }

  Table names_;
};

}  // namespace metrics
