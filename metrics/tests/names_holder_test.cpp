#include <metrics/names_holder.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(NamesHolderTest, EqualNamesShareOneStringUntilNobodyElseHoldsIt) {
  metrics::MetricNamesHolder names;
  const metrics::SharedName held = names.intern("held");
  EXPECT_EQ(names.intern("held").get(), held.get());
  for (int i = 0; i < 1000; ++i) names.intern("gone." + std::to_string(i));
  EXPECT_EQ(names.size(), 1001u);

  EXPECT_EQ(names.sweep(), 1000u);
  EXPECT_EQ(names.size(), 1u);
  EXPECT_EQ(names.intern("held").get(), held.get()) << "a name still referenced stays interned";
  EXPECT_EQ(*names.intern("gone.7"), "gone.7") << "a swept name is interned afresh";
  EXPECT_EQ(names.sweep(), 1u);
}

}  // namespace
