#pragma once
// PagedCounts: the slot counts of one HdrHistogram, stored so that memory follows the values
// actually recorded rather than the range they span. A timer of values from 1 µs to 10 s spans
// about 25,000 slots (200 KB as 64-bit counts); a thousand values spread over that range take
// about 6 KB. A plain value: not thread-safe, copy and move freely.
// Hot path: add (no allocation unless a page is created or widened).
//
// The encoding, in one place (PageForm names its states; form_of_page shows them to tests):
// - Slots are grouped in pages of kPageSlots. A page exists only once one of its slots is
//   counted (Absent before).
// - While at most kSparsePairs of its slots are counted, each below 256, a page is one word of
//   (slot, count) byte pairs (Sparse). A page born with a larger count is dense at once.
// - A dense page holds every count in one width, the narrowest (Bits8 to Bits64) that fitted
//   the largest count when the page was made. A count that outgrows it moves the whole page to
//   a new copy at least one width wider, never narrower; a fifth slot or a count of 256 moves a
//   sparse page to the narrowest dense width that holds its counts. Counts of 64 bits wrap
//   like plain integers.
// - Directory entries name a page by its first word in the storage and its form's code: the
//   code is the log2 of the dense width in bytes, so every operation on a dense page is written
//   once, as a template over its count type, and picked by with_dense_width.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace velmard::aggregator::dataset {

class PagedCounts {
 public:
  static constexpr std::size_t kPageSlots = 64;
  static constexpr std::size_t kSparsePairs = 4;

  // `slots` slots, every count 0, no page allocated.
  explicit PagedCounts(std::size_t slots);
  PagedCounts(const PagedCounts& other);
  PagedCounts& operator=(const PagedCounts& other);

  // Number of slots covered.
  std::size_t size() const noexcept { return slots_; }
  // Covers at least `slots` slots; existing counts stay, new slots count 0.
  void grow(std::size_t slots);

  // REQUIRES: index < size().
  std::uint64_t get(std::size_t index) const noexcept;
  // Adds `n` to the count of slot `index`. REQUIRES: index < size().
  void add(std::size_t index, std::uint64_t n);

  // Adds 1 to the count of each of `slots` (a slot may come more than once), every slot's
  // count looked up before any is counted so that their cache misses overlap; a count that
  // fits its dense page is added in line, a run of one slot at once. REQUIRES: every slot <
  // size().
  void add_one_each(std::span<const std::uint16_t> slots);

  // Hints that slot `index` is about to be added to: the first call brings its directory
  // entry closer, the second (once that arrived) its count. Batches of adds issue both for
  // every slot first, so that their cache misses overlap.
  // prefetch_entry may run in any thread at the same time as any other member: it reads only
  // the directory's address, and prefetching a stale or out-of-range address is harmless.
  void prefetch_entry(std::size_t index) const noexcept {
    const auto base = reinterpret_cast<std::uintptr_t>(directory_address_.load(std::memory_order_relaxed));
    __builtin_prefetch(reinterpret_cast<const void*>(base + index / kPageSlots * sizeof(std::uint32_t)), 0);
  }
  // Brings the count that the last add_one_each added to closer: values of one timer tend to
  // fall where the last ones did. Any thread, any time, like prefetch_entry: it reads only an
  // address, which may be stale.
  void prefetch_last_counted() const noexcept { __builtin_prefetch(last_counted_.load(std::memory_order_relaxed), 1); }
  // REQUIRES: index < size().
  void prefetch_count(std::size_t index) const noexcept {
    const std::uint32_t entry = directory_[index / kPageSlots];
    if (entry == 0) return;
    const auto* page = reinterpret_cast<const unsigned char*>(words_of(storage_, entry));
    const std::uint32_t code = entry & kCodeMask;
    __builtin_prefetch(code == kSparse ? page : page + ((index % kPageSlots) << code), 1);
  }

  // Every count back to 0; the pages are released into the storage kept for reuse.
  void clear() noexcept;

  // Calls f(index, count) for every slot in [begin, end) whose count is not 0, in ascending
  // order of index, while f returns true. Returns false when f stopped the walk.
  template <class F>
  bool walk_nonzero(std::size_t begin, std::size_t end, F&& f) const;

  enum class PageForm : std::uint8_t { Absent, Sparse, Bits8, Bits16, Bits32, Bits64 };
  // How the page holding slot `index` is stored. REQUIRES: index < size().
  PageForm form_of_page(std::size_t index) const noexcept;

  // Bytes of heap this object holds (directory and page storage, reserved capacity included).
  std::size_t allocated_bytes() const noexcept {
    return directory_.capacity() * sizeof(std::uint32_t) + storage_.capacity() * sizeof(std::uint64_t);
  }

