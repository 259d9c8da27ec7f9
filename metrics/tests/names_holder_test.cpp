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

}  // namespace
