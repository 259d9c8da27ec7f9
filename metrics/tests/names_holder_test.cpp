#include <metrics/names_holder.h>

#include <string>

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

TEST(MetricNamesHolder, TagStaysWithItsNameUntilTheNameIsSwept) {
  metrics::MetricNamesHolder holder;
  EXPECT_EQ(holder.intern_tagged("a").tag, 0u) << "a new name's tag";
  holder.intern_tagged("a").tag = 7;
  for (int i = 0; i < 1000; ++i) holder.intern_tagged("other." + std::to_string(i)).tag = 1;  // the table grows
  EXPECT_EQ(holder.intern_tagged("a").tag, 7u);
  EXPECT_EQ(holder.sweep(), 1001u);
  EXPECT_EQ(holder.intern_tagged("a").tag, 0u) << "a name seen anew starts afresh";
}

}  // namespace
