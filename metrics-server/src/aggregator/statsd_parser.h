#pragma once
// The statsd text protocol as the aggregator reads it: one line
//   name:value[:value...]|type[|@rate][|#key:value,...]
// becomes the samples the data set records, or the reason the line is refused.
//
// A StatsdParser is owned by one receive thread and reused for every line: the name and the
// samples it returns live in the parser's own buffers (or in the line itself) until the next
// parse, so a warm parser allocates nothing. Hot path: parse.
//
// Types: "c" counter (value / rate, rounded, saturating), "g" gauge (a leading "+" or "-"
// adds or subtracts, anything else sets), "ms", "h" and "d" timers in milliseconds recorded
// in nanoseconds (a rate below 1 counts each value 1 / rate times), "s" set members. Tags,
// DogStatsD's "#k:v,..." and those of a name in Graphite's form "name;k=v;...", make the
// name's canonical tagged form (metrics/tagged_name.h): "name;k1=v1;k2=v2", sorted by key; a
// DogStatsD tag without a value gets the value "true", and of two equal keys the later
// wins, DogStatsD's after the name's. Fields after the type other than "@rate" and "#tags"
// (such as DogStatsD's container id) are ignored.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <metrics/result.h>
#include <metrics/tagged_name.h>

namespace velmard::aggregator::statsd {

// The longest name accepted by default, tags folded in (the aggregator's name bound).
inline constexpr std::size_t kMaxNameLength = 1024;

// Why a line was refused.
enum class LineError : std::uint8_t {
  NoColon,        // no ":" between the name and the values
  NoType,         // no "|" before the type
  UnknownType,    // a type other than c, g, ms, h, d, s
  BadValue,       // a value that is not a number (or an empty set member)
  NotFinite,      // NaN, infinite, or beyond the range of a double
  NegativeValue,  // a counter amount or a timer value below zero
  BadSampleRate,  // "@" not followed by a number in (0, 1]
  BadTag,         // an empty tag key, or a key or value a tag cannot carry (metrics::valid_tag)
  TooManyTags,    // more distinct tag keys than the bound
  TagTooLong,     // a tag key or value longer than its bound
  EmptyName,
  NameTooLong,
  NameNotUtf8,
};

// A few words for the log ("unknown type").
std::string_view describe(LineError error) noexcept;

enum class SampleKind : std::uint8_t { Counter, Gauge, GaugeAdd, GaugeSub, Timing, SetMember };

struct Sample {
  SampleKind kind = SampleKind::Counter;
  // The counter amount, the gauge value or delta, the timing in nanoseconds, or for a set
  // member the hash of its text.
  std::uint64_t value = 0;
  // Timing: how many times the value counts (1 / rate, rounded); 1 otherwise.
  std::uint64_t count = 1;

  friend bool operator==(const Sample&, const Sample&) = default;
};

// One accepted line. Both views stay valid until the next parse and as long as the line.
struct ParsedLine {
  std::string_view name;
  std::span<const Sample> samples;
};

// The most times one sampled timing value is counted: keeps the histogram's totals far from
// wrapping whatever rate a client sends.
inline constexpr std::uint64_t kMaxTimingCount = UINT32_MAX;

// Who checks that a name is valid UTF-8: the parser, or the caller (a receive thread whose
// names holder checks a name once, at first sight). A parser that leaves the check to its
// caller accepts a line it would refuse only for its name's UTF-8; a line refused for another
// reason still reports the name first where the checking parser does, so the two refuse
// every line alike once the caller refuses NameNotUtf8 for an accepted line's name.
enum class NameCheck : std::uint8_t { Utf8, LeftToCaller };

class StatsdParser {
 public:
  explicit StatsdParser(std::size_t max_name_length = kMaxNameLength, NameCheck name_check = NameCheck::Utf8,
                        metrics::TagLimits tag_limits = {});

  // Parses one line (without its line feed). Hot path.
  metrics::Result<ParsedLine, LineError> parse(std::string_view line);
  // The same without the shortcut that parse takes for the usual line, "name:digits|type"
  // with one whole value and nothing after the type: parse agrees with it on every line.
  metrics::Result<ParsedLine, LineError> parse_general(std::string_view line);

 private:
  using Tag = metrics::Tag;

  // The usual line in one pass: true when it was one and was accepted (into samples_), false
  // for any other line, which parse_general then parses from the start.
  bool parse_plain(std::string_view line, std::string_view& name);
  metrics::Result<void, LineError> parse_fields(std::string_view fields);
  metrics::Result<void, LineError> parse_tags(std::string_view tags);
  metrics::Result<std::string_view, LineError> fold_name(std::string_view name);
  metrics::Result<void, LineError> parse_values(std::string_view values);
  metrics::Result<Sample, LineError> parse_value(std::string_view value) const;

  std::size_t max_name_length_;
  NameCheck name_check_;
  // State of the line being parsed.
  std::string_view type_;
  double rate_ = 1.0;
  std::vector<Tag> tags_;
  metrics::TaggedNameBuilder tagged_name_;
  std::vector<Sample> samples_;
};

// The hash that stands for a set member (equal texts, equal hashes), seeded per process so
// that nobody outside can pick two members that count as one.
std::uint64_t set_member_hash(std::string_view member) noexcept;

// Calls on_line(std::string_view) for every non-empty line of a datagram: lines are separated
// by "\n" and a "\r" before the separator (or at the end) is dropped.
template <class OnLine>
void for_each_line(std::string_view datagram, OnLine&& on_line) {
  while (!datagram.empty()) {
    const std::size_t end = datagram.find('\n');
    std::string_view line = datagram.substr(0, end);
    datagram = end == std::string_view::npos ? std::string_view() : datagram.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) on_line(line);
  }
}

// A line as it may be shown in the log: at most `limit` bytes of it between double quotes,
// with quotes, backslashes, control bytes and bytes that are not UTF-8 escaped, and "..."
// when it was cut.
std::string quote_line(std::string_view line, std::size_t limit = 200);

}  // namespace velmard::aggregator::statsd
