#include <metrics_server/aggregator/dataset/paged_counts.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velmard::aggregator::dataset::PagedCounts;
constexpr std::size_t kPage = PagedCounts::kPageSlots;

std::vector<std::pair<std::size_t, std::uint64_t>> walk(const PagedCounts& counts, std::size_t begin, std::size_t end,
                                                        std::size_t stop_after = SIZE_MAX) {
  std::vector<std::pair<std::size_t, std::uint64_t>> seen;
  counts.walk_nonzero(begin, end, [&](std::size_t index, std::uint64_t count) {
    seen.emplace_back(index, count);
    return seen.size() < stop_after;
  });
  return seen;
}

// The encoding as a table: each add, the form its page must take, and a model of plain
// 64-bit counts that every slot must still match, over adds that cross every width in pages
// next to untouched ones.
TEST(PagedCounts, MatchPlainCountsAcrossWidthsAndPages) {
  using Form = PagedCounts::PageForm;
  struct Add {
    std::size_t index;
    std::uint64_t n;
    Form form;  // of the page holding `index`, after the add
  };
  PagedCounts counts(10 * kPage);
  std::map<std::size_t, std::uint64_t> model;
  const Add adds[] = {
      {0, 1, Form::Sparse},
      {kPage - 1, 255, Form::Sparse},
      {kPage - 1, 1, Form::Bits16},                      // 256 leaves the pairs for 16 bits
      {3 * kPage, 70'000, Form::Bits32},                 // a page born dense
      {3 * kPage + 1, 1, Form::Bits32},
      {3 * kPage, std::uint64_t{1} << 40, Form::Bits64},
      {9 * kPage + 5, 3, Form::Sparse},
      {kPage - 2, 65'536, Form::Bits32},                 // 16 -> 32 bits
      {9 * kPage + 5, UINT64_MAX - 3, Form::Bits64},     // sparse -> 64 bits in one step
      {5 * kPage + 40, 1, Form::Sparse},
      {5 * kPage + 3, 2, Form::Sparse},
      {5 * kPage + 63, 1, Form::Sparse},
      {5 * kPage + 10, 4, Form::Sparse},                 // every pair used
      {5 * kPage + 3, 250, Form::Sparse},                // 252 still fits a pair
      {5 * kPage + 7, 1, Form::Bits8},                   // a fifth slot: dense, narrowest width
      {5 * kPage + 7, 300, Form::Bits16},
      {5 * kPage + 7, 0, Form::Bits16},                  // nothing added, nothing moves
  };
  EXPECT_EQ(counts.form_of_page(0), Form::Absent);
  for (const Add& add : adds) {
    counts.add(add.index, add.n);
    model[add.index] += add.n;
    ASSERT_EQ(counts.form_of_page(add.index), add.form) << "after adding " << add.n << " to " << add.index;
    for (auto [i, c] : model) ASSERT_EQ(counts.get(i), c) << "slot " << i << " after adding " << add.n << " to " << add.index;
  }
  EXPECT_EQ(counts.form_of_page(2 * kPage), Form::Absent);
  EXPECT_EQ(counts.get(2 * kPage), 0u) << "a page never touched";

  std::vector<std::pair<std::size_t, std::uint64_t>> expected(model.begin(), model.end());
  EXPECT_EQ(walk(counts, 0, counts.size()), expected);
  // Ranges that start and end inside pages, and a walk stopped early.
  EXPECT_EQ(walk(counts, kPage - 1, 3 * kPage + 1), (decltype(expected){{kPage - 1, 256}, {3 * kPage, 70'000 + (std::uint64_t{1} << 40)}}));
  EXPECT_EQ(walk(counts, 1, kPage - 1), (decltype(expected){{kPage - 2, 65'536}}));
  EXPECT_EQ(walk(counts, 0, counts.size(), 2).size(), 2u);
  EXPECT_FALSE(counts.walk_nonzero(0, counts.size(), [](std::size_t, std::uint64_t) { return false; }));
}

// Batches of slots (add_one_each) against the same slots added one by one, from a start in
// which every form is present: counts that reach the edge of their width inside the batch, a
// slot repeated, pages to create, sparse pages that fill up.
TEST(PagedCounts, AddingOneToEachOfABatchMatchesAddingThemOneByOne) {
  using Form = PagedCounts::PageForm;
  auto start = [] {
    PagedCounts counts(8 * kPage);
    counts.add(0, 254);                   // sparse, one short of its pair's top
    counts.add(kPage, 1);
    counts.add(kPage + 1, 1);
    counts.add(kPage + 2, 1);
    counts.add(kPage + 3, 1);
    counts.add(kPage + 4, 254);           // Bits8, one short of its top
    counts.add(2 * kPage + 9, 65'534);    // Bits16
    counts.add(3 * kPage, UINT64_MAX);    // Bits64, wraps
    return counts;
  };
  struct Case {
    const char* what;
    std::vector<std::uint16_t> slots;
    std::vector<std::pair<std::size_t, Form>> forms;  // after the batch
  };
  const std::vector<Case> cases = {
      {"counts in line in dense pages", {kPage + 1, 2 * kPage + 10, kPage + 1}, {{kPage, Form::Bits8}}},
      {"a count that outgrows its width inside the batch",
       {kPage + 4, kPage + 4, 2 * kPage + 9, 2 * kPage + 9, kPage + 5},
       {{kPage, Form::Bits16}, {2 * kPage, Form::Bits32}}},
      {"a wrapping 64-bit count", {3 * kPage, 3 * kPage + 1}, {{3 * kPage, Form::Bits64}}},
      {"pages to create and sparse pages that fill up",
       {5 * kPage, 5 * kPage + 1, 5 * kPage, 0, 0, 1, 2, 3, 4, 7 * kPage + 63},
       {{5 * kPage, Form::Sparse}, {0, Form::Bits16}, {7 * kPage, Form::Sparse}}},
      {"an empty batch", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PagedCounts batched = start(), one_by_one = start();
    batched.add_one_each(c.slots);
    for (const std::size_t slot : c.slots) one_by_one.add(slot, 1);
    EXPECT_EQ(walk(batched, 0, batched.size()), walk(one_by_one, 0, one_by_one.size()));
    for (auto [index, form] : c.forms) EXPECT_EQ(batched.form_of_page(index), form) << "page of " << index;
  }
}

// A page with few counted slots walks them in ascending order whatever order they came in,
// and also within a part of the page.
TEST(PagedCounts, FewSlotsOfAPageWalkInOrder) {
  PagedCounts counts(2 * kPage);
  const std::pair<std::size_t, std::uint64_t> adds[] = {{kPage + 50, 3}, {kPage + 2, 4}, {kPage + 63, 2}, {kPage + 20, 1}};
  for (auto [slot, n] : adds) counts.add(slot, n);
  EXPECT_EQ(walk(counts, 0, counts.size()),
            (std::vector<std::pair<std::size_t, std::uint64_t>>{
                {kPage + 2, 4}, {kPage + 20, 1}, {kPage + 50, 3}, {kPage + 63, 2}}));
  EXPECT_EQ(walk(counts, kPage + 3, kPage + 51),
            (std::vector<std::pair<std::size_t, std::uint64_t>>{{kPage + 20, 1}, {kPage + 50, 3}}));
  counts.add(kPage + 2, 0);
  EXPECT_EQ(walk(counts, 0, counts.size()).size(), 4u) << "adding nothing adds no slot";
}

TEST(PagedCounts, GrowKeepsCountsAndClearEmptiesEveryPage) {
  PagedCounts counts(kPage);
  counts.add(5, 300);
  counts.grow(4 * kPage + 1);
  EXPECT_EQ(counts.size(), 4 * kPage + 1);
  EXPECT_EQ(counts.get(5), 300u);
  counts.add(4 * kPage, 2);
  EXPECT_EQ(counts.get(4 * kPage), 2u);

  counts.clear();
  EXPECT_TRUE(walk(counts, 0, counts.size()).empty());
  EXPECT_EQ(counts.size(), 4 * kPage + 1) << "the range stays";
  counts.add(5, 1);
  EXPECT_EQ(counts.get(5), 1u) << "a page after clear starts from 0";
}

}  // namespace
