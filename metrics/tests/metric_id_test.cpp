/*
 * Pins the mapping from metric names to 64-bit ids. Fixed reference values guard the exact
 * numbers, while the other tests change one byte at a time to show which bytes affect the id
 * around the length boundaries.
 */
#include <metrics/metric.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct IdCase {
  std::string name;
  std::uint64_t id;
};

class MetricIdVectors : public ::testing::TestWithParam<IdCase> {};

TEST_P(MetricIdVectors, MatchesTheDatabaseSide) {
  EXPECT_EQ(metrics::MetricId::from_name(GetParam().name).value, GetParam().id) << GetParam().name;
}

// The last two names have 18 characters and differ only in the final one, so they share an id.
INSTANTIATE_TEST_SUITE_P(
    ReferenceValues, MetricIdVectors,
    ::testing::Values(IdCase{"", 0x42bc986dc5eec4d3ULL}, IdCase{"abc", 0xb4808df22d44ffcfULL},
                      IdCase{"abcd", 0x8cd6fedc542c39e1ULL}, IdCase{"abcdefghi", 0x1958d0433e7579faULL},
                      IdCase{"0123456789abcdefg", 0xbc763654215cc584ULL},
                      IdCase{std::string(49, 'x'), 0x4b59dc48278d6857ULL},
                      IdCase{"0123456789abcdefgZ", 0xc3e6bd97386bd2d0ULL},
                      IdCase{"0123456789abcdefg0", 0xc3e6bd97386bd2d0ULL}));

TEST(MetricId, RendersAsDecimal) {
  EXPECT_EQ(metrics::MetricId::from_name("").to_string(), "4808886099364463827");
  EXPECT_EQ(metrics::MetricId::from_name("abc").to_string(), "13006551795127091151");
}

// Lengths on both sides of the 16/17 and 48/49 branches: the last byte of a name of 17 bytes
// or more is ignored, every byte of a shorter one counts.
TEST(MetricId, LastByteCountsOnlyUpTo16Bytes) {
  for (std::size_t n : {1u, 3u, 4u, 8u, 9u, 16u, 17u, 48u, 49u, 96u, 97u}) {
    std::string a(n, 'q');
    std::string b = a;
    b.back() = 'r';
    const bool same = metrics::MetricId::from_name(a) == metrics::MetricId::from_name(b);
    // Equality is expected from 17 bytes on and inequality below that, so both directions are
    // checked by one comparison.
    EXPECT_EQ(same, n >= 17) << "length " << n;
  }
}

TEST(MetricId, EveryOtherByteCountsOnBothSidesOfBoundaries) {
  for (std::size_t n : {16u, 17u, 48u, 49u}) {
    const std::string base(n, 'q');
    // The bound i + 1 < n leaves out the last byte, which the test above covers.
    for (std::size_t i = 0; i + 1 < n; ++i) {
      std::string changed = base;
      changed[i] = 'r';
      EXPECT_NE(metrics::MetricId::from_name(base), metrics::MetricId::from_name(changed))
          << "length " << n << " byte " << i;
    }
  }
}

}  // namespace
