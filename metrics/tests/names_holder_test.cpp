/*
 * Checks the table that keeps one shared string per distinct name. Equal bytes must lead to the
 * same string and the same per-name places, until a sweep drops the name. Identity is compared by
 * pointer, since equal text alone would not prove sharing.
 */
#include <metrics/names_holder.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(MetricNamesHolder, EqualNamesShareOneString) {
  metrics::MetricNamesHolder holder;
  auto a = holder.intern("a.long.name.over.seventeen.bytes1");
  auto b = holder.intern(std::string("a.long.name.over.seventeen.bytes1"));
  auto c = holder.intern("a.long.name.over.seventeen.bytes2");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(*c, "a.long.name.over.seventeen.bytes2");
  EXPECT_EQ(holder.size(), 2u);
}

TEST(MetricNamesHolder, PlaceStaysWithItsNameUntilTheNameIsSwept) {
  metrics::MetricNamesHolder holder;
  EXPECT_EQ(holder.intern_tagged("a").counter_place, 0u) << "a new name's counter place";
  // The assignment must reach the holder's own record, not a copy, because later calls look the
  // name up again and read the 7 back, even after 1000 insertions.
  holder.intern_tagged("a").counter_place = 7;
  for (int i = 0; i < 1000; ++i) holder.intern_tagged("other." + std::to_string(i)).counter_place = 1;  // the table grows
  EXPECT_EQ(holder.intern_tagged("a").counter_place, 7u);
  // The test keeps no handle to any name, so the sweep takes them all: "a" and the 1000 others.
  EXPECT_EQ(holder.sweep(), 1001u);
  EXPECT_EQ(holder.intern_tagged("a").counter_place, 0u) << "a name seen anew starts afresh";
}

// Names of every length around the bytes kept in the entry, which differ from each other in
// a single byte: each one is found again, and only as itself.
TEST(MetricNamesHolder, NamesThatDifferInOneByteStayApart) {
  metrics::MetricNamesHolder holder;
  std::vector<std::string> names;
  // Each length gives the base name and one variant per byte, so length 3 gives nnn, mnn, nmn and
  // nnm. Length 0 adds the empty name. Over lengths 0 to 40 that makes 861 distinct names.
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string base(length, 'n');
    names.push_back(base);
    for (std::size_t at = 0; at < length; ++at) {
      std::string variant = base;
      variant[at] = 'm';
      names.push_back(variant);
    }
  }
  std::vector<const void*> strings;
  // Only the addresses are kept and the handles are dropped at once. The names stay in the table
  // because nothing sweeps it during the test.
  for (const auto& name : names) strings.push_back(holder.intern(name).get());
  ASSERT_EQ(holder.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto again = holder.intern(std::string(names[i]));  // another buffer, the same bytes
    EXPECT_EQ(again.get(), strings[i]) << names[i];
    EXPECT_EQ(*again, names[i]);
  }
}

TEST(MetricNamesHolder, OnlyValidUtf8IsInternedWhenTheCallerLeavesTheCheckToTheHolder) {
  metrics::MetricNamesHolder holder;
  const std::string bad = "bad\xFF";
  EXPECT_FALSE(holder.intern_tagged_if_utf8(bad).has_value()) << "a new invalid name";
  // A refused name must leave no entry behind.
  EXPECT_EQ(holder.size(), 0u);
  (void)holder.intern(bad);  // another caller interns it unchecked
  // Finding the name in the table is not enough to accept it: the unchecked intern above put it
  // there without making it valid.
  EXPECT_FALSE(holder.intern_tagged_if_utf8(bad).has_value()) << "a known invalid name";
  const auto good = holder.intern_tagged_if_utf8("g\xC3\xA9");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good->name.name, "g\xC3\xA9");
  EXPECT_EQ(holder.intern_tagged_if_utf8("g\xC3\xA9")->name.name.get(), good->name.name.get());
}

}  // namespace
