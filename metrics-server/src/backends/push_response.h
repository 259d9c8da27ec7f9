#pragma once
// What a push backend reads from a receiver's answer: whether to retry, how long the receiver
// asks it to wait (Retry-After), the receiver's own message for the log, and the partial
// success of an OTLP answer.
//
// Everything here reads text that a remote server chose, so it accepts any bytes: pure
// functions, callable from any thread, fuzzed (fuzz/push_response_fuzz.cpp).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmard::aggregator::backends::push {

enum class Verdict {
  Delivered,  // 2xx
  Retry,      // 429 and 5xx: the receiver may take the same request later
  Reject,     // any other status: sending the same request again cannot help
};
Verdict classify(unsigned status) noexcept;

// The longest wait a Retry-After answer can impose; a longer one is cut to it.
inline constexpr std::chrono::seconds kMaxRetryAfter{300};

// A Retry-After value, delta-seconds ("120") or an HTTP date ("Sun, 06 Nov 1994 08:49:37
// GMT") read against `now_epoch_seconds`; nullopt when it is neither. A date in the past
// gives 0; every result is at most kMaxRetryAfter.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, std::int64_t now_epoch_seconds);

// The receiver's message as one printable line for the log: at most `max_bytes` of it,
// control characters and bytes that are not UTF-8 each shown as "?", runs of white space as
// one space, "..." appended when cut.
std::string server_message(std::string_view body, std::size_t max_bytes = 256);

// An OTLP ExportMetricsServiceResponse's partial success: how many data points the receiver
// rejected and why.
struct PartialSuccess {
  std::int64_t rejected_data_points = 0;
  std::string error_message;
};
// nullopt for an empty answer, one without partial success, or one that does not parse (the
// status has already said the request was taken).
std::optional<PartialSuccess> parse_otlp_response(std::string_view body);

}  // namespace velmard::aggregator::backends::push
