// The reader of the interval a stop leaves for the next start, on arbitrary files: a refusal
// or a carried interval whose writing gives back the very bytes read (the layout admits one
// encoding of each interval). The input is read a second time with its checksum made right,
// so that the fuzzer reaches the body's checks behind it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <zlib.h>

#include <metrics/utf8.h>

#include <metrics_server/aggregator/carry_over.h>

#include "fuzz_support.h"

namespace {

namespace agg = velmard::aggregator;

void check(const std::vector<std::uint8_t>& bytes) {
  auto carry = agg::decode(bytes);
  if (!carry) {
    FUZZ_CHECK(!agg::fault_text(carry.error().fault).empty());
    return;
  }
  const std::string again = agg::encode(*carry);
  FUZZ_CHECK(again.size() == bytes.size() && std::equal(again.begin(), again.end(), bytes.begin(),
                                                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
  FUZZ_CHECK(carry->interval_nanos >= 1'000'000'000);
  for (const auto& timer : carry->timers) {
    FUZZ_CHECK(metrics::is_valid_utf8(timer.name) && !timer.slots.empty());
    for (std::size_t i = 0; i < timer.slots.size(); ++i) {
      FUZZ_CHECK(timer.slots[i].count != 0 && (i == 0 || timer.slots[i - 1].highest < timer.slots[i].highest));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  check(bytes);
  if (bytes.size() >= 4) {
    const auto crc = static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size() - 4)));
    for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    check(bytes);
  }
  return 0;
}
