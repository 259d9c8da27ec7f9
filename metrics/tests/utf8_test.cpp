#include <metrics/utf8.h>

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsMalformedText) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"a.b", true},
      {"caf\xC3\xA9", true},                        // é
      {"\xE2\x82\xAC", true},                       // €
      {"\xF0\x9D\x84\x9E", true},                   // U+1D11E
      {"\xF4\x8F\xBF\xBF", true},                   // U+10FFFF
      {"ascii.before.the.euro.\xE2\x82\xAC", true}, // past the eight-byte ASCII stride
      {"\xF4\x90\x80\x80", false},                  // beyond U+10FFFF
      {std::string("\xC0\x80", 2), false},          // overlong NUL
      {"\xC0\xAF", false},                          // overlong '/'
      {"\xE0\x80\xAF", false},                      // overlong '/' in three bytes
      {"\xED\xA0\x80", false},                      // surrogate
      {"\xE2\x82", false},                          // cut short
      {"\xC3", false},                              // cut short after the lead byte
      {"\x80", false},                              // lone continuation
      {"\xFF", false},                              // never a UTF-8 byte
      {"\xC3" "a", false},                          // missing continuation
      {"\xF8\x88\x80\x80\x80", false},              // five-byte form
      {"eight.ok\xE2\x82", false},                  // cut short after an ASCII stride
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metrics::is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    std::vector<std::byte> bytes(c.text.size());
    for (std::size_t i = 0; i < c.text.size(); ++i) bytes[i] = static_cast<std::byte>(c.text[i]);
    EXPECT_EQ(metrics::is_valid_utf8(std::span<const std::byte>(bytes)), c.valid) << testing::PrintToString(c.text);
  }
}

}  // namespace
