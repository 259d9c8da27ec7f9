/*
 * Keeps counts in fixed-size pages, created on first use inside one shared vector, storage_, and
 * found through directory_, whose entries pack a word offset with a code for the page's form.
 * add() starts a page sparse when the first amount is at most 255, otherwise at the width it
 * needs; when an amount does not fit, widen() copies the page to a larger form and add() tries
 * again. Allocating a page may move storage_, so pointers into it must be taken afresh afterwards.
 */
#include "paged_counts.h"

#include <algorithm>
#include <limits>

namespace velmard::aggregator::dataset {
namespace {

std::size_t pages_for(std::size_t slots) noexcept {
  return (slots + PagedCounts::kPageSlots - 1) / PagedCounts::kPageSlots;
}

// The width code (log2 of bytes) of the narrowest count that holds `value`.
std::uint32_t width_for(std::uint64_t value) noexcept {
  if (value <= std::numeric_limits<std::uint8_t>::max()) return 0;
  if (value <= std::numeric_limits<std::uint16_t>::max()) return 1;
  if (value <= std::numeric_limits<std::uint32_t>::max()) return 2;
  return 3;
}

}  // namespace

// Word 0 of the storage is never given to a page, so a real entry has a non-zero offset and 0 can
// mean an absent page.
PagedCounts::PagedCounts(std::size_t slots)
    : slots_(slots), directory_(pages_for(slots), 0), directory_address_(directory_.data()), storage_(1, 0) {}

PagedCounts::PagedCounts(const PagedCounts& other)
    : slots_(other.slots_),
      directory_(other.directory_),
      directory_address_(directory_.data()),
      storage_(other.storage_) {}

PagedCounts& PagedCounts::operator=(const PagedCounts& other) {
  slots_ = other.slots_;
  directory_ = other.directory_;
  directory_address_.store(directory_.data(), std::memory_order_relaxed);
  storage_ = other.storage_;
  last_counted_.store(nullptr, std::memory_order_relaxed);
  return *this;
}

void PagedCounts::grow(std::size_t slots) {
  if (slots <= slots_) return;
  slots_ = slots;
  directory_.resize(pages_for(slots), 0);
  directory_address_.store(directory_.data(), std::memory_order_relaxed);
}

template <class Count>
bool PagedCounts::try_add(std::uint64_t* page, std::size_t slot, std::uint64_t n) noexcept {
  const Count count = load<Count>(page, slot);
  if constexpr (sizeof(Count) < sizeof(std::uint64_t)) {
    // Compares with the room left so that the check itself cannot overflow: at 8 bits a count of
    // 250 accepts 5 and refuses 6, staying unchanged.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<Count>::max() - count)) return false;
  }
  store<Count>(page, slot, static_cast<Count>(count + n));  // 64-bit counts wrap
  return true;
}

// Pairs stay sorted by slot and packed at the front, with a count of 0 marking a free one. On
// false the word is unchanged, because only a local copy was edited and widen() still has to read
// the old counts.
bool PagedCounts::try_add_sparse(std::uint64_t* word, std::size_t slot, std::uint64_t n) noexcept {
  Pairs pairs = pairs_of(word);
  std::size_t k = 0;
  while (k < kSparsePairs && pair_count(pairs[k]) != 0 && pair_slot(pairs[k]) < slot) ++k;
  if (k < kSparsePairs && pair_count(pairs[k]) != 0 && pair_slot(pairs[k]) == slot) {
    const std::uint64_t count = pair_count(pairs[k]) + n;
    // The amount is tested as well because a huge one could wrap the sum back below 256.
    if (n > 0xFF || count > 0xFF) return false;
    pairs[k] = static_cast<std::uint16_t>(count << 8 | slot);
  } else {
    if (n > 0xFF || pair_count(pairs[kSparsePairs - 1]) != 0) return false;  // too large, or full
    for (std::size_t j = kSparsePairs - 1; j > k; --j) pairs[j] = pairs[j - 1];
    pairs[k] = static_cast<std::uint16_t>(n << 8 | slot);
  }
  std::memcpy(word, pairs.data(), sizeof pairs);
  return true;
}

void PagedCounts::add(std::size_t index, std::uint64_t n) {
  if (n == 0) return;
  const std::size_t page = index / kPageSlots;
  const std::size_t slot = index % kPageSlots;
  // Ends because each failure leaves the page in a wider form and a 64-bit page accepts any
  // amount. The page's address is computed anew on each pass, since widen() may move storage_.
  for (;;) {
    std::uint32_t entry = directory_[page];
    if (entry == 0) entry = directory_[page] = allocate_page(n <= 0xFF ? kSparse : width_for(n));
    std::uint64_t* words = storage_.data() + (entry >> kCodeBits);
    const std::uint32_t code = entry & kCodeMask;
    const bool added = code == kSparse
                           ? try_add_sparse(words, slot, n)
                           : with_dense_width(code, [&]<class Count>(Count) { return try_add<Count>(words, slot, n); });
    if (added) return;
    // A sum that wraps still moves the page up one width; at 64 bits the count wraps.
    widen(page, load_any(words, entry & kCodeMask, slot) + n);
  }
}

void PagedCounts::add_one_each(std::span<const std::uint16_t> slots) {
  const std::uint32_t* directory = directory_.data();
  // Finding a count needs its directory entry, so the entries are fetched first in a pass of their
  // own.
  for (const std::size_t index : slots) __builtin_prefetch(directory + index / kPageSlots);
  for (const std::size_t index : slots) prefetch_count(index);
  // A run of one slot is added at once: values of one timer often share their slot, and
  // adding them one by one would wait for each store before the next load.
  for (std::size_t k = 0; k < slots.size();) {
    const std::size_t index = slots[k];
    std::size_t n = 1;
    while (k + n < slots.size() && slots[k + n] == index) ++n;
    k += n;
    // Read again for each run, as add() may have replaced the page.
    const std::uint32_t entry = directory_[index / kPageSlots];
    const std::uint32_t code = entry & kCodeMask;
    if (entry != 0 && code != kSparse) {
      std::uint64_t* words = storage_.data() + (entry >> kCodeBits);
      const std::size_t slot = index % kPageSlots;
      if (with_dense_width(code, [&]<class Count>(Count) { return try_add<Count>(words, slot, n); })) {
        // The code is log2 of the width in bytes, so slot 10 of a 32-bit page lies 10 << 2 = 40
        // bytes in.
        last_counted_.store(reinterpret_cast<const unsigned char*>(words) + (slot << code), std::memory_order_relaxed);
        continue;
      }
    }
    add(index, n);  // a page to create, a sparse page, or a count that outgrows its width
  }
}

std::uint64_t PagedCounts::load_any(const std::uint64_t* page, std::uint32_t code, std::size_t slot) noexcept {
  if (code == kSparse) {
    for (const std::uint16_t pair : pairs_of(page)) {
      if (pair_count(pair) != 0 && pair_slot(pair) == slot) return pair_count(pair);
    }
    return 0;
  }
  return with_dense_width(code, [&]<class Count>(Count) -> std::uint64_t { return load<Count>(page, slot); });
}

PagedCounts::PageForm PagedCounts::form_of_page(std::size_t index) const noexcept {
  const std::uint32_t entry = directory_[index / kPageSlots];
  if (entry == 0) return PageForm::Absent;
  const std::uint32_t code = entry & kCodeMask;
  if (code == kSparse) return PageForm::Sparse;
  return static_cast<PageForm>(static_cast<std::uint32_t>(PageForm::Bits8) + code);
}

std::uint64_t PagedCounts::get(std::size_t index) const noexcept {
  const std::uint32_t entry = directory_[index / kPageSlots];
  if (entry == 0) return 0;
  return load_any(words_of(storage_, entry), entry & kCodeMask, index % kPageSlots);
}

std::uint32_t PagedCounts::allocate_page(std::uint32_t code) {
  const std::size_t words = code == kSparse ? 1 : kPageWordsNarrowest << code;
  const std::size_t first = storage_.size();
  if (first + words > storage_.capacity()) {
    // Grow by half rather than doubling: the storage is what a timer costs.
    storage_.reserve(std::max(first + words, storage_.capacity() + storage_.capacity() / 2));
  }
  // The resize zero-fills even where clear() left older contents in the kept capacity, so a new
  // page starts with no counts.
  storage_.resize(first + words, 0);
  return static_cast<std::uint32_t>(first << kCodeBits) | code;
}

void PagedCounts::widen(std::size_t page, std::uint64_t wanted) {
  const std::uint32_t old_entry = directory_[page];
  const std::uint32_t old_code = old_entry & kCodeMask;
  // A full sparse page of small counts goes to 8 bits. A dense page moves up at least one width,
  // and further if needed: an 8-bit page asked to hold 70000 goes straight to 32 bits.
  const std::uint32_t width = old_code == kSparse ? width_for(wanted) : std::max(width_for(wanted), old_code + 1);
  const std::uint32_t entry = allocate_page(width);  // may move storage_: offsets, not pointers
  std::uint64_t* to = storage_.data() + (entry >> kCodeBits);
  const std::uint64_t* from = words_of(storage_, old_entry);
  with_dense_width(width, [&]<class Count>(Count) {
    for (std::size_t slot = 0; slot < kPageSlots; ++slot) {
      // Only the old counts are copied; add() applies the new amount on its next pass.
      store<Count>(to, slot, static_cast<Count>(load_any(from, old_code, slot)));
    }
  });
  directory_[page] = entry;  // the old copy stays unused until clear()
}

// Makes every page absent and also drops the copies that widen() left behind. The vectors keep
// their capacity, so refilling needs no allocation until that is exceeded.
void PagedCounts::clear() noexcept {
  std::fill(directory_.begin(), directory_.end(), 0);
  storage_.resize(1);
  last_counted_.store(nullptr, std::memory_order_relaxed);
}

}  // namespace velmard::aggregator::dataset
