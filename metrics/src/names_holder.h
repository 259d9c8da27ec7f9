#pragma once
// MetricNamesHolder: interns decoded metric names so that equal names share one string.
//
// Owned by one thread (the datagram decoder of the UDP receiver). It keeps one reference to
// every distinct name it has seen until sweep() lets go of those nobody else holds any
// more (the aggregator removed their entries). Names are hashed by content
// with a per-process random seed, in an open-addressing table whose entries carry the first
// bytes of their name, so that a short name is compared without following its pointer
// (Hot path: intern, once per decoded frame).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

#include <metrics/seeded_hash.h>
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
  // The same with two words the holder keeps beside the name for its owner (0 at first
  // sight), so that the owner finds its own state of a name in the same lookup: a receive
  // thread keeps there where the name stands in its pending counters and its pending timers
  // (the metrics server's pending_rounds.h says what a place holds), and a byte
  // (`mark`, 0 at first sight) in which the owner keeps what it learnt of the name's text at
  // first sight; it may hold any value below kNotUtf8. Valid until the next intern call.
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
    if (const auto it = names_.find(name); it != names_.end()) {
      if (it->first.mark == kNotUtf8) return std::nullopt;
      return tagged(*it);
    }
    return insert_if_utf8(name);
  }
  std::size_t size() const noexcept { return names_.size(); }
  // Forgets every name that only the holder still references, giving its memory back.
  // Returns how many went. Walks the whole table: call it when the owner knows names were
  // released (the aggregator evicted entries) or the table grew well past its last sweep.
  std::size_t sweep();

 private:
  // A name with a copy of its first bytes. Key and lookup are compared in the entry itself
  // when the name fits kHeadBytes; longer names compare the shared string.
  struct Key {
    static constexpr std::size_t kHeadBytes = 14;
    static constexpr std::uint8_t kLong = 0xff;  // short_length of a name over kHeadBytes

    SharedName name;
    std::uint8_t short_length = kLong;
    // kNotUtf8, or the owner's mark. Neither hash nor equality reads it, so the owner may
    // change it in a key of the table.
    mutable std::uint8_t mark = 0;
    char head[kHeadBytes] = {};

    Key(SharedName n, bool utf8) noexcept;
    std::string_view view() const noexcept { return *name; }
    bool equals(std::string_view text) const noexcept;
  };
  struct SeededHash {
    using is_transparent = void;
    using is_avalanching = void;  // well mixed: the table uses it as it is
    std::size_t seed;
    std::size_t operator()(std::string_view s) const noexcept;
    std::size_t operator()(const Key& k) const noexcept { return (*this)(k.view()); }
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view text, const Key& k) const noexcept { return k.equals(text); }
    bool operator()(const Key& k, std::string_view text) const noexcept { return k.equals(text); }
    bool operator()(const Key& a, const Key& b) const noexcept { return a.name == b.name || b.equals(a.view()); }
  };
  struct Known {
    std::size_t hash = 0;  // SharedNameHash
    std::uint64_t counter_place = 0;
    std::uint64_t timer_place = 0;
  };
  using Table = boost::unordered_flat_map<Key, Known, SeededHash, KeyEqual>;

  Tagged insert(std::string_view name, bool valid_utf8);
  std::optional<Tagged> insert_if_utf8(std::string_view name);
  static Tagged tagged(Table::value_type& entry) noexcept {
    return Tagged{HashedName(entry.first.name, entry.second.hash), entry.second.counter_place, entry.second.timer_place,
                  entry.first.mark};
  }

  Table names_;
};

inline std::size_t MetricNamesHolder::SeededHash::operator()(std::string_view s) const noexcept {
  // Every byte enters (unlike the id hash, which skips the last byte of long names), mixed
  // with the process seed so that table layouts cannot be predicted from outside.
  return static_cast<std::size_t>(seeded_hash(s, seed));
}

inline bool MetricNamesHolder::Key::equals(std::string_view text) const noexcept {
  if (short_length == kLong) return text.size() > kHeadBytes && text == *name;
  const std::size_t n = short_length;
  if (text.size() != n) return false;
  // Two overlapping loads cover 4 to 16 bytes without a call for a variable length.
  const char* a = text.data();
  const auto same = [&]<class Word>(Word) {
    Word x, y, u, v;
    std::memcpy(&x, a, sizeof(Word));
    std::memcpy(&y, head, sizeof(Word));
    std::memcpy(&u, a + n - sizeof(Word), sizeof(Word));
    std::memcpy(&v, head + n - sizeof(Word), sizeof(Word));
    return x == y && u == v;
  };
  if (n >= 8) return same(std::uint64_t{});
  if (n >= 4) return same(std::uint32_t{});
  return n == 0 || (a[0] == head[0] && a[n / 2] == head[n / 2] && a[n - 1] == head[n - 1]);
}

}  // namespace metrics
