#pragma once
// SharedName: the immutable, reference-counted text of a metric name.
//
// The registry, CollectedMetric values, the aggregator's tables and snapshots all hold
// references to one block per name; copying a SharedName never copies the text. A name is one
// block (count, length and text, 8 bytes a reference) from the name arena: with a million
// names the name is most of what the aggregator holds for each.
// Hash and equality compare the text and accept std::string_view keys, so tables keyed by
// SharedName can be searched without building one.
//
// Threads: copies of one name may be taken and dropped on any thread (the count is atomic);
// the text never changes. A name made by a names holder (names_holder.h) also carries the
// holder's words (HolderWords), which only the thread that owns that holder reads or writes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

#include <metrics/seeded_hash.h>

namespace metrics {

// What a names holder keeps beside a name it made, for its owner (names_holder.h says what
// they mean), with one byte more in the block (holder_mark). Zero when the name is made.
struct HolderWords {
  std::uint64_t counter_place = 0;
  std::uint64_t timer_place = 0;
};

class SharedName {
 public:
  constexpr SharedName() noexcept = default;
  constexpr SharedName(std::nullptr_t) noexcept {}  // NOLINT: implicit like a null pointer
  SharedName(const SharedName& other) noexcept : block_(other.block_) { retain(); }
  SharedName(SharedName&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedName& operator=(const SharedName& other) noexcept {
    SharedName(other).swap(*this);
    return *this;
  }
  SharedName& operator=(SharedName&& other) noexcept {
    SharedName(std::move(other)).swap(*this);
    return *this;
  }
  ~SharedName() { release(); }

  // A new name with `text`; with `holder_words`, the block also has the words a names holder
  // keeps for its owner.
  static SharedName make(std::string_view text, bool holder_words = false);

  // The text. REQUIRES: not null.
  std::string_view operator*() const noexcept { return {block_->text(), block_->size}; }
  struct Arrow {
    std::string_view text;
    const std::string_view* operator->() const noexcept { return &text; }
  };
  Arrow operator->() const noexcept { return Arrow{**this}; }
  std::string_view view() const noexcept { return **this; }

  // The block's identity: equal for copies of one name, distinct for names made apart.
  const void* get() const noexcept { return block_; }
  explicit operator bool() const noexcept { return block_ != nullptr; }
  // How many SharedName hold this block (0 for null). Exact only while no other thread copies
  // or drops one.
  long use_count() const noexcept {
    return block_ == nullptr ? 0 : static_cast<long>(block_->count.load(std::memory_order_acquire));
  }
  // The holder's words and byte of a name made with them, else null. Only the owner of the
  // holder that made the name may use them.
  HolderWords* holder_words() const noexcept;
  std::uint8_t* holder_mark() const noexcept {
    return block_ != nullptr && block_->has_holder_words ? &block_->holder_mark : nullptr;
  }

  void swap(SharedName& other) noexcept { std::swap(block_, other.block_); }
  friend bool operator==(const SharedName& a, const SharedName& b) noexcept { return a.block_ == b.block_; }
  friend bool operator==(const SharedName& a, std::nullptr_t) noexcept { return a.block_ == nullptr; }

 private:
  // Laid out in one block of the name arena (name_arena.h) as [HolderWords, when present]
  // Block [text, no terminator]: a holder's name of 35 bytes takes 64.
  struct Block {
    std::atomic<std::uint32_t> count;
    std::uint32_t size;
    bool has_holder_words;
    std::uint8_t holder_mark;  // the holder owner's, as HolderWords
    const char* text() const noexcept { return reinterpret_cast<const char*>(this + 1); }
    char* text() noexcept { return reinterpret_cast<char*>(this + 1); }
  };
  explicit SharedName(Block* block) noexcept : block_(block) {}
  void retain() const noexcept {
    if (block_ != nullptr) block_->count.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (block_ != nullptr && block_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(block_);
  }
  static void destroy(Block* block) noexcept;

  Block* block_ = nullptr;
};

inline SharedName make_shared_name(std::string_view text) { return SharedName::make(text); }

struct HashedName;

struct SharedNameHash {
  using is_transparent = void;
  // Seeded per process: the names come from outside (seeded_hash.h).
  std::size_t operator()(std::string_view s) const noexcept { return static_cast<std::size_t>(seeded_hash(s)); }
  std::size_t operator()(const SharedName& s) const noexcept { return (*this)(*s); }
  inline std::size_t operator()(const HashedName& s) const noexcept;
};

// A name together with its SharedNameHash. A receiver that hashes a name once (to intern it)
// hands this down, so the tables need not hash the same text again.
//
// Lifetime rule: a HashedName refers to a SharedName object (the reference itself, not only
// its text), so it is valid only while that very object stays where it is. It is handed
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

// Whether two texts are equal, without a call for the usual name: a dozen or a few dozen
// bytes compare eight at a time (the last word overlapping), where a call to memcmp would cost
// more than the comparison. Hot path: every names holder lookup.
inline bool same_text(std::string_view a, std::string_view b) noexcept {
  constexpr std::size_t kInlineCompareBytes = 64;
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n < sizeof(std::uint64_t) || n > kInlineCompareBytes) return n == 0 || std::memcmp(a.data(), b.data(), n) == 0;
  const auto word = [](const char* at) noexcept {
    std::uint64_t w;
    std::memcpy(&w, at, sizeof(w));
    return w;
  };
  for (std::size_t at = 0; at + sizeof(std::uint64_t) < n; at += sizeof(std::uint64_t)) {
    if (word(a.data() + at) != word(b.data() + at)) return false;
  }
  return word(a.data() + n - sizeof(std::uint64_t)) == word(b.data() + n - sizeof(std::uint64_t));
}

struct SharedNameEqual {
  using is_transparent = void;
  static std::string_view view(std::string_view s) noexcept { return s; }
  static std::string_view view(const SharedName& s) noexcept { return *s; }
  static std::string_view view(const HashedName& s) noexcept { return *s.name; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept { return same_text(view(a), view(b)); }
};

}  // namespace metrics
