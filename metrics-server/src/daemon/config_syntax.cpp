// The small text syntaxes of the configuration file: level names, durations, Unix and IP
// socket addresses, dates with times. Pure functions; safe from any thread.

#include <sys/un.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <metrics/host_port.h>

#include "config.h"

namespace velmard {
namespace {

// The order has to match the values of LevelFilter: level_name indexes this table by the
// enumerator, and parse_level casts a found index back to one. The entries must stay lower case,
// because parse_level folds only its input before comparing.
constexpr std::array<std::string_view, 6> kLevelNames{"off", "error", "warn", "info", "debug", "trace"};

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct DurationUnit {
  std::string_view word;
  std::int64_t nanos;
};

constexpr std::int64_t kNs = 1;
constexpr std::int64_t kUs = 1000;
constexpr std::int64_t kMs = 1000 * kUs;
constexpr std::int64_t kSec = 1000 * kMs;
// Months and years are the average Julian lengths (30.44 and 365.25 days).
constexpr std::array<DurationUnit, 35> kDurationUnits{{
    {"nanos", kNs},          {"nsec", kNs},           {"ns", kNs},
    {"usec", kUs},           {"us", kUs},
    {"millis", kMs},         {"msec", kMs},           {"ms", kMs},
    {"seconds", kSec},       {"second", kSec},        {"secs", kSec},
    {"sec", kSec},           {"s", kSec},
    {"minutes", 60 * kSec},  {"minute", 60 * kSec},   {"mins", 60 * kSec},
    {"min", 60 * kSec},      {"m", 60 * kSec},
    {"hours", 3600 * kSec},  {"hour", 3600 * kSec},   {"hrs", 3600 * kSec},
    {"hr", 3600 * kSec},     {"h", 3600 * kSec},
    {"days", 86400 * kSec},  {"day", 86400 * kSec},   {"d", 86400 * kSec},
    {"weeks", 604800 * kSec}, {"week", 604800 * kSec}, {"w", 604800 * kSec},
    {"months", 2630016 * kSec}, {"month", 2630016 * kSec}, {"M", 2630016 * kSec},
    {"years", 31557600 * kSec}, {"year", 31557600 * kSec}, {"y", 31557600 * kSec},
}};

metrics::Error duration_error(std::string_view text, std::string_view why) {
  return metrics::Error(fmt::format("expected a duration such as 5s, 1m 30s or 500ms, found \"{}\" ({})",
                                    text, why));
}

// Matches the whole word with its case kept, which is what separates "m" (a minute) from "M" (a
// month); "S" or "Min" is therefore unknown. Since no prefix can match, the order of the table
// does not matter.
std::optional<std::int64_t> unit_nanos(std::string_view word) noexcept {
  for (const auto& unit : kDurationUnits) {
    if (unit.word == word) return unit.nanos;
  }
  return std::nullopt;
}

// Parses the decimal digits at text[pos...]; advances pos.
std::optional<std::uint64_t> take_number(std::string_view text, std::size_t& pos) noexcept {
  const std::size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data() + start, text.data() + pos, value);
  // from_chars reports a value beyond 64 bits through ec, and an empty run of digits as an invalid
  // argument, so both become nullopt. By then pos has already moved past the digits.
  if (ec != std::errc() || end != text.data() + pos) return std::nullopt;
  return value;
}

void skip_space(std::string_view text, std::size_t& pos) noexcept {
  while (pos < text.size() && is_space(text[pos])) ++pos;
}

}  // namespace

std::string_view level_name(LevelFilter level) noexcept {
  return kLevelNames[static_cast<std::size_t>(level)];
}

// Ignores ASCII case but nothing else: "WARN" matches index 2, while " warn" and "warning" already
// fail the length test, which also keeps text[j] in bounds.
std::optional<LevelFilter> parse_level(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    const auto name = kLevelNames[i];
    if (name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t j = 0; j < name.size() && same; ++j) same = lower(text[j]) == name[j];
    if (same) return static_cast<LevelFilter>(i);
  }
  return std::nullopt;
}

