// Config::load and Config::parse: the YAML file turned into the configuration records.
//
// yaml-cpp builds the document tree; the walk below applies the schema: exact key names,
// defaults, duplicate keys, typed values, and the backend kinds tried in a fixed order.
// Every error names where it happened and the line and column in the file.

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <cstdio>
#include <limits>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include "config.h"
#include "yaml_document.h"

namespace velmard {
namespace {

// Thrown inside the walk only; parse() turns it into the returned error.
struct SchemaError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where a value sits: its place in the document ("aggregation.backends[0]") and its mark,
// and where the walk collects its warnings.
struct Where {
  // Empty at the top level of the document; child() and item() extend it, so a message can give
  // the full way from the root.
  std::string path;
  // yaml-cpp counts lines and columns from 0. A null mark means the position is unknown, and
  // messages then leave it out.
  YAML::Mark mark;
  // Not owned: it points at the list in the Config that read_config is filling, and the copies
  // made by child() and item() share that list. With no list, warnings are dropped.
  std::vector<std::string>* warnings = nullptr;

  // At the root the key stands alone ("aggregation"); below it a dot joins the two
  // ("aggregation.backends"). A node without a mark takes the position of its parent, so the
  // message still leads near the right line.
  Where child(const std::string& key, const YAML::Node& node) const {
    return {path.empty() ? key : path + "." + key, node.Mark().is_null() ? mark : node.Mark(), warnings};
  }
  // Indexes count from 0: the second backend is "aggregation.backends[1]".
  Where item(std::size_t index, const YAML::Node& node) const {
    return {fmt::format("{}[{}]", path, index), node.Mark().is_null() ? mark : node.Mark(), warnings};
  }
  void warn(const std::string& what) const {
    if (warnings == nullptr) return;
    const std::string prefix = path.empty() ? "" : path + ": ";
    if (mark.is_null()) {
      warnings->push_back(prefix + what);
    } else {
      warnings->push_back(fmt::format("{}{} at line {} column {}", prefix, what, mark.line + 1, mark.column + 1));
    }
  }
  // Does not return, so callers use the checked value on the next line without an else, and
  // functions with a result may end with this call. The exception ends the walk unless
  // read_backend catches it to try another kind.
  [[noreturn]] void fail(const std::string& what) const {
    const std::string prefix = path.empty() ? "" : path + ": ";
    if (mark.is_null()) throw SchemaError(prefix + what);
    throw SchemaError(fmt::format("{}{} at line {} column {}", prefix, what, mark.line + 1, mark.column + 1));
  }
};

// How plain scalars are read. In the top level and the sections a number where text is
// expected is taken as its text; in backend entries plain scalars are typed first (numbers,
// booleans, null, text), so only real text is text there.
enum class Scalars { AsText, Typed };

// Quoted scalars (and ones tagged !!str) are text whatever they look like.
bool is_quoted(const YAML::Node& node) { return node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str"; }

// Just these six spellings count. Words such as yes, no, on and off stay text, which lets the
// level "off" be written without quotes.
bool plain_is_bool(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// An empty string gives false, so a bare "0x" or an exponent without digits is not taken for a
// number.
bool all_of_chars(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

// The numbers of the YAML core schema: integers (decimal, 0o, 0x) and floats.
bool plain_is_number(std::string_view s) {
  // The prefixed forms are tested before the sign is removed, so here "-0x10" ends up in the
  // decimal branch, where the x makes it text.
  if (s.starts_with("0x")) return all_of_chars(s.substr(2), "0123456789abcdefABCDEF");
  if (s.starts_with("0o")) return all_of_chars(s.substr(2), "01234567");
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  // The sign is already gone, so "-.inf" counts as a number too.
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  const auto exp = s.find_first_of("eE");
  // Without an exponent `exp` is npos and the mantissa is the whole string. "1.5e-3" splits into
  // the mantissa "1.5" and the exponent "-3", whose sign is dropped before its digits are checked.
  auto mantissa = s.substr(0, exp);
  if (exp != std::string_view::npos) {
    auto e = s.substr(exp + 1);
    if (!e.empty() && (e.front() == '+' || e.front() == '-')) e.remove_prefix(1);
    if (!all_of_chars(e, "0123456789")) return false;
  }
  const auto dot = mantissa.find('.');
  if (dot == std::string_view::npos) return all_of_chars(mantissa, "0123456789");
  const auto whole = mantissa.substr(0, dot);
  const auto frac = mantissa.substr(dot + 1);
  // A lone "." has no digit on either side and is text, while "5." and ".5" pass the test below
  // with one side empty.
  if (whole.empty() && frac.empty()) return false;
  return (whole.empty() || all_of_chars(whole, "0123456789")) && (frac.empty() || all_of_chars(frac, "0123456789"));
}

// Edit distance between two keys (insertions, deletions and substitutions of one byte).
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the usual distance table is enough: after round i, row[j] is the distance between
  // the first i bytes of `a` and the first j bytes of `b`. Time grows with the product of the
  // lengths, memory with the length of `b`.
  std::vector<std::size_t> row(b.size() + 1);
  // Round 0: reaching the first j bytes of `b` from an empty string takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the value of the previous round at j - 1, which the loop below overwrites before it is
    // needed for a substitution.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The cheapest of deleting a byte of `a`, inserting a byte of `b`, or pairing the two bytes,
      // which costs nothing when they are equal. "prefx" and "prefix" come out at 1, for the one
      // missing letter.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known key nearest to `key`; the first in alphabetical order among equals.
std::string closest_key(const std::string& key, const std::set<std::string>& known) {
  std::string best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (const auto& candidate : known) {
    const std::size_t d = edit_distance(key, candidate);
    // The strict comparison keeps the earlier candidate on a tie, and std::set iterates in sorted
    // order; together they give the alphabetical choice.
    if (d < best_distance) best = candidate, best_distance = d;
  }
  return best;
}

// A mapping with its keys checked for repetition; lookups by exact key. The keys looked up are
// the keys it knows: warn_unknown() reports every other key as ignored.
class Mapping {
 public:
  // Once built, the node is known to be a mapping without repeated scalar keys, so find() may stop
  // at its first match. Some readers build a Mapping mainly for these checks.
  Mapping(const YAML::Node& node, Where where) : node_(node), where_(std::move(where)) {
    if (!node.IsMap()) where_.fail("invalid type: expected a mapping");
    std::set<std::string> seen;
    for (const auto& pair : node) {
      // A sequence or mapping used as a key can't match a lookup by text; it is skipped here and
      // in warn_unknown().
      if (!pair.first.IsScalar()) continue;
      if (!seen.insert(pair.first.Scalar()).second) {
        // Reported at the mark of the repeated key, so the position leads to the second occurrence
        // and not to the first.
        where_.child(pair.first.Scalar(), pair.first).fail("duplicate field " + pair.first.Scalar());
      }
    }
  }

  // For errors that concern several keys together and so have no single value to point at.
  const Where& where() const { return where_; }

  // The value of `key`, or an undefined node when the key is not there.
  std::optional<YAML::Node> find(const std::string& key) const {
    // Recorded even when the key is absent: an optional key that was not written must still count
    // as known, and can be suggested for a misspelt one. An absent key gives nullopt, whereas a
    // key written without a value gives a null node, which callers treat separately.
    known_.insert(key);
    for (const auto& pair : node_) {
      if (pair.first.IsScalar() && pair.first.Scalar() == key) return pair.second;
    }
    return std::nullopt;
  }
  // Asking counts as a lookup, so warn_unknown() no longer reports the key.
  bool has(const std::string& key) const { return find(key).has_value(); }

  YAML::Node required(const std::string& key) const {
    auto value = find(key);
    // The missing key has no position of its own, so the error carries that of the mapping that
    // should hold it.
    if (!value) where_.fail("missing field " + key);
    return *value;
  }

  // Takes a value already found and saves a second search; the mark is that of the value, not of
  // the key.
  Where at(const std::string& key, const YAML::Node& value) const { return where_.child(key, value); }
  // The place of the value of `key`, which must be there.
  Where at(const std::string& key) const { return at(key, required(key)); }

  // A warning for each key that no lookup asked for: a misspelt key must not pass unnoticed.
  void warn_unknown() const {
    // Call this after the last lookup: the known keys are gathered by find(), so a key read later
    // would be reported as unknown.
    for (const auto& pair : node_) {
      if (!pair.first.IsScalar() || known_.contains(pair.first.Scalar())) continue;
      const std::string& key = pair.first.Scalar();
      const Where place = where_.child(key, pair.first);
      // The path is left empty because the text already holds the full key; warn() would otherwise
      // print it twice. A "batchsize" in the collection section is reported as
      // collection.batchsize, with batch_size as the closest key.
      Where{"", place.mark, place.warnings}
          .warn(fmt::format("Unknown configuration key {} ignored (the closest known key is {})", place.path,
                            closest_key(key, known_)));
    }
  }

 private:
  // A yaml-cpp node is a handle on the shared tree, so keeping it here copies no part of the
  // document.
  YAML::Node node_;
  Where where_;
  // Mutable because find() is const yet has to note what was asked for.
  mutable std::set<std::string> known_;
};

std::string read_text(const YAML::Node& node, const Where& where, Scalars mode) {
  // A key written without a value reads as empty text in the sections but is an error in a backend
  // entry. Callers that give null another meaning test for it before they come here.
  if (node.IsNull()) {
    if (mode == Scalars::Typed) where.fail("invalid type: null, expected a string");
    return "";
  }
  if (!node.IsScalar()) where.fail("invalid type: expected a string");
  const std::string& text = node.Scalar();
  // In a backend entry `prefix: 2003` is refused and `prefix: "2003"` accepted. With AsText both
  // give the same text, with the digits exactly as written, which read_mode relies on for leading
  // zeros.
  if (mode == Scalars::Typed && !is_quoted(node) && (plain_is_number(text) || plain_is_bool(text))) {
    where.fail(fmt::format("invalid type: \"{}\" is not a string", text));
  }
  return text;
}

std::optional<std::string> read_optional_text(const YAML::Node& node, const Where& where, Scalars mode) {
  // Null is handled before the mode matters, so an optional text may be null in backend entries
  // too, where read_text would refuse it.
  if (node.IsNull()) return std::nullopt;
  return read_text(node, where, mode);
}

// An integer from `min` to `max`, written as a plain scalar.
std::uint64_t read_integer(const YAML::Node& node, const Where& where, std::uint64_t min, std::uint64_t max) {
  // The wording follows the bounds: a maximum of 2^64 - 1 means no practical limit, and printing
  // that number would help nobody. With such a maximum, the text only tells a minimum of 0 from a
  // higher one.
  const std::string expected =
      max == std::numeric_limits<std::uint64_t>::max()
          ? (min == 0 ? "expected an integer of 0 or more" : "expected a positive integer")
          : fmt::format("expected an integer from {} to {}", min, max);
  // A quoted "4" is text and is refused, even though its digits would parse.
  if (!node.IsScalar() || is_quoted(node)) where.fail("invalid type: " + expected);
  std::string_view text = node.Scalar();
  int base = 10;
  // std::from_chars accepts neither a plus sign nor a base prefix, so both are removed first:
  // "0x1F" is read as "1F" in base 16 and gives 31, "0o17" gives 15. A leading zero alone does not
  // change the base: "010" is ten.
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.starts_with("0x")) base = 16, text.remove_prefix(2);
  else if (text.starts_with("0o")) base = 8, text.remove_prefix(2);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be consumed, otherwise "12abc" would pass as 12. On overflow from_chars
  // still moves past all the digits and reports the failure in `ec`, so `digits` stays true for a
  // number that is too large.
  const bool digits = !text.empty() && end == text.data() + text.size();
  if (digits && ec == std::errc() && value >= min && value <= max) return value;
  // Separates a number that doesn't fit from something that is no number: 0 below the minimum, -3,
  // 1.5 and an overflow are invalid values, while "abc" falls through to the invalid type below.
  if (digits || plain_is_number(node.Scalar())) where.fail(fmt::format("invalid value {}, {}", node.Scalar(), expected));
  where.fail(fmt::format("invalid type: \"{}\", {}", node.Scalar(), expected));
}

bool read_bool(const YAML::Node& node, const Where& where) {
  if (node.IsScalar() && !is_quoted(node) && plain_is_bool(node.Scalar())) {
    // The first letter is enough, as plain_is_bool has already limited the text to six spellings.
    return node.Scalar().front() == 't' || node.Scalar().front() == 'T';
  }
  where.fail("invalid type: expected a boolean (true or false)");
}

Nanos read_duration(const YAML::Node& node, const Where& where, Scalars mode) {
  // The syntax and its errors belong to parse_duration; this adds the place in the file. In Typed
  // mode a bare number is refused by read_text before it gets there.
  auto duration = parse_duration(read_text(node, where, mode));
  if (!duration) where.fail(duration.error().message());
  return *duration;
}

LevelFilter read_level(const YAML::Node& node, const Where& where) {
  const auto text = read_text(node, where, Scalars::AsText);
  // An empty or null value arrives here as empty text, and is reported with the list of levels if
  // parse_level does not take it.
  const auto level = parse_level(text);
  if (!level) where.fail(fmt::format("unknown level \"{}\", expected one of off, error, warn, info, debug, trace", text));
  return *level;
}

// Optional keys: the reader runs only when the key is there.
template <class Read>
void read_key(const Mapping& map, const std::string& key, Read read) {
  // When the key is absent the field keeps the default its record was built with. A null value
  // counts as present and reaches the reader, which decides what null means for that key.
  if (auto value = map.find(key)) {
    const Where where = map.at(key, *value);
    read(*value, where);
  }
}

// A mapping of tag keys to values; numbers and booleans are taken as their text. Every tag
// must be one a metric could carry (metrics::valid_tag).
ConfiguredTags read_tags(const YAML::Node& node, const Where& where) {
  if (node.IsNull()) return {};
  // Built for its checks: it refuses anything but a mapping, and repeated tag keys.
  const Mapping map(node, where);
  ConfiguredTags tags;
  for (const auto& pair : node) {
    if (!pair.first.IsScalar()) where.fail("invalid type: expected tag keys as strings");
    const std::string& key = pair.first.Scalar();
    const Where at = where.child(key, pair.second);
    if (!pair.second.IsScalar()) at.fail("invalid type: expected a tag value as a string");
    // Taken straight from the scalar, past the typed check in read_text, so `shard: 7` gives "7"
    // even in a backend entry.
    const std::string& value = pair.second.Scalar();
    if (!metrics::valid_tag(key, value)) {
      at.fail(fmt::format("invalid tag {}={}: keys and values are not empty and hold no white space or control "
                          "characters, keys none of ;!^= and not \"name\", values no ; and no leading ~",
                          key, value));
    }
    tags.push_back(metrics::OwnedTag{key, value});
  }
  // Sorted by key, so the result does not depend on the order in the file. Keys are unique by now,
  // which leaves no ties.
  std::sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return tags;
}

std::vector<std::string> read_text_list(const YAML::Node& node, const Where& where) {
  if (!node.IsSequence()) where.fail("invalid type: expected a sequence of names");
  std::vector<std::string> list;
  for (std::size_t i = 0; i < node.size(); ++i) {
    const auto item = where.item(i, node[i]);
    std::string text = read_text(node[i], item, Scalars::AsText);
    // Also catches null items, which read_text returns as empty text in this mode. A number such
    // as 1000 is kept as the text "1000".
    if (text.empty()) item.fail("invalid value: expected a name or a number");
    list.push_back(std::move(text));
  }
  return list;
}

// Permission bits written in octal: 660, 0660 or "0660"; nothing beyond 0777.
std::uint32_t read_mode(const YAML::Node& node, const Where& where) {
  const std::string text = read_text(node, where, Scalars::AsText);
  std::uint32_t mode = 0;
  // The limit of four octal digits makes the conversion below unable to throw. Forms such as
  // "0o660" and "00660" are refused here.
  const bool octal = !text.empty() && text.size() <= 4 && text.find_first_not_of("01234567") == std::string::npos;
  // 0660 becomes 6 * 64 + 6 * 8 = 432. Four digits can still go too high: 7777 converts, then
  // fails the test against 0777.
  if (octal) mode = static_cast<std::uint32_t>(std::stoul(text, nullptr, 8));
  if (!octal || mode > 0777) {
    where.fail(fmt::format("invalid mode \"{}\", expected octal permission bits such as 0660", text));
  }
  return mode;
}

collector::Config read_collection(const YAML::Node& node, const Where& where) {
  // As a maximum this means no upper bound, and read_integer words its error to match.
  constexpr auto kAny = std::numeric_limits<std::uint64_t>::max();
  const Mapping map(node, where);
  // Starts from the defaults of the record. No key of this section is required, so an empty
  // mapping gives the defaults, subject to the check of batch_size at the end.
  collector::Config c;
  const auto text = Scalars::AsText;
  // Null clears the address, while leaving the key out keeps the default.
  read_key(map, "aggregator_address", [&](auto& v, auto& w) { c.aggregator_address = read_optional_text(v, w, text); });
  read_key(map, "bind_addr", [&](auto& v, auto& w) {
    // The address is parsed during loading, so a malformed one stops the load with its line and
    // column.
    auto address = parse_unix_address(read_text(v, w, text));
    if (!address) w.fail(address.error().message());
    c.bind_addr = std::move(*address);
  });
  read_key(map, "queue_path", [&](auto& v, auto& w) { c.queue_path = read_text(v, w, text); });
  read_key(map, "queue_capacity", [&](auto& v, auto& w) { c.queue_capacity = read_integer(v, w, 1, kAny); });
  read_key(map, "batch_size", [&](auto& v, auto& w) { c.batch_size = read_integer(v, w, 1, kAny); });
  read_key(map, "threads", [&](auto& v, auto& w) { c.threads = read_integer(v, w, 1, kAny); });
  read_key(map, "udp_payload", [&](auto& v, auto& w) { c.udp_payload = read_integer(v, w, 0, kAny); });
  read_key(map, "send_interval", [&](auto& v, auto& w) { c.send_interval = read_duration(v, w, text); });
  read_key(map, "overwrite", [&](auto& v, auto& w) { c.overwrite = read_bool(v, w); });
  read_key(map, "workers", [&](auto& v, auto& w) { c.workers = read_integer(v, w, 1, kAny); });
  read_key(map, "memory_buffer", [&](auto& v, auto& w) { c.memory_buffer = read_integer(v, w, 1, kAny); });
  read_key(map, "prefix", [&](auto& v, auto& w) { c.prefix = read_text(v, w, text); });
  read_key(map, "known_metrics_directory", [&](auto& v, auto& w) { c.known_metrics_directory = read_text(v, w, text); });
  read_key(map, "cache_directory", [&](auto& v, auto& w) { c.cache_directory = read_optional_text(v, w, text); });
  read_key(map, "debug_mode", [&](auto& v, auto& w) { c.debug_mode = read_bool(v, w); });
  read_key(map, "max_name_length", [&](auto& v, auto& w) { c.max_name_length = read_integer(v, w, 1, kAny); });
  read_key(map, "max_registered_names",
           [&](auto& v, auto& w) { c.max_registered_names = read_integer(v, w, 1, kAny); });
  read_key(map, "tags", [&](auto& v, auto& w) { c.tags = read_tags(v, w); });
  read_key(map, "allowed_users", [&](auto& v, auto& w) { c.allowed_users = read_text_list(v, w); });
  read_key(map, "allowed_groups", [&](auto& v, auto& w) {
    // An empty sequence is not the same as null: it is stored as an empty list.
    if (!v.IsNull()) c.allowed_groups = read_text_list(v, w);  // ~: the daemon's own group
  });
  read_key(map, "max_queues_per_user", [&](auto& v, auto& w) { c.max_queues_per_user = read_integer(v, w, 1, kAny); });
  read_key(map, "queue_mode", [&](auto& v, auto& w) { c.queue_mode = read_mode(v, w); });
  // Comes after the last read_key, when every key of the section has been looked up. The check
  // that follows runs on the final values, so a batch_size set alone is compared with the default
  // queue_capacity.
  map.warn_unknown();
  // A batch as large as the queue can never be filled while the producer waits for room.
  if (c.batch_size >= c.queue_capacity) {
    where.fail(fmt::format("batch_size ({}) must be smaller than queue_capacity ({})", c.batch_size,
                           c.queue_capacity));
  }
  return c;
}

// Backend entries: a marker key names the kind (its value is ignored) and the kind's reader
// takes the entry's other keys. Errors and warnings name the entry and its kind
// ("aggregation.backends[1].csv: ...").
namespace backends = aggregator::backends;
// Shared by the backend readers. Tags, text pairs and bucket bounds do not use it: there, numbers
// are taken as their text.
constexpr auto kTyped = Scalars::Typed;

backends::GraphiteConfig read_graphite(const Mapping& map) {
  backends::GraphiteConfig c;
  // A missing or unreadable required key throws, which is also how read_backend learns that an
  // entry with several markers is not of this kind.
  c.address = read_text(map.required("address"), map.at("address"), kTyped);
  read_key(map, "prefix", [&](auto& v, auto& w) { c.prefix = read_optional_text(v, w, kTyped); });
  read_key(map, "connection_timeout", [&](auto& v, auto& w) { c.connection_timeout = read_duration(v, w, kTyped); });
  read_key(map, "send_timeout", [&](auto& v, auto& w) { c.send_timeout = read_duration(v, w, kTyped); });
  read_key(map, "constant_tags", [&](auto& v, auto& w) { c.constant_tags = read_tags(v, w); });
  // 0 is accepted here, unlike the sizes that must be at least 1.
  read_key(map, "backlog_bytes", [&](auto& v, auto& w) { c.backlog_bytes = read_integer(v, w, 0, std::numeric_limits<std::uint64_t>::max()); });
  return c;
}

backends::CsvConfig read_csv(const Mapping& map) {
  backends::CsvConfig c;
  c.directory = read_text(map.required("directory"), map.at("directory"), kTyped);
  c.ovra_instance = read_text(map.required("ovra_instance"), map.at("ovra_instance"), kTyped);
  // Written as the number of a byte, 44 for a comma in ASCII; a quoted "," is refused because
  // read_integer takes no quoted text. The range check makes the cast lossless.
  read_key(map, "delimiter", [&](auto& v, auto& w) { c.delimiter = static_cast<std::uint8_t>(read_integer(v, w, 0, 255)); });
  read_key(map, "prefix_as_ovra_instance", [&](auto& v, auto& w) { c.prefix_as_ovra_instance = read_bool(v, w); });
  read_key(map, "rotation_age", [&](auto& v, auto& w) {
    // Null leaves the default in place, the same as not writing the key.
    if (!v.IsNull()) c.rotation_age = read_duration(v, w, kTyped);
  });
  read_key(map, "rotation_offset", [&](auto& v, auto& w) {
    if (v.IsNull()) return;
    // parse_date_time judges the text; its error is raised again with the place of the value.
    auto at = parse_date_time(read_text(v, w, kTyped));
    if (!at) w.fail(at.error().message());
    c.rotation_offset = *at;
  });
  return c;
}

}  // namespace

namespace aggregator::backends {
// Stands in the named namespace, between two parts of the unnamed one, so that code outside this
// file can link to it.
std::vector<Nanos> default_timer_buckets() {
  using namespace std::chrono_literals;
  // Keep the list strictly ascending and above 0 when changing it. read_buckets enforces that for
  // lists from the file, but this one does not pass through it.
  return {100us, 250us, 500us, 1ms, 2500us, 5ms, 10ms, 25ms, 50ms, 100ms, 250ms, 500ms, 1s, 2500ms, 5s, 10s, 30s, 60s};
}
}  // namespace aggregator::backends

namespace {

backends::TimerExposure read_timer_exposure(const YAML::Node& node, const Where& where) {
  // The names are compared exactly, so "Summary" is refused.
  const std::string text = read_text(node, where, kTyped);
  if (text == "summary") return backends::TimerExposure::Summary;
  if (text == "histogram") return backends::TimerExposure::Histogram;
  if (text == "both") return backends::TimerExposure::Both;
  where.fail(fmt::format("unknown value \"{}\", expected one of summary, histogram, both", text));
}

// Durations, strictly ascending and above 0.
std::vector<Nanos> read_buckets(const YAML::Node& node, const Where& where) {
  // An empty sequence is refused here, because the loop below would accept it and return no bounds
  // at all.
  if (!node.IsSequence() || node.size() == 0) where.fail("invalid type: expected a non-empty sequence of durations");
  std::vector<Nanos> bounds;
  for (std::size_t i = 0; i < node.size(); ++i) {
    const auto item = where.item(i, node[i]);
    const Nanos bound = read_duration(node[i], item, Scalars::AsText);
    // Each bound must exceed the one before it, so 5ms followed by 5ms fails at the second item.
    // The first bound is compared with zero alone; a negative or zero duration fails there.
    if (bound <= Nanos::zero() || (!bounds.empty() && bound <= bounds.back())) {
      item.fail("invalid value, expected durations above 0 in ascending order");
    }
    bounds.push_back(bound);
  }
  return bounds;
}

backends::TimerRule read_timer_rule(const YAML::Node& node, const Where& where) {
  if (!node.IsMap()) where.fail("invalid type: expected a mapping with the key pattern");
  // Each rule gets its own Mapping and so its own set of known keys: a misspelt key in a rule is
  // compared with pattern, timers and buckets, not with the keys of the backend.
  const Mapping map(node, where);
  backends::TimerRule rule;
  rule.pattern = read_text(map.required("pattern"), map.at("pattern"), kTyped);
  read_key(map, "timers", [&](auto& v, auto& w) {
    if (!v.IsNull()) rule.timers = read_timer_exposure(v, w);
  });
  read_key(map, "buckets", [&](auto& v, auto& w) {
    if (!v.IsNull()) rule.buckets = read_buckets(v, w);
  });
  map.warn_unknown();
  return rule;
}

backends::PrometheusConfig read_prometheus(const Mapping& map) {
  // Three fields are filled later, from outside the entry: read_aggregation sets idle_intervals
  // and send_interval, read_config sets cache_directory.
  backends::PrometheusConfig c;
  c.listening_address = read_text(map.required("listening_address"), map.at("listening_address"), kTyped);
  read_key(map, "read_timeout", [&](auto& v, auto& w) { c.read_timeout = read_duration(v, w, kTyped); });
  read_key(map, "idle_timeout", [&](auto& v, auto& w) { c.idle_timeout = read_duration(v, w, kTyped); });
  read_key(map, "max_connections", [&](auto& v, auto& w) {
    c.max_connections = read_integer(v, w, 1, std::numeric_limits<std::uint64_t>::max());
  });
  read_key(map, "counter_totals", [&](auto& v, auto& w) { c.counter_totals = read_bool(v, w); });
  read_key(map, "constant_tags", [&](auto& v, auto& w) { c.constant_tags = read_tags(v, w); });
  read_key(map, "cumulative", [&](auto& v, auto& w) { c.cumulative = read_bool(v, w); });
  read_key(map, "stop_linger", [&](auto& v, auto& w) { c.stop_linger = read_duration(v, w, kTyped); });
  read_key(map, "metrics_path", [&](auto& v, auto& w) {
    c.metrics_path = read_text(v, w, kTyped);
    // The field is already assigned at this point, but the exception discards the whole record
    // with it.
    if (!c.metrics_path.starts_with('/')) w.fail("invalid value, expected a path starting with /");
  });
  read_key(map, "timers", [&](auto& v, auto& w) {
    if (!v.IsNull()) c.timers = read_timer_exposure(v, w);
  });
  // Unlike in a timer rule, null is refused here: it reaches read_buckets, which wants a sequence.
  read_key(map, "buckets", [&](auto& v, auto& w) { c.buckets = read_buckets(v, w); });
  read_key(map, "timer_rules", [&](auto& v, auto& w) {
    if (!v.IsSequence()) w.fail("invalid type: expected a sequence of rules");
    // Rules are appended in the order of the file.
    for (std::size_t i = 0; i < v.size(); ++i) c.timer_rules.push_back(read_timer_rule(v[i], w.item(i, v[i])));
  });
  return c;
}

backends::VectorDevConfig read_vector(const Mapping& map) {
  backends::VectorDevConfig c;
  c.url = read_text(map.required("url"), map.at("url"), kTyped);
  read_key(map, "constant_tags", [&](auto& v, auto& w) { c.constant_tags = read_tags(v, w); });
  read_key(map, "absolute_counters", [&](auto& v, auto& w) { c.absolute_counters = read_bool(v, w); });
  read_key(map, "backlog_bytes", [&](auto& v, auto& w) { c.backlog_bytes = read_integer(v, w, 0, std::numeric_limits<std::uint64_t>::max()); });
  read_key(map, "max_request_bytes", [&](auto& v, auto& w) {
    // Both limits are constants of the backend, and the error message prints them.
    c.max_request_bytes = read_integer(v, w, backends::kMinMaxRequestBytes, backends::kMaxMaxRequestBytes);
  });
  return c;
}

backends::TextPairs read_text_pairs(const YAML::Node& node, const Where& where) {
  backends::TextPairs pairs;
  if (node.IsNull()) return pairs;
  // Refuses repeated keys, so the pairs hold each key once. They are not sorted, unlike the result
  // of read_tags.
  const Mapping map(node, where);
  for (const auto& pair : node) {
    if (!pair.first.IsScalar()) where.fail("invalid type: expected text keys");
    const std::string key = pair.first.Scalar();
    if (key.empty()) where.fail("empty key");
    // The key was just seen in this mapping, so the lookup succeeds. Values are read as text:
    // numbers keep their digits and null gives an empty value.
    pairs.emplace_back(key, read_text(map.required(key), map.at(key), Scalars::AsText));
  }
  return pairs;
}

// Absent and null both give nullopt. The value is kept as text and no file is opened; read_push
// uses it for the user name as well.
std::optional<std::string> read_path(const Mapping& map, const std::string& key) {
  std::optional<std::string> path;
  read_key(map, key, [&](auto& v, auto& w) { path = read_optional_text(v, w, kTyped); });
  return path;
}

// The part that read_remote_write and read_otlp have in common. It reads its keys from the
// caller's Mapping, so they count as known there, and the caller goes on to read its own keys from
// the same place.
backends::PushConfig read_push(const Mapping& map) {
  backends::PushConfig c;
  c.url = read_text(map.required("url"), map.at("url"), kTyped);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  read_key(map, "max_series_per_request", [&](auto& v, auto& w) { c.max_series_per_request = read_integer(v, w, 1, max); });
  read_key(map, "request_timeout", [&](auto& v, auto& w) { c.request_timeout = read_duration(v, w, kTyped); });
  read_key(map, "retry_min_backoff", [&](auto& v, auto& w) { c.retry_min_backoff = read_duration(v, w, kTyped); });
  read_key(map, "retry_max_backoff", [&](auto& v, auto& w) { c.retry_max_backoff = read_duration(v, w, kTyped); });
  read_key(map, "backlog_bytes", [&](auto& v, auto& w) { c.backlog_bytes = read_integer(v, w, 0, max); });
  c.tls_ca_file = read_path(map, "tls_ca_file");
  read_key(map, "tls_insecure_skip_verify", [&](auto& v, auto& w) { c.tls_insecure_skip_verify = read_bool(v, w); });
  c.bearer_token_file = read_path(map, "bearer_token_file");
  c.basic_auth_username = read_path(map, "basic_auth_username");
  c.basic_auth_password_file = read_path(map, "basic_auth_password_file");
  read_key(map, "headers", [&](auto& v, auto& w) { c.headers = read_text_pairs(v, w); });
  read_key(map, "max_histogram_buckets", [&](auto& v, auto& w) { c.max_histogram_buckets = read_integer(v, w, 1, 10000); });
  read_key(map, "constant_tags", [&](auto& v, auto& w) { c.constant_tags = read_tags(v, w); });
  // The checks below run after the last read because they compare final values, defaults included:
  // raising retry_min_backoff alone fails if it passes the default retry_max_backoff. They report
  // the place of the entry, as no single key is at fault.
  const Where& where = map.where();
  // read_duration sets no lower limit of its own, so zero has to be refused here.
  if (c.request_timeout <= Nanos::zero()) where.fail("request_timeout must be positive");
  if (c.retry_min_backoff <= Nanos::zero() || c.retry_max_backoff < c.retry_min_backoff) {
    where.fail("retry_min_backoff must be positive and at most retry_max_backoff");
  }
  // One of the two basic_auth keys beside the bearer token is enough to be refused, before the
  // test for an incomplete pair.
  if (c.bearer_token_file && (c.basic_auth_username || c.basic_auth_password_file)) {
    where.fail("bearer_token_file and basic_auth_* exclude each other");
  }
  // The two sides differ exactly when one of the pair is given without the other.
  if (c.basic_auth_username.has_value() != c.basic_auth_password_file.has_value()) {
    where.fail("basic_auth_username and basic_auth_password_file go together");
  }
  return c;
}

backends::RemoteWriteConfig read_remote_write(const Mapping& map) {
  map.required(backends::kRemoteWriteMarker);
  backends::RemoteWriteConfig c;
  c.push = read_push(map);
  read_key(map, "external_labels", [&](auto& v, auto& w) { c.external_labels = read_text_pairs(v, w); });
  read_key(map, "native_histograms", [&](auto& v, auto& w) { c.native_histograms = read_bool(v, w); });
  read_key(map, "classic_histograms", [&](auto& v, auto& w) { c.classic_histograms = read_bool(v, w); });
  // Tested after both keys are read, so switching one off is fine as long as the other is on, be
  // it by its default.
  if (!c.native_histograms && !c.classic_histograms) {
    map.where().fail("native_histograms and classic_histograms are both off: timers would not be sent");
  }
  return c;
}

// `key: first` gives false, `key: second` true; any other text is refused.
bool read_choice(const Mapping& map, const std::string& key, const char* first, const char* second) {
  // An absent key means the first choice. Null is refused, since read_text runs in Typed mode.
  bool chosen = false;
  read_key(map, key, [&](auto& v, auto& w) {
    const std::string text = read_text(v, w, kTyped);
    if (text != first && text != second) w.fail(fmt::format("expected {} or {}, found \"{}\"", first, second, text));
    chosen = text == second;
  });
  return chosen;
}

backends::OtlpConfig read_otlp(const Mapping& map) {
  map.required(backends::kOtlpMarker);
  backends::OtlpConfig c;
  c.push = read_push(map);
  read_key(map, "resource_attributes", [&](auto& v, auto& w) { c.resource_attributes = read_text_pairs(v, w); });
  // These three assignments always happen, so for an absent key the first name given here is the
  // default, whatever the record was built with. `temporality: delta` gives true, `temporality:
  // cumulative` or no key gives false.
  c.delta_temporality = read_choice(map, "temporality", "cumulative", "delta");
  c.timers_as_summary = read_choice(map, "timers", "exponential_histogram", "summary");
  c.gzip = read_choice(map, "compression", "none", "gzip");
  return c;
}

// Ties a marker key to the reader for its kind. The lambdas in the table capture nothing, so they
// convert to plain function pointers, and each wraps its own record type in the common
// BackendConfig.
struct BackendKind {
  const char* marker;
  aggregator::BackendConfig (*read)(const Mapping&);
};

// The order decides which kind is tried first for an entry with several markers. A new kind needs
// a row here, a larger array size and its name in the kExpected text of read_backend.
constexpr std::array<BackendKind, 6> kBackendKinds = {{
    {"graphite", [](const Mapping& m) { return aggregator::BackendConfig(read_graphite(m)); }},
    {"csv", [](const Mapping& m) { return aggregator::BackendConfig(read_csv(m)); }},
    {"prometheus", [](const Mapping& m) { return aggregator::BackendConfig(read_prometheus(m)); }},
    {backends::kVectorMarker, [](const Mapping& m) { return aggregator::BackendConfig(read_vector(m)); }},
    {backends::kRemoteWriteMarker, [](const Mapping& m) { return aggregator::BackendConfig(read_remote_write(m)); }},
    {backends::kOtlpMarker, [](const Mapping& m) { return aggregator::BackendConfig(read_otlp(m)); }},
}};

// The kind's keys sit beside its marker ("- csv:" then "  directory: ..." at the same
// indentation) or, written as a nested mapping, under it ("- csv: {directory: ...}"). An
// empty mapping under the marker is a value like any other.
aggregator::BackendConfig read_backend_kind(const BackendKind& kind, const YAML::Node& node, const Where& where) {
  // Adds the marker to the path without a matching level in the file, which gives places like
  // "aggregation.backends[1].csv".
  const Mapping entry(node, where.child(kind.marker, node));
  // The value is there, since read_backend chose this kind by finding the marker with the same
  // comparison. The lookup also makes the marker a known key, so it draws no warning.
  const auto marker_value = *entry.find(kind.marker);
  // A scalar, null, sequence or empty mapping under the marker is ignored, and the keys are read
  // from beside it.
  if (!marker_value.IsMap() || marker_value.size() == 0) {
    auto config = kind.read(entry);
    // Runs after the reader has returned, so a kind that fails adds no warnings from this call.
    entry.warn_unknown();
    return config;
  }
  // Built from `where` and not from the entry's place, which would put the marker into the path
  // twice.
  const Mapping nested(marker_value, where.child(kind.marker, marker_value));
  auto config = kind.read(nested);
  nested.warn_unknown();
  // In the nested form the reader looked up nothing in the entry itself, so each scalar key beside
  // the marker is reported: with "csv: {directory: ...}" a sibling "delimiter" draws a warning and
  // has no effect.
  entry.warn_unknown();
  return config;
}

aggregator::BackendConfig read_backend(const YAML::Node& node, const Where& where) {
  constexpr const char* kExpected = "expected a mapping with one of the keys graphite, csv, prometheus, vector.dev, prometheus_remote_write, otlp";
  if (!node.IsMap()) where.fail(fmt::format("invalid type: {}", kExpected));
  std::vector<const BackendKind*> present;
  // The table is the outer loop, so `present` follows the order of the table and not that of the
  // file.
  for (const auto& kind : kBackendKinds) {
    for (const auto& pair : node) {
      if (pair.first.IsScalar() && pair.first.Scalar() == kind.marker) present.push_back(&kind);
    }
  }
  if (present.empty()) where.fail(fmt::format("no backend kind, {}", kExpected));
  // An entry with several markers is the first kind, in the order above, whose keys read
  // without error; when none does, the first kind's error tells what is wrong.
  std::optional<SchemaError> first_error;
  for (const auto* kind : present) {
    try {
      // The first kind that reads without error wins. An entry with the markers graphite and
      // prometheus and a listening_address but no address fails as graphite and is read as
      // prometheus; the leftover graphite key is then reported as unknown.
      return read_backend_kind(*kind, node, where);
    } catch (const SchemaError& e) {
      // Later errors are dropped. Exceptions of yaml-cpp are not caught here and go up to parse().
      if (!first_error) first_error = e;
    }
  }
  // `present` is not empty, and each of its kinds failed to get here, so an error is stored.
  throw *first_error;
}

std::vector<std::uint16_t> read_percentiles(const YAML::Node& node, const Where& where) {
  if (!node.IsSequence()) where.fail("invalid type: expected a sequence of integers");
  std::vector<std::uint16_t> list;
  for (std::size_t i = 0; i < node.size(); ++i) {
    const auto item = where.item(i, node[i]);
    // 70000 is refused here with the range 0 to 65535; 1500 passes and gets the more specific
    // message below.
    const auto value = read_integer(node[i], item, 0, 65535);
    // The aggregator reports percentiles in tenths of a percent at most: 1000 is the maximum.
    if (value > 1000) item.fail(fmt::format("invalid percentile {}, expected at most 1000 (999 is the 99.9th)", value));
    // Kept in the order of the file, with repeated values left in. The cast loses nothing, as the
    // value is at most 1000.
    list.push_back(static_cast<std::uint16_t>(value));
  }
  return list;
}

// A bound on the tags of a metric that no name within max_name_length would reach anyway.
constexpr std::uint64_t kMaxTags = 1024;

// More receive threads than this would only contend for the same socket buffers.
constexpr std::uint64_t kMaxReceiveThreads = 64;

// An optional IPv4 or bracketed IPv6 socket address, in canonical form.
template <class Value, class Where>
std::optional<std::string> read_optional_socket_address(Value& v, Where& w) {
  auto text = read_optional_text(v, w, Scalars::AsText);
  // Null gives no address, whereas empty text that is quoted goes on to the parser.
  if (!text) return std::nullopt;
  auto address = parse_socket_address(*text);
  if (!address) w.fail(address.error().message());
  // Returns what the parser produced, not the text from the file, so different spellings of one
  // address can end up the same.
  return std::move(*address);
}

aggregator::Config read_aggregation(const YAML::Node& node, const Where& where) {
  const Mapping map(node, where);
  aggregator::Config c;
  // Null clears the address; leaving the key out keeps the default.
  read_key(map, "listen_address", [&](auto& v, auto& w) { c.listen_address = read_optional_socket_address(v, w); });
  read_key(map, "send_interval", [&](auto& v, auto& w) { c.send_interval = read_duration(v, w, Scalars::AsText); });
  read_key(map, "percentiles_list", [&](auto& v, auto& w) { c.percentiles_list = read_percentiles(v, w); });
  read_key(map, "verbosity", [&](auto& v, auto& w) { c.verbosity = read_level(v, w); });
  // The one required key of this section. An empty sequence is accepted and leaves no backends;
  // null is refused, as it is not a sequence.
  const auto backends_node = map.required("backends");
  const auto backends_where = map.at("backends", backends_node);
  if (!backends_node.IsSequence()) backends_where.fail("invalid type: expected a sequence of backends");
  for (std::size_t i = 0; i < backends_node.size(); ++i) {
    // The index in the place is that of the file, so an error in the first entry names
    // backends[0].
    c.backends.push_back(read_backend(backends_node[i], backends_where.item(i, backends_node[i])));
  }
  read_key(map, "gauge_lifetime", [&](auto& v, auto& w) { c.gauge_lifetime = read_duration(v, w, Scalars::AsText); });
  constexpr auto kAny = std::numeric_limits<std::uint64_t>::max();
  read_key(map, "backend_queue_bytes", [&](auto& v, auto& w) { c.backend_queue_bytes = read_integer(v, w, 1, kAny); });
  read_key(map, "max_name_length", [&](auto& v, auto& w) { c.max_name_length = read_integer(v, w, 1, kAny); });
  read_key(map, "max_names_per_kind", [&](auto& v, auto& w) { c.max_names_per_kind = read_integer(v, w, 1, kAny); });
  read_key(map, "max_timer_names", [&](auto& v, auto& w) { c.max_timer_names = read_integer(v, w, 1, kAny); });
  read_key(map, "max_timer_value", [&](auto& v, auto& w) { c.max_timer_value = read_duration(v, w, Scalars::AsText); });
  // The upper bound is that of 32 bits, and a larger number is refused with the range in the
  // message.
  read_key(map, "idle_intervals", [&](auto& v, auto& w) { c.idle_intervals = read_integer(v, w, 1, UINT32_MAX); });
  read_key(map, "max_set_members", [&](auto& v, auto& w) { c.max_set_members = read_integer(v, w, 1, kAny); });
  read_key(map, "statsd_listen_address",
           [&](auto& v, auto& w) { c.statsd_listen_address = read_optional_socket_address(v, w); });
  read_key(map, "receive_threads", [&](auto& v, auto& w) {
    // The bound of 64 keeps the cast to 32 bits lossless.
    c.receive_threads = static_cast<std::uint32_t>(read_integer(v, w, 1, kMaxReceiveThreads));
  });
  read_key(map, "max_tags_per_metric", [&](auto& v, auto& w) { c.max_tags_per_metric = read_integer(v, w, 0, kMaxTags); });
  read_key(map, "max_tag_key_length", [&](auto& v, auto& w) { c.max_tag_key_length = read_integer(v, w, 1, kAny); });
  read_key(map, "max_tag_value_length", [&](auto& v, auto& w) { c.max_tag_value_length = read_integer(v, w, 1, kAny); });
  // The kernel takes no less than 4 KiB, and sizes beyond 1 GiB are typing errors.
  read_key(map, "receive_buffer", [&](auto& v, auto& w) { c.receive_buffer = read_integer(v, w, 4096, 1u << 30); });
  read_key(map, "cache_directory",
           [&](auto& v, auto& w) { c.cache_directory = read_optional_text(v, w, Scalars::AsText); });
  // Hands values of the section down to the backends that need them. This must stay below the
  // read_key calls: the backends are read before idle_intervals, so copying any earlier would hand
  // them the default.
  for (auto& backend : c.backends) {
    if (auto* prometheus = std::get_if<backends::PrometheusConfig>(&backend)) {
      prometheus->idle_intervals = c.idle_intervals;
      prometheus->send_interval = c.send_interval;
    }
    // The push settings are shared by two backend types, and each is matched on its own because
    // the variant holds the outer record.
    if (auto* remote = std::get_if<backends::RemoteWriteConfig>(&backend)) remote->push.idle_intervals = c.idle_intervals;
    if (auto* otlp = std::get_if<backends::OtlpConfig>(&backend)) otlp->push.idle_intervals = c.idle_intervals;
  }
  map.warn_unknown();
  return c;
}

Config read_config(const YAML::Node& root) {
  Config c;
  // The warnings list lives in `c`, and each place derived from this one points to it, so `c` must
  // stay where it is until the walk is done.
  const Mapping map(root, Where{"", root.Mark(), &c.warnings});
  // Required at the top level even when the aggregation section sets a verbosity of its own.
  const auto verbosity = map.required("verbosity");
  c.verbosity = read_level(verbosity, map.at("verbosity", verbosity));
  // A section written with an empty or null value counts as absent.
  read_key(map, "collection", [&](auto& v, auto& w) {
    // Leaves the section unset, so the cache directory step below treats it as not written.
    if (!v.IsNull()) c.collection = read_collection(v, w);
  });
  read_key(map, "aggregation", [&](auto& v, auto& w) {
    if (!v.IsNull()) c.aggregation = read_aggregation(v, w);
  });
  // One cache directory for both roles unless each names its own; the Prometheus endpoints
  // keep their files in the aggregation's.
  if (c.aggregation && c.collection && !c.aggregation->cache_directory) {
    c.aggregation->cache_directory = c.collection->cache_directory;
  }
  // Must follow the step above, otherwise a Prometheus backend would miss a directory inherited
  // from the collection.
  if (c.aggregation) {
    for (auto& backend : c.aggregation->backends) {
      if (auto* prometheus = std::get_if<aggregator::backends::PrometheusConfig>(&backend)) {
        prometheus->cache_directory = c.aggregation->cache_directory;
      }
    }
  }
  map.warn_unknown();
  return c;
}

std::string parser_message(const YAML::Exception& e) {
  // Uses the bare message instead of what(), which already carries yaml-cpp's own prefix and
  // position. Parser errors thus end with the line and column in the same form as schema errors.
  if (e.mark.is_null()) return e.msg;
  return fmt::format("{} at line {} column {}", e.msg, e.mark.line + 1, e.mark.column + 1);
}

}  // namespace

std::uint32_t aggregator::default_receive_threads() noexcept {
  constexpr unsigned kMaxDefault = 4;
  // hardware_concurrency() may return 0 when the number is unknown, and the lower bound turns that
  // into 1. Two cores give 2 threads, sixteen give 4.
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxDefault);
}

metrics::Result<Config, metrics::Error> Config::parse(const std::string& yaml) {
  // Checked before the parser runs, so an oversized text costs no parsing. A text of exactly the
  // limit is accepted.
  if (yaml.size() > kMaxConfigSize) {
    return metrics::Err(metrics::Error(fmt::format(
        "the file is larger than {} bytes ({} MiB), the most a configuration file may hold", kMaxConfigSize,
        kMaxConfigSize >> 20)));
  }
  auto document = yaml::load_single_document(yaml);
  if (!document) return metrics::Err(metrics::Error(std::move(document).error()));
  // Two cases of nothing to read: no document at all, or one whose root is null. A root of another
  // type, such as a sequence, goes on and is refused by Mapping.
  if (!*document || (*document)->IsNull()) {
    return metrics::Err(metrics::Error("the document is empty, expected a mapping with at least verbosity"));
  }
  try {
    // Schema and yaml-cpp exceptions from the walk are turned into returned errors here, so
    // callers check the result for both.
    return read_config(**document);
  } catch (const SchemaError& e) {
    return metrics::Err(metrics::Error(e.what()));
  } catch (const YAML::Exception& e) {
    return metrics::Err(metrics::Error(parser_message(e)));
  }
}

metrics::Result<Config, metrics::Error> Config::load(const std::string& path) {
  // Built before the file is opened, so that no other work comes between a failing fopen and the
  // reading of errno.
  const auto open_error = "Can't open configuration file " + path;
  // The "e" asks for close-on-exec, so the descriptor does not pass to programs started later. The
  // unique_ptr closes the file on every return below.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return metrics::Err(metrics::Error(open_error, metrics::system_error(errno)));
  // One byte past the limit is enough to refuse the file; a device such as /dev/zero is
  // never read to its end.
  std::string text;
  std::array<char, 65536> buffer;
  std::size_t n = 0;
  // Cleared so that a value found after the loop comes from the reading and not from an earlier
  // call.
  errno = 0;
  // The size is tested before each read, so the text can pass the limit by at most one buffer. It
  // is not cut back: the excess is what makes parse() refuse it.
  while (text.size() <= kMaxConfigSize && (n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
    text.append(buffer.data(), n);
  }
  // fread returns 0 both at the end of the file and on an error, and this tells them apart. On
  // Linux a directory can be opened for reading and fails here instead.
  if (std::ferror(file.get())) {
    // EIO stands in when the stream reports an error but errno was left at 0.
    return metrics::Err(metrics::Error(open_error, metrics::system_error(errno != 0 ? errno : EIO)));
  }
  auto config = parse(text);
  // Adds the path, which parse() doesn't know, around the error it returned.
  if (!config) return metrics::Err(config.error().context("Can't parse configuration file " + path));
  return config;
}

}  // namespace velmard
