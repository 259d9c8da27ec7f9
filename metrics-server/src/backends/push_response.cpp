/*
 * Turns a receiver's status, Retry-After header and body into values the sender can act on or log.
 * A header or OTLP body that does not parse yields nullopt, while unreadable bytes in a log
 * message become "?". The functions keep no state between calls, and dates are computed by integer
 * arithmetic on fixed text positions, independent of locale and time zone.
 */
#include "push_response.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <velmard_proto/otlp_metrics.pb.h>

#include <metrics/utf8.h>

namespace velmard::aggregator::backends::push {
namespace {

constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool read_number(std::string_view text, std::int64_t& out) {
  // The digit check comes first because from_chars would accept a minus sign; from_chars then
  // reports values too large for 64 bits.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Days since the epoch of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March, which puts the leap day last. For 6 Nov 1994, era is 4, yoe 394,
  // doy 250 and doe 144155, giving day 9075.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT" (the week day is not checked).
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  // The length test runs first, so the fixed positions read here and below all exist.
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  std::int64_t day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!read_number(text.substr(5, 2), day) || !read_number(text.substr(12, 4), year) ||
      !read_number(text.substr(17, 2), hour) || !read_number(text.substr(20, 2), minute) ||
      !read_number(text.substr(23, 2), second)) {
    return std::nullopt;
  }
  const auto month = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
  // Second 60 is let through for leap seconds.
  if (month == kMonths.end() || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::int64_t m = (month - kMonths.begin()) + 1;
  return days_from_civil(year, m, day) * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace

Verdict classify(unsigned status) noexcept {
  if (status >= 200 && status < 300) return Verdict::Delivered;
  if (status == 429 || (status >= 500 && status < 600)) return Verdict::Retry;
  return Verdict::Reject;
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, std::int64_t now_epoch_seconds) {
  value = trim(value);
  std::int64_t wait = 0;
  if (value.empty()) return std::nullopt;
  if (value.front() >= '0' && value.front() <= '9') {
    // Delta-seconds too long for 64 bits still mean "a long time".
    if (!read_number(value, wait)) {
      // All digits but unreadable can only mean overflow; mixed text such as "12x" is no valid
      // value.
      if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) return kMaxRetryAfter;
      return std::nullopt;
    }
  } else {
    const auto at = parse_http_date(value);
    if (!at) return std::nullopt;
    wait = *at > now_epoch_seconds ? *at - now_epoch_seconds : 0;
  }
  // "120" gives 120 s and "900" is cut to 300; a date 45 s after now gives 45.
  return std::chrono::seconds(std::min<std::int64_t>(wait, kMaxRetryAfter.count()));
}

std::string server_message(std::string_view body, std::size_t max_bytes) {
  std::string out;
  bool space = false;
  std::size_t i = 0;
  while (i < body.size()) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // Only remembers the gap; it is written before the next character, so leading and trailing
      // white space vanish.
      space = !out.empty();
      ++i;
      continue;
    }
    // A stray continuation byte (0x80 to 0xbf) falls into the 2-byte case and then fails the UTF-8
    // check, which sets length to 0.
    std::size_t length = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    if (i + length > body.size() || !metrics::is_valid_utf8(body.substr(i, length))) length = 0;
    const std::size_t room = (space ? 1 : 0) + std::max<std::size_t>(length, 1);
    // Room is counted per whole character, so a cut never splits one. The "..." comes on top of
    // max_bytes: up to 259 bytes at the default 256.
    if (out.size() + room > max_bytes) {
      out += "...";
      return out;
    }
    if (space) out += ' ';
    space = false;
    if (length == 0 || (length == 1 && (c < 0x20 || c == 0x7f))) {
      out += '?';
      // Skips just one byte, so a valid character right after a broken one is still shown.
      ++i;
    } else {
      out.append(body.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::optional<PartialSuccess> parse_otlp_response(std::string_view body) {
  if (body.empty()) return std::nullopt;
  opentelemetry::proto::metrics::v1::ExportMetricsServiceResponse response;
  // The parser takes an int length, so the size is capped before the cast.
  if (!response.ParseFromArray(body.data(), static_cast<int>(std::min<std::size_t>(body.size(), INT32_MAX)))) {
    return std::nullopt;
  }
  if (!response.has_partial_success()) return std::nullopt;
  const auto& partial = response.partial_success();
  // A message with zero rejected points is still returned, so the caller can see a receiver's
  // warning.
  if (partial.rejected_data_points() == 0 && partial.error_message().empty()) return std::nullopt;
  return PartialSuccess{partial.rejected_data_points(), partial.error_message()};
}

}  // namespace velmard::aggregator::backends::push