// Adds up pairs of number and unit until the text ends; spaces are optional both within and
// between pairs. "1m 30s" gives 60 s, then 30 s more, so 90,000,000,000 ns, and "1m30s" gives the
// same. Units may come in any order and may repeat: "1s 1s" is two seconds. A bare number is
// refused, even 0, and so is a sign.
metrics::Result<Nanos, metrics::Error> parse_duration(std::string_view text) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::size_t pos = 0;
  std::int64_t total = 0;
  bool any = false;
  skip_space(text, pos);
  if (pos == text.size()) return metrics::Err(duration_error(text, "empty"));
  while (pos < text.size()) {
    if (!is_digit(text[pos])) return metrics::Err(duration_error(text, "expected a number"));
    const auto number = take_number(text, pos);
    if (!number) return metrics::Err(duration_error(text, "number too large"));
    skip_space(text, pos);
    const std::size_t unit_start = pos;
    while (pos < text.size() && is_alpha(text[pos])) ++pos;
    // No letters after the number: "5" stops at the end of the text (missing unit), while "1.5s"
    // stops at the dot (unexpected character).
    if (unit_start == pos) {
      return metrics::Err(duration_error(text, pos == text.size() ? "missing unit" : "unexpected character"));
    }
    const auto word = text.substr(unit_start, pos - unit_start);
    const auto nanos = unit_nanos(word);
    if (!nanos) return metrics::Err(duration_error(text, fmt::format("unknown unit \"{}\"", word)));
    // The order of the two tests matters. The division bounds the number first, so the product in
    // the second test cannot overflow; that test then compares with the room left above total, so
    // the sum cannot overflow either. For years the quotient is 292, so "292y" passes and "293y"
    // is too large.
    if (*number > static_cast<std::uint64_t>(kMax / *nanos) ||
        static_cast<std::int64_t>(*number) * *nanos > kMax - total) {
      return metrics::Err(duration_error(text, "too large"));
    }
    total += static_cast<std::int64_t>(*number) * *nanos;
    any = true;
    skip_space(text, pos);
  }
  if (!any) return metrics::Err(duration_error(text, "empty"));
  return Nanos(total);
}

// Splits the value greedily from days down to nanoseconds and leaves out the parts that are zero:
// 90.5 s becomes "1m 30s 500ms". Days are the largest part, so a week prints as "7d". Zero and
// negative durations both print as "0s". The words used are all known to parse_duration, which
// reads the text back to the same value when it is positive.
std::string format_duration(Nanos duration) {
  struct Part {
    std::int64_t nanos;
    std::string_view word;
  };
  static constexpr std::array<Part, 7> kParts{{{86400 * kSec, "d"}, {3600 * kSec, "h"}, {60 * kSec, "m"},
                                               {kSec, "s"}, {kMs, "ms"}, {kUs, "us"}, {kNs, "ns"}}};
  std::int64_t rest = duration.count();
  if (rest <= 0) return "0s";
  std::string text;
  for (const auto& part : kParts) {
    if (rest < part.nanos) continue;
    if (!text.empty()) text += ' ';
    text += fmt::format("{}{}", rest / part.nanos, part.word);
    // The last part is 1 ns long, so the loop leaves no remainder.
    rest %= part.nanos;
  }
  return text;
}

// Checks the length and the form only; the file system is not touched. The result carries the text
// as given, whether it is abstract, and the path or the bare name without its "@".
metrics::Result<UnixAddress, metrics::Error> parse_unix_address(std::string_view text) {
  constexpr std::size_t kPathField = sizeof(sockaddr_un::sun_path);  // 108 on Linux
  constexpr std::size_t kPathMax = 4096;
  if (text.empty()) return metrics::Err(metrics::Error("unix address cannot be empty"));
  // The "@" stands in for the leading NUL byte, so the size of the text is exactly the number of
  // bytes needed in the field: "@abc" takes four. This branch returns before the search for NUL
  // bytes, which applies to file paths alone.
  if (text.front() == '@') {
    // Abstract namespace: a NUL byte, then the name, within the same 108-byte field.
    if (text.size() > kPathField) return metrics::Err(metrics::system_error(ENAMETOOLONG));
    return UnixAddress{std::string(text), true, std::string(text.substr(1))};
  }
  if (text.find('\0') != std::string_view::npos) {
    return metrics::Err(metrics::Error("invalid path: it contains a NUL byte"));
  }
  // Tested before the socket limit so that the two cases get different errors: a path of 5000
  // bytes is reported as an invalid path, one of 200 bytes as ENAMETOOLONG.
  if (text.size() >= kPathMax) {
    return metrics::Err(metrics::Error(fmt::format("invalid path: {} bytes, at most {} are allowed",
                                                   text.size(), kPathMax - 1)));
  }
  if (text.size() > kPathField) return metrics::Err(metrics::system_error(ENAMETOOLONG));
  return UnixAddress{std::string(text), false, std::string(text)};
}

// Returns the library's own text for the parsed address, not the input. An address that cannot be
// parsed and one that yields no text give the same error.
metrics::Result<std::string, metrics::Error> parse_socket_address(std::string_view text) {
  auto bad = [&] {
    return metrics::Err(metrics::Error(fmt::format(
        "invalid socket address \"{}\": expected an IP address and a port, such as 127.0.0.1:8125 or [::1]:8125",
        text)));
  };
  const auto address = metrics::parse_ip_socket_address(text);
  if (!address) return bad();
  auto canonical = metrics::to_string(*address);
  if (canonical.empty()) return bad();
  return canonical;
}

