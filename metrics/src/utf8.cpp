/*
 * Validates text in one forward pass, eight ASCII bytes at a time where possible, otherwise
 * decoding one sequence to its code point and checking that value against what its length may
 * carry.
 */
#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace metrics {
namespace {

// Whether the 8 bytes at `p` are all ASCII.
bool ascii8(const unsigned char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof(word));
  // A byte outside ASCII has its top bit set; byte order does not matter here.
  return (word & 0x8080808080808080ULL) == 0;
}

bool is_continuation(unsigned byte) noexcept { return (byte & 0xC0) == 0x80; }

bool valid(const unsigned char* text, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 8 && ascii8(text + i)) {  // names are mostly ASCII
      i += 8;
      continue;
    }
    const unsigned lead = text[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    unsigned lowest;  // smallest code point this length may carry (rejects overlong forms)
    unsigned code;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1, lowest = 0x80, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, lowest = 0x800, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, lowest = 0x10000, code = lead & 0x07;
    } else {
      // A continuation byte without a lead, or a lead of 0xF8 and above.
      return false;
    }
    // Keeps the loop inside the text: a three-byte lead with only two bytes left has extra = 2 and
    // is refused.
    if (n - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const unsigned byte = text[i + k];
      if (!is_continuation(byte)) return false;
      code = (code << 6) | (byte & 0x3F);
    }
    // C0 AF decodes to 0x2F, below 0x80, so it is overlong; ED A0 80 decodes to 0xD800, a
    // surrogate.
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  return valid(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

bool is_valid_utf8(std::span<const std::byte> text) noexcept {
  return valid(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

}  // namespace metrics
