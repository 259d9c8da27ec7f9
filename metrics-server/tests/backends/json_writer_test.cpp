/*
 * Checks the text format_double gives for a table of doubles: whole numbers, small and large
 * exponents, rounding residue, and the NaN and infinity that JSON has no number for.
 */
#include <metrics_server/backends/json_writer.h>

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace velmard::aggregator::backends::json {
namespace {

TEST(JsonWriter, ShortestDoubles) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{42.0, "42.0"},       {0.0, "0.0"},       {-2.5, "-2.5"},       {0.99, "0.99"},
               {1234.5, "1234.5"},   {0.0001, "0.0001"}, {1e-7, "1e-7"},       {1.5e-7, "1.5e-7"},
               {1e15, "1000000000000000.0"},             {1e17, "1e17"},
               {18446744073709551615.0, "1.8446744073709552e19"},
               {0.1 + 0.2, "0.30000000000000004"},       {std::numeric_limits<double>::quiet_NaN(), "null"},
               {std::numeric_limits<double>::infinity(), "null"}};
  // 18446744073709551615.0 is stored as 2^64, so 17 digits are enough for it.
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace velmard::aggregator::backends::json