namespace {

// Reads exactly `digits` decimal digits at text[pos...].
std::optional<int> take_fixed(std::string_view text, std::size_t& pos, std::size_t digits) noexcept {
  // On failure pos stays where it was; it moves only after all the digits have been read. The
  // callers ask for at most four digits, so value cannot overflow.
  if (pos + digits > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    if (!is_digit(text[pos + i])) return std::nullopt;
    value = value * 10 + (text[pos + i] - '0');
  }
  pos += digits;
  return value;
}

// Consumes one character if it is in `allowed`; at the end of the text or on another character it
// returns false and leaves pos alone, so it also serves for optional separators.
bool take_char(std::string_view text, std::size_t& pos, std::string_view allowed) noexcept {
  if (pos >= text.size() || allowed.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

// The zone designator at text[pos...]: "Z", "+HH:MM", "-HHMM", or nothing (UTC).
std::optional<int> take_zone_offset(std::string_view text, std::size_t& pos) noexcept {
  // Must come first: it makes a missing zone mean UTC, and it guarantees that text[pos] exists
  // when the sign is read below.
  if (pos == text.size()) return 0;
  if (take_char(text, pos, "Zz")) return 0;
  const char sign = text[pos];
  if (!take_char(text, pos, "+-")) return std::nullopt;
  const auto hours = take_fixed(text, pos, 2);
  // The result is ignored because the colon is optional: "+0230" and "+02:30" are the same offset.
  take_char(text, pos, ":");
  const auto minutes = take_fixed(text, pos, 2);
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  // Seconds east of UTC: "-05:30" gives 5 * 3600 + 30 * 60 = 19800, returned as -19800.
  const int offset = *hours * 3600 + *minutes * 60;
  return sign == '-' ? -offset : offset;
}

}  // namespace

metrics::Result<std::int64_t, metrics::Error> parse_date_time(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] {
    return metrics::Err(metrics::Error(fmt::format(
        "invalid date and time \"{}\": expected a form such as 2024-01-01T00:00:00Z, "
        "2024-01-01T02:00:00+02:00 or 2024-01-01 00:00:00", text)));
  };
  // The fields are read in one run and judged together afterwards. A step that fails does not
  // advance pos, and every result is checked before any value is used, so the steps need no early
  // exits.
  std::size_t pos = 0;
  const auto y = take_fixed(text, pos, 4);
  const bool d1 = take_char(text, pos, "-");
  const auto mo = take_fixed(text, pos, 2);
  const bool d2 = take_char(text, pos, "-");
  const auto d = take_fixed(text, pos, 2);
  const bool sep = take_char(text, pos, "Tt ");
  const auto h = take_fixed(text, pos, 2);
  const bool c1 = take_char(text, pos, ":");
  const auto mi = take_fixed(text, pos, 2);
  const bool c2 = take_char(text, pos, ":");
  const auto s = take_fixed(text, pos, 2);
  if (!y || !d1 || !mo || !d2 || !d || !sep || !h || !c1 || !mi || !c2 || !s) return bad();
  if (take_char(text, pos, ".")) {  // fractions of a second are accepted and dropped
    const std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == start) return bad();
  }
  const auto offset = take_zone_offset(text, pos);
  // take_zone_offset stops after the zone, so anything left over, such as a trailing space, is
  // refused here.
  if (!offset || pos != text.size()) return bad();
  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  // date.ok() refuses days that the calendar lacks, such as 2023-02-29, and has to pass before the
  // conversion to sys_days. Hour 24 and the leap second 60 are refused too.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return bad();
  const auto local = sys_days(date).time_since_epoch() + hours(*h) + minutes(*mi) + seconds(*s);
  // Local time is ahead of UTC by the offset, so the offset is subtracted:
  // 2024-01-01T02:00:00+02:00 is 1704074400 - 7200 = 1704067200, the same as midnight with "Z".
  // Dates before 1970 give negative results.
  return duration_cast<seconds>(local).count() - *offset;
}

std::string format_date_time(std::int64_t epoch_seconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds(epoch_seconds)};
  // Rounds down rather than toward zero, so that the time of day is never negative before 1970: -1
  // falls on 1969-12-31 and prints as 23:59:59.
  const auto day_start = floor<days>(at);
  const year_month_day date{day_start};
  const hh_mm_ss time{at - day_start};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace velmard
