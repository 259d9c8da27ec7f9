/*
 * Parses one statsd line into a series name and integer samples. StatsdParser::parse tries the
 * single-pass parse_plain first and hands whatever that declines to parse_general, which reads the
 * type and fields, then the name, then the values, because tags shape the name while type and rate
 * decide how a value is read. The members type_, rate_, tags_ and samples_ carry the line's state
 * between these steps. Some of them are views into the line, so its text must stay in place while
 * the parser works and while the result is used.
 */
#include "statsd_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

#include <metrics/seeded_hash.h>
#include <metrics/utf8.h>

namespace velmard::aggregator::statsd {
namespace {

// Exactly representable as a double, unlike 2^64 - 1, which would round up to this same number.
constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr double kNanosPerMilli = 1e6;

// A plain decimal or exponent number; no sign, no spaces, no hexadecimal.
metrics::Result<double, LineError> parse_unsigned_number(std::string_view text) {
  // Empty text has to be stopped here, or the digit loop below would find nothing wrong and return
  // 0. Refusing signs also stops a second one: parse_number strips the "+" of "+-5" and passes on
  // "-5", which from_chars would accept.
  if (text.empty() || text.front() == '-' || text.front() == '+') return metrics::Err(LineError::BadValue);
  // Most values are short whole numbers ("1"): up to 15 digits convert to a double exactly,
  // the same value from_chars gives, without its general path.
  if (text.size() <= 15) {
    // Fifteen digits reach at most 999999999999999, below 2^53, so neither the integer nor its
    // conversion loses anything.
    std::uint64_t whole = 0;
    bool digits = true;
    for (const char c : text) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      whole = whole * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits) return static_cast<double>(whole);
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Tested before the range error, so that "1e999x" is reported as BadValue and only a complete
  // number such as "1e999" as NotFinite.
  if (end != text.data() + text.size()) return metrics::Err(LineError::BadValue);
  if (ec == std::errc::result_out_of_range) return metrics::Err(LineError::NotFinite);
  if (ec != std::errc()) return metrics::Err(LineError::BadValue);
  // from_chars reads "inf" and "nan" without an error, so they are caught here.
  if (!std::isfinite(value)) return metrics::Err(LineError::NotFinite);
  return value;
}

// A number with an optional sign.
metrics::Result<double, LineError> parse_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto value = parse_unsigned_number(text);
  if (!value) return value;
  return negative ? -*value : *value;
}

// Rounded to the nearest integer (halves away from zero), saturating at 2^64 - 1 (infinity
// included); a result below zero is refused.
metrics::Result<std::uint64_t, LineError> round_saturating(double value) {
  // The sign is tested after rounding: -0.4 becomes negative zero, which is not below 0, and gives
  // 0, while -0.5 becomes -1 and is refused.
  const double rounded = std::round(value);
  if (rounded < 0) return metrics::Err(LineError::NegativeValue);
  // Must come before the cast, which is undefined for a double of 2^64 or more.
  if (rounded >= kTwoTo64) return UINT64_MAX;
  return static_cast<std::uint64_t>(rounded);
}

LineError line_error(metrics::TagError error) noexcept {
  switch (error) {
    case metrics::TagError::BadTag: return LineError::BadTag;
    case metrics::TagError::TooManyTags: return LineError::TooManyTags;
    case metrics::TagError::TagTooLong: return LineError::TagTooLong;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new one is not handled.
  return LineError::BadTag;
}

}  // namespace

std::string_view describe(LineError error) noexcept {
  switch (error) {
    case LineError::NoColon: return "no colon after the name";
    case LineError::NoType: return "no type";
    case LineError::UnknownType: return "unknown type";
    case LineError::BadValue: return "value is not a number";
    case LineError::NotFinite: return "value is not finite";
    case LineError::NegativeValue: return "negative value";
    case LineError::BadSampleRate: return "sample rate is not a number in (0, 1]";
    case LineError::BadTag: return "tag cannot be carried";
    case LineError::TooManyTags: return "too many tags";
    case LineError::TagTooLong: return "tag key or value too long";
    case LineError::EmptyName: return "empty name";
    case LineError::NameTooLong: return "name too long";
    case LineError::NameNotUtf8: return "name is not valid UTF-8";
  }
  return "malformed line";
}

StatsdParser::StatsdParser(std::size_t max_name_length, NameCheck name_check, metrics::TagLimits tag_limits)
    : max_name_length_(max_name_length), name_check_(name_check), tagged_name_(tag_limits) {}

metrics::Result<ParsedLine, LineError> StatsdParser::parse(std::string_view line) {
  if (std::string_view name; parse_plain(line, name)) return ParsedLine{name, samples_};
  return parse_general(line);
}

bool StatsdParser::parse_plain(std::string_view line, std::string_view& name) {
  // The name runs to the first ":"; a "|" before it is the general path's NoColon, and a
  // name with tags in Graphite's form is the general path's too.
  std::size_t colon = 0;
  while (colon < line.size() && line[colon] != ':' && line[colon] != '|' && line[colon] != ';') ++colon;
  // Returning false declines the line without refusing it: an empty or overlong name goes to
  // parse_general, which finds the exact error.
  if (colon == line.size() || line[colon] != ':' || colon == 0 || colon > max_name_length_) return false;
  // Up to 15 digits: a whole number that a double holds exactly, as parse_unsigned_number.
  constexpr std::size_t kMaxDigits = 15;
  std::size_t at = colon + 1;
  std::uint64_t whole = 0;
  // The first digit is at distance 1 from the colon, so the loop takes at most 15. A sixteenth is
  // left at `at`, where it is not the "|" expected next, and the line is declined.
  while (at < line.size() && at - colon <= kMaxDigits && line[at] >= '0' && line[at] <= '9') {
    whole = whole * 10 + static_cast<std::uint64_t>(line[at] - '0');
    ++at;
  }
  if (at == colon + 1 || at == line.size() || line[at] != '|') return false;
  // Everything after the bar is compared as the type, so "c|@0.5" matches none of them and takes
  // the general path.
  const std::string_view type = line.substr(at + 1);
  const bool timing = type == "ms" || type == "h" || type == "d";
  if (!timing && type != "c" && type != "g") return false;
  name = line.substr(0, colon);
  if (name_check_ == NameCheck::Utf8 && !metrics::is_valid_utf8(name)) return false;
  // The parser's state is written only from here on, when nothing can decline the line any more.
  type_ = type;
  rate_ = 1.0;
  tags_.clear();
  samples_.clear();
  // Never negative, so round_saturating cannot fail below and its result is read unchecked. For
  // "a:5|ms" the sample is 5000000 nanoseconds.
  const auto value = static_cast<double>(whole);
  if (timing) {
    // As parse_value: milliseconds to nanoseconds through a double, saturating.
    samples_.push_back(Sample{SampleKind::Timing, *round_saturating(value * kNanosPerMilli), 1});
  } else {
    samples_.push_back(Sample{type == "c" ? SampleKind::Counter : SampleKind::Gauge, whole, 1});
  }
  return true;
}

metrics::Result<ParsedLine, LineError> StatsdParser::parse_general(std::string_view line) {
  const std::size_t colon = line.find(':');
  const std::size_t bar = line.find('|');
  // npos is the largest size_t, so a line with a colon but no bar passes this test and gets NoType
  // from the next one. In "a|c:1" the colon comes after the bar, which counts as NoColon.
  if (colon == std::string_view::npos || colon > bar) return metrics::Err(LineError::NoColon);
  if (bar == std::string_view::npos) return metrics::Err(LineError::NoType);
  // When several parts of a line are bad, this order decides which error is reported: fields
  // first, then name, then values.
  if (auto fields = parse_fields(line.substr(bar + 1)); !fields) return metrics::Err(fields.error());
  auto name = fold_name(line.substr(0, colon));
  if (!name) return metrics::Err(name.error());
  if (auto values = parse_values(line.substr(colon + 1, bar - colon - 1)); !values) {
    // The name is checked before the values: so is a name whose check was left to the caller.
    if (name_check_ == NameCheck::LeftToCaller && !metrics::is_valid_utf8(*name)) {
      return metrics::Err(LineError::NameNotUtf8);
    }
    return metrics::Err(values.error());
  }
  return ParsedLine{*name, samples_};
}

// "type|@rate|#tags|...": the type first, then the optional fields in any order.
metrics::Result<void, LineError> StatsdParser::parse_fields(std::string_view fields) {
  const std::size_t end = fields.find('|');
  type_ = fields.substr(0, end);
  // An empty type is refused here too, which is what lets parse_value call type_.front().
  if (type_ != "c" && type_ != "g" && type_ != "ms" && type_ != "h" && type_ != "d" && type_ != "s") {
    return metrics::Err(LineError::UnknownType);
  }
  // The parser is reused, so the rate and tags of the previous line must be dropped before the
  // optional fields are read.
  rate_ = 1.0;
  tags_.clear();
  fields = end == std::string_view::npos ? std::string_view() : fields.substr(end + 1);
  while (!fields.empty()) {
    const std::size_t next = fields.find('|');
    const std::string_view field = fields.substr(0, next);
    fields = next == std::string_view::npos ? std::string_view() : fields.substr(next + 1);
    // Of several "@" fields the last one sets the rate, while the tags of several "#" fields add
    // up. An empty field matches neither branch and is skipped.
    if (field.starts_with('@')) {
      auto rate = parse_unsigned_number(field.substr(1));
      // Zero has to be refused because parse_value divides by the rate.
      if (!rate || *rate <= 0 || *rate > 1) return metrics::Err(LineError::BadSampleRate);
      rate_ = *rate;
    } else if (field.starts_with('#')) {
      if (auto tags = parse_tags(field.substr(1)); !tags) return tags;
    }
  }
  return {};
}

// "k1:v1,k2,..." into tags_; empty entries are skipped, a bare key gets the value "true".
metrics::Result<void, LineError> StatsdParser::parse_tags(std::string_view tags) {
  while (!tags.empty()) {
    const std::size_t comma = tags.find(',');
    const std::string_view tag = tags.substr(0, comma);
    tags = comma == std::string_view::npos ? std::string_view() : tags.substr(comma + 1);
    if (tag.empty()) continue;
    // Only the first colon separates, so "a:b:c" is key "a" with value "b:c".
    const std::size_t colon = tag.find(':');
    const std::string_view key = tag.substr(0, colon);
    const std::string_view value = colon == std::string_view::npos ? "true" : tag.substr(colon + 1);
    if (!metrics::valid_tag(key, value)) return metrics::Err(LineError::BadTag);
    tags_.push_back(Tag{key, value});
  }
  return {};
}

// The series name: the name itself, or its canonical tagged form with the tags of a name in
// Graphite's form and the DogStatsD tags (in that order, so that DogStatsD's win).
metrics::Result<std::string_view, LineError> StatsdParser::fold_name(std::string_view name) {
  std::string_view folded = name;
  if (!tags_.empty() || name.find(';') != std::string_view::npos) {
    tagged_name_.clear();
    auto bare = tagged_name_.add_tags_of(name);
    if (!bare) return metrics::Err(line_error(bare.error()));
    // Checked on the bare name, because for ";k=v" the canonical form would hold the tag and pass
    // the emptiness test below.
    if (bare->empty()) return metrics::Err(LineError::EmptyName);
    for (const Tag& tag : tags_) tagged_name_.add(tag.key, tag.value);
    auto canonical = tagged_name_.canonical(*bare);
    if (!canonical) return metrics::Err(line_error(canonical.error()));
    folded = *canonical;
  }
  if (folded.empty()) return metrics::Err(LineError::EmptyName);
  // The bound applies to the folded name, so tags use up part of it.
  if (folded.size() > max_name_length_) return metrics::Err(LineError::NameTooLong);
  if (name_check_ == NameCheck::Utf8 && !metrics::is_valid_utf8(folded)) return metrics::Err(LineError::NameNotUtf8);
  return folded;
}

// Every ":"-separated value; one bad value refuses the whole line.
metrics::Result<void, LineError> StatsdParser::parse_values(std::string_view values) {
  samples_.clear();
  for (;;) {
    const std::size_t colon = values.find(':');
    auto sample = parse_value(values.substr(0, colon));
    // Samples already stored from earlier values stay in samples_ but are not returned; the next
    // parse clears them.
    if (!sample) return metrics::Err(sample.error());
    samples_.push_back(*sample);
    // The end is tested after the value is parsed, so "1:" has an empty second value and the line
    // is refused with BadValue.
    if (colon == std::string_view::npos) return {};
    values.remove_prefix(colon + 1);
  }
}

metrics::Result<Sample, LineError> StatsdParser::parse_value(std::string_view value) const {
  // One letter is enough, as the types parse_fields lets through all begin differently; "ms", "h"
  // and "d" fall through to the timing code at the end.
  const char kind = type_.front();
  if (kind == 's') {
    if (value.empty()) return metrics::Err(LineError::BadValue);
    return Sample{SampleKind::SetMember, set_member_hash(value), 1};
  }
  if (kind == 'g') {
    SampleKind gauge = SampleKind::Gauge;
    // The sign picks the operation and is then removed: "-5" becomes GaugeSub with 5, not a
    // negative gauge. The sample rate plays no part for gauges.
    if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
      gauge = value.front() == '+' ? SampleKind::GaugeAdd : SampleKind::GaugeSub;
      value.remove_prefix(1);
    }
    auto number = parse_unsigned_number(value);
    if (!number) return metrics::Err(number.error());
    auto amount = round_saturating(*number);
    if (!amount) return metrics::Err(amount.error());
    return Sample{gauge, *amount, 1};
  }
  auto number = parse_number(value);
  if (!number) return metrics::Err(number.error());
  if (kind == 'c') {
    // A value of 3 at rate 0.1 counts as 30. A tiny rate may push the quotient to infinity, which
    // saturates.
    auto amount = round_saturating(*number / rate_);
    if (!amount) return metrics::Err(amount.error());
    return Sample{SampleKind::Counter, *amount, 1};
  }
  auto nanos = round_saturating(*number * kNanosPerMilli);
  if (!nanos) return metrics::Err(nanos.error());
  // The rate is at most 1, so this is at least 1 and no timing is counted zero times. Rate 0.3
  // gives 3.33, counted 3 times.
  const double times = std::round(1.0 / rate_);
  // Compared as doubles before the cast, since 1 / rate can be far beyond the range of uint64_t.
  const std::uint64_t count =
      times >= static_cast<double>(kMaxTimingCount) ? kMaxTimingCount : static_cast<std::uint64_t>(times);
  return Sample{SampleKind::Timing, *nanos, count};
}

std::uint64_t set_member_hash(std::string_view member) noexcept {
  return metrics::seeded_hash(member);
}

// `limit` counts bytes of the line, not of the result: an escaped byte takes up to four
// characters, so the default of 200 can yield 805 with the quotes and dots.
std::string quote_line(std::string_view line, std::size_t limit) {
  const bool cut = line.size() > limit;
  const std::string_view shown = line.substr(0, limit);
  // Judged on the cut text, so a cut inside a multi-byte character makes it invalid, and then all
  // its bytes from 0x80 up are escaped.
  const bool utf8 = metrics::is_valid_utf8(shown);
  std::string quoted = "\"";
  for (const char c : shown) {
    // Plain char may be signed; without the conversion, bytes from 0x80 up would be negative and
    // pass for control bytes.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && !utf8)) {
      static constexpr char kHex[] = "0123456789abcdef";
      quoted += "\\x";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 0xf];
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  if (cut) quoted += "...";
  return quoted;
}

}  // namespace velmard::aggregator::statsd