 private:
  // A directory entry: 0 for a page that does not exist, else (word << 3) | code, the page's
  // first word in storage_ and either the log2 of its count width in bytes (0..3) or kSparse.
  static constexpr std::uint32_t kCodeBits = 3;
  static constexpr std::uint32_t kCodeMask = 7;
  static constexpr std::uint32_t kSparse = 4;
  // Calls f with a value of the count type of dense code `code` (0 to 3) and returns what it
  // returns: the one switch over widths.
  template <class F>
  static decltype(auto) with_dense_width(std::uint32_t code, F&& f) {
    switch (code) {
      case 0: return f(std::uint8_t{});
      case 1: return f(std::uint16_t{});
      case 2: return f(std::uint32_t{});
      default: return f(std::uint64_t{});
    }
  }
  static const std::uint64_t* words_of(const std::vector<std::uint64_t>& storage, std::uint32_t entry) noexcept {
    return storage.data() + (entry >> kCodeBits);
  }

  // A sparse page: kSparsePairs pairs of 16 bits, slot in the low byte and count (0: unused)
  // in the high byte; used pairs come first, in ascending order of slot.
  using Pairs = std::array<std::uint16_t, kSparsePairs>;
  static Pairs pairs_of(const std::uint64_t* word) noexcept {
    Pairs pairs;
    std::memcpy(pairs.data(), word, sizeof pairs);
    return pairs;
  }
  static std::size_t pair_slot(std::uint16_t pair) noexcept { return pair & 0xFF; }
  static std::uint64_t pair_count(std::uint16_t pair) noexcept { return pair >> 8; }
  // Adds n to `slot` in the sparse page at `word`; false when the page must become dense.
  static bool try_add_sparse(std::uint64_t* word, std::size_t slot, std::uint64_t n) noexcept;
  static_assert(sizeof(Pairs) == sizeof(std::uint64_t));
  static constexpr std::size_t kPageWordsNarrowest = kPageSlots / sizeof(std::uint64_t);

  template <class Count>
  static Count load(const std::uint64_t* page, std::size_t slot) noexcept {
    Count count;
    std::memcpy(&count, reinterpret_cast<const unsigned char*>(page) + slot * sizeof(Count), sizeof(Count));
    return count;
  }
  template <class Count>
  static void store(std::uint64_t* page, std::size_t slot, Count count) noexcept {
    std::memcpy(reinterpret_cast<unsigned char*>(page) + slot * sizeof(Count), &count, sizeof(Count));
  }
  template <class Count>
  static bool try_add(std::uint64_t* page, std::size_t slot, std::uint64_t n) noexcept;
  static std::uint64_t load_any(const std::uint64_t* page, std::uint32_t code, std::size_t slot) noexcept;

  // A zeroed page of `code` at the end of storage_; returns its directory entry.
  std::uint32_t allocate_page(std::uint32_t code);
  // Moves page `page` to the narrowest dense width that holds every count and `wanted`.
  void widen(std::size_t page, std::uint64_t wanted);

  template <class Count, class F>
  bool walk_page(const std::uint64_t* page, std::size_t first_index, std::size_t from, std::size_t to, F& f) const {
    for (std::size_t slot = from; slot < to; ++slot) {
      const Count count = load<Count>(page, slot);
      if (count != 0 && !f(first_index + slot, static_cast<std::uint64_t>(count))) return false;
    }
    return true;
  }

  std::size_t slots_;
  std::vector<std::uint32_t> directory_;  // one entry per page
  // directory_.data(), readable by prefetch_entry from other threads.
  std::atomic<const std::uint32_t*> directory_address_;
  // Where add_one_each last added, for prefetch_last_counted (null at first).
  std::atomic<const void*> last_counted_{nullptr};
  std::vector<std::uint64_t> storage_;  // word 0 unused, so that no entry of a page is 0
};

template <class F>
bool PagedCounts::walk_nonzero(std::size_t begin, std::size_t end, F&& f) const {
  if (end > slots_) end = slots_;
  for (std::size_t page = begin / kPageSlots; begin < end; ++page) {
    const std::size_t first = page * kPageSlots;
    const std::size_t to = end - first < kPageSlots ? end - first : kPageSlots;
    const std::size_t from = begin - first;
    begin = first + kPageSlots;
    const std::uint32_t entry = directory_[page];
    if (entry == 0) continue;
    const std::uint64_t* words = words_of(storage_, entry);
    const std::uint32_t code = entry & kCodeMask;
    if (code == kSparse) {
      for (const std::uint16_t pair : pairs_of(words)) {
        if (pair_count(pair) == 0) break;
        const std::size_t slot = pair_slot(pair);
        if (slot >= from && slot < to && !f(first + slot, pair_count(pair))) return false;
      }
      continue;
    }
    const bool go_on = with_dense_width(code, [&]<class Count>(Count) { return walk_page<Count>(words, first, from, to, f); });
    if (!go_on) return false;
  }
  return true;
}

}  // namespace velmard::aggregator::dataset
