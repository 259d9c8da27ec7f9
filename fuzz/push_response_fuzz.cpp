// What the push backends read from a receiver's answer, on arbitrary bytes: Retry-After never
// asks for more than the cap, the logged message is printable UTF-8 within its bound, and an
// OTLP answer parses or is ignored, never more.

#include <cstddef>
#include <cstdint>
#include <string>

#include <metrics/utf8.h>

#include <metrics_server/backends/push_response.h>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmard::fuzz::quiet();
  namespace push = velmard::aggregator::backends::push;
  const std::string_view text = velmard::fuzz::as_text(data, size);

  if (const auto wait = push::parse_retry_after(text, 1700000000)) {
    FUZZ_CHECK(wait->count() >= 0 && *wait <= push::kMaxRetryAfter);
  }

  const std::size_t bound = size % 300;
  const std::string message = push::server_message(text, bound);
  FUZZ_CHECK(message.size() <= bound + 3);
  FUZZ_CHECK(metrics::is_valid_utf8(message));
  for (const char c : message) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);

  if (const auto partial = push::parse_otlp_response(text)) {
    FUZZ_CHECK(partial->rejected_data_points != 0 || !partial->error_message.empty());
  }
  return 0;
}
