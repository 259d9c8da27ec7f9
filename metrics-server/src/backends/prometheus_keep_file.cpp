/*
 * Turns a Kept value into the bytes of a keep file and back. KeepWriter appends to one string in a
 * fixed order: the constructor, add_held(), begin_blocks(), then for each block begin_block() and
 * its add_block_series(), and finish(), which fills in the header. decode() checks the header and
 * then lets the read_ functions consume the payload front to back through one Reader, which
 * remembers its first failure. The writing and reading sides mirror each other field by field, so
 * a change to one needs the same in the other and a new kKeepVersion.
 */
#include "prometheus_keep_file.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <unordered_map>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include <metrics/seeded_hash.h>
#include <metrics/tagged_name.h>
#include <metrics/utf8.h>

namespace velmard::aggregator::backends::prometheus {
namespace {

constexpr std::string_view kMagic = "VLMDKEEP";
constexpr std::size_t kHeaderBytes = 8 + 4 + 4 + 8;
constexpr std::size_t kMaxAddressBytes = 4096;
constexpr std::size_t kMaxNameBytes = 64 * 1024;
// Generous bounds for the canonical-name check: the configured ones may be raised up to these.
constexpr metrics::TagLimits kNameLimits{1024, kMaxNameBytes, kMaxNameBytes};
std::uint32_t checksum(std::string_view bytes) noexcept {
  // zlib takes the length as a uInt, so the bytes go in pieces of at most 1 GiB, and the crc so
  // far is carried into the next piece.
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!bytes.empty()) {
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), chunk);
    bytes.remove_prefix(chunk);
  }
  return static_cast<std::uint32_t>(crc);
}

// ----- writing -----

void put_u8(std::string& out, std::uint8_t value) { out.push_back(static_cast<char>(value)); }

// Low byte first, whatever the machine's own order: 0x0102 in 4 bytes becomes 02 01 00 00.
void put_fixed(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Seven bits a byte, lowest first, the top bit set while more follow: 300 becomes 0xAC 0x02, as
// 300 & 0x7f is 0x2C and 300 >> 7 is 2. Zero takes one byte, the largest value ten.
void put_varint(std::string& out, std::uint64_t value) {
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>((value & 0x7f) | 0x80));
  out.push_back(static_cast<char>(value));
}

void put_text(std::string& out, std::string_view value) {
  put_varint(out, value.size());
  out.append(value);
}

// The buckets have no count of their own: the reader expects one per bound, so missing ones are
// written as 0 and surplus ones are left out.
void put_figures(std::string& out, const KeptSeries& s) {
  put_u8(out, s.fresh ? 1 : 0);
  for (const std::uint64_t value : {s.value, s.count, s.sum, s.max, s.median, s.created}) put_varint(out, value);
  put_varint(out, s.quantiles.size());
  for (const auto& q : s.quantiles) {
    put_fixed(out, std::bit_cast<std::uint64_t>(q.quantile), 8);
    put_varint(out, q.value);
  }
  put_varint(out, s.bounds.size());
  for (const auto bound : s.bounds) put_varint(out, bound);
  for (std::size_t i = 0; i < s.bounds.size(); ++i) put_varint(out, i < s.buckets.size() ? s.buckets[i] : 0);
}

// ----- reading -----

// Names read from the file, to find one given twice; the file is outside input.
struct SeededTextHash {
  using is_avalanching = void;
  std::size_t operator()(std::string_view text) const noexcept { return metrics::seeded_hash(text); }
};
using NameSet = boost::unordered_flat_set<std::string_view, SeededTextHash>;

using DecodeKind = KeepDecodeError::Kind;

// Reads the payload; the first failure sticks and later reads give zeros.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  bool failed() const noexcept { return error_.has_value(); }
  KeepDecodeError error() const { return error_.value_or(KeepDecodeError{}); }
  bool at_end() const noexcept { return rest_.empty(); }
  std::size_t remaining() const noexcept { return rest_.size(); }

  // Emptying rest_ makes later reads run short at once, and their failures are dropped because an
  // error is already held. at_end() is therefore true after a failure, so failed() has to be asked
  // as well.
  void fail(DecodeKind kind, std::string detail) {
    if (!error_) error_ = KeepDecodeError{kind, std::move(detail)};
    rest_ = {};
  }
  void broken(std::string detail) { fail(DecodeKind::BrokenRule, std::move(detail)); }

  std::uint8_t u8() {
    if (rest_.empty()) return short_read(), 0;
    const auto value = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return value;
  }
  bool flag(std::string_view what) {
    const std::uint8_t value = u8();
    if (value > 1) broken(fmt::format("{} is {}, not 0 or 1", what, value));
    return value == 1;
  }
  std::uint64_t fixed(int bytes) {
    if (rest_.size() < static_cast<std::size_t>(bytes)) return short_read(), 0;
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t{static_cast<std::uint8_t>(rest_[i])} << (8 * i);
    rest_.remove_prefix(static_cast<std::size_t>(bytes));
    return value;
  }
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest_.empty()) return short_read(), 0;
      const auto byte = static_cast<std::uint8_t>(rest_.front());
      rest_.remove_prefix(1);
      // Nine bytes have given 63 bits by now, so the tenth may add a single one; a larger byte, or
      // one that says more follow, would overflow.
      if (shift == 63 && byte > 1) return broken("a number beyond 64 bits"), 0;
      value |= std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return broken("a number beyond 64 bits"), 0;
  }
  // A count of items of at least one byte each: never more than what is left.
  std::size_t count(std::string_view what) {
    const std::uint64_t n = varint();
    // Callers reserve memory by this number, so it is held against the bytes left before they do.
    if (n > rest_.size()) return short_read(what), 0;
    return static_cast<std::size_t>(n);
  }
  std::string_view text(std::string_view what, std::size_t max_bytes) {
    const std::uint64_t n = varint();
    if (n > max_bytes) return broken(fmt::format("{} of {} bytes, beyond {}", what, n, max_bytes)), std::string_view();
    if (n > rest_.size()) return short_read(what), std::string_view();
    const std::string_view value = rest_.substr(0, static_cast<std::size_t>(n));
    rest_.remove_prefix(static_cast<std::size_t>(n));
    // The value is a view into the file's bytes and lives as long as they do; after this failure
    // it still comes back, so the caller goes by failed().
    if (!metrics::is_valid_utf8(value)) broken(fmt::format("{} is not UTF-8", what));
    return value;
  }

 private:
  void short_read(std::string_view what = "a field") { fail(DecodeKind::CutShort, fmt::format("{} is cut short", what)); }

  std::string_view rest_;
  std::optional<KeepDecodeError> error_;
};

// The cast to unsigned keeps the bytes of multi-byte UTF-8, all 0x80 or more, from comparing as
// negative and so as below 0x20.
bool has_control_character(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// A name as the aggregator hands them over: UTF-8 without control characters, its tags in
// canonical order; two spellings of one series would otherwise be exposed twice.
std::string_view read_name(Reader& in) {
  const std::string_view name = in.text("a metric name", kMaxNameBytes);
  if (in.failed()) return {};
  if (has_control_character(name)) in.broken(fmt::format("the metric name {:?} holds a control character", name));
  if (!metrics::is_canonical_tagged_name(name, kNameLimits)) {
    in.broken(fmt::format("the metric name {:?} is not in canonical form", name));
  }
  return name;
}

// For held series the limit is TimerQuantiles itself, which refuses that kind: the book keeps a
// timer's quantiles in the timer's own entry. The clamp at the end keeps the cast within the known
// kinds after a refusal.
KeptKind read_kind(Reader& in, bool held) {
  const std::uint8_t kind = in.u8();
  const std::uint8_t kinds = held ? static_cast<std::uint8_t>(KeptKind::TimerQuantiles) : kKeptKinds;
  if (kind >= kinds) in.broken(fmt::format("series kind {} is unknown", kind));
  return static_cast<KeptKind>(std::min<std::uint8_t>(kind, kKeptKinds - 1));
}

void read_figures(Reader& in, KeptSeries& s) {
  s.fresh = in.flag("a series' fresh flag");
  s.value = in.varint();
  s.count = in.varint();
  s.sum = in.varint();
  s.max = in.varint();
  s.median = in.varint();
  s.created = in.varint();
  const std::size_t quantiles = in.count("a quantile list");
  s.quantiles.reserve(quantiles);
  for (std::size_t i = 0; i < quantiles && !in.failed(); ++i) {
    const double q = std::bit_cast<double>(in.fixed(8));
    // Written as a negation so that NaN, for which both comparisons are false, is refused too.
    if (!(q >= 0 && q <= 1)) in.broken(fmt::format("quantile {} is not between 0 and 1", q));
    s.quantiles.push_back({q, in.varint()});
  }
  const std::size_t bounds = in.count("a bucket list");
  s.bounds.reserve(bounds);
  for (std::size_t i = 0; i < bounds && !in.failed(); ++i) {
    s.bounds.push_back(in.varint());
    if (i > 0 && s.bounds[i] <= s.bounds[i - 1]) in.broken("bucket bounds do not ascend");
  }
  s.buckets.reserve(bounds);
  for (std::size_t i = 0; i < bounds && !in.failed(); ++i) s.buckets.push_back(in.varint());
  const bool timer = s.kind == KeptKind::Timer || s.kind == KeptKind::TimerQuantiles;
  if (!timer && (!s.quantiles.empty() || !s.bounds.empty())) in.broken("a counter or gauge with timer figures");
}

void read_held(Reader& in, Kept& kept) {
  // The count has eight fixed bytes because the writer fills it in afterwards. A series takes more
  // than one byte, so a count above the bytes left cannot be true and is refused before the
  // reserve.
  const std::uint64_t held = in.fixed(8);
  if (held > in.remaining()) return in.fail(DecodeKind::CutShort, "the held series are cut short");
  kept.held.reserve(static_cast<std::size_t>(held));
  NameSet seen[3];  // per table of the book: counters, gauges, timers
  for (std::uint64_t i = 0; i < held && !in.failed(); ++i) {
    KeptSeries& s = kept.held.emplace_back();
    s.kind = read_kind(in, true);
    const std::string_view name = read_name(in);
    s.name = name;
    s.age = in.varint();
    read_figures(in, s);
    const int table = s.kind == KeptKind::Counter ? 0 : s.kind == KeptKind::Gauge ? 1 : 2;
    // The set keeps the view into the file's bytes, not one into s.name, so it does not depend on
    // where the series' string lies. A name may still be held both as a counter and as a gauge.
    if (!in.failed() && !seen[table].insert(name).second) {
      in.broken(fmt::format("the metric name {:?} is held twice", name));
    }
  }
}

void read_blocks(Reader& in, Kept& kept) {
  const std::size_t name_count = in.count("the name list");
  std::vector<std::string_view> names;
  names.reserve(name_count);
  NameSet distinct;
  distinct.reserve(name_count);
  for (std::size_t i = 0; i < name_count && !in.failed(); ++i) {
    names.push_back(read_name(in));
    if (!in.failed() && !distinct.insert(names.back()).second) {
      in.broken(fmt::format("the metric name {:?} is listed twice", names.back()));
    }
  }
  const std::size_t blocks = in.count("the snapshots");
  kept.blocks.reserve(blocks);
  for (std::size_t b = 0; b < blocks && !in.failed(); ++b) {
    KeptBlock& block = kept.blocks.emplace_back();
    if (in.flag("a snapshot's timestamp flag")) block.timestamp_s = in.varint();
    const std::size_t series = in.count("a snapshot's series");
    block.series.reserve(series);
    boost::unordered_flat_set<std::uint64_t> seen;  // name index and kind
    for (std::size_t i = 0; i < series && !in.failed(); ++i) {
      KeptSeries& s = block.series.emplace_back();
      s.kind = read_kind(in, false);
      const std::uint64_t index = in.varint();
      if (!in.failed() && index >= names.size()) {
        in.broken(fmt::format("name {} of a snapshot is beyond the {} listed", index, names.size()));
      }
      // A refused or unread index must not reach names[] below: with an empty name list even index
      // 0 is out of range.
      if (in.failed()) break;
      s.name = names[static_cast<std::size_t>(index)];
      read_figures(in, s);
      // The kind is below kKeptKinds, so each pair of name and kind has its own number. A name may
      // come twice under different kinds, as a timer's histogram and its quantiles do.
      if (!in.failed() && !seen.insert(index * kKeptKinds + static_cast<std::uint8_t>(s.kind)).second) {
        in.broken(fmt::format("the metric name {:?} is twice in one snapshot", s.name));
      }
    }
  }
}

}  // namespace

KeepWriter::KeepWriter(std::string_view address, std::int64_t written_ns, std::string_view options) {
  payload_.assign(kHeaderBytes, '\0');  // filled in by finish()
  put_text(payload_, address);
  put_varint(payload_, static_cast<std::uint64_t>(std::max<std::int64_t>(written_ns, 0)));
  put_text(payload_, options);
  // How many held series come is not known yet, so their count's place is remembered and eight
  // zero bytes hold it; a varint could change its length when filled in and shift what follows.
  held_at_ = payload_.size();
  put_fixed(payload_, 0, 8);
}

void KeepWriter::add_held(const KeptSeries& s) {
  put_u8(payload_, static_cast<std::uint8_t>(s.kind));
  put_text(payload_, s.name);
  put_varint(payload_, s.age);
  put_figures(payload_, s);
  ++held_;
}

// Cuts back to just behind the count's eight bytes, so it has to come before begin_blocks(): later
// it would take the names and blocks away too.
void KeepWriter::drop_held() {
  payload_.resize(held_at_ + 8);
  held_ = 0;
}

// Needed even when there are no blocks: it fills in the held count, until now 0 in the bytes, and
// writes the two counts that read_blocks() expects.
void KeepWriter::begin_blocks(const std::vector<std::string_view>& names, std::size_t blocks) {
  for (int i = 0; i < 8; ++i) payload_[held_at_ + i] = static_cast<char>((held_ >> (8 * i)) & 0xff);
  put_varint(payload_, names.size());
  for (const auto name : names) put_text(payload_, name);
  put_varint(payload_, blocks);
}

// Nothing here compares `series` with the add_block_series() calls that follow; a wrong number
// would make the reader take the next bytes for something else.
void KeepWriter::begin_block(std::optional<std::uint64_t> timestamp_s, std::size_t series) {
  put_u8(payload_, timestamp_s ? 1 : 0);
  if (timestamp_s) put_varint(payload_, *timestamp_s);
  put_varint(payload_, series);
}

void KeepWriter::add_block_series(const KeptSeries& s, std::size_t name_index) {
  put_u8(payload_, static_cast<std::uint8_t>(s.kind));
  put_varint(payload_, name_index);
  put_figures(payload_, s);
}

std::size_t KeepWriter::size() const noexcept { return payload_.size(); }

void KeepWriter::reserve(std::size_t bytes) { payload_.reserve(bytes); }

// The checksum covers the payload alone. The header is exactly kHeaderBytes long (8 + 4 + 4 + 8 =
// 24), so the replace shifts nothing. The string is moved out, which leaves the writer spent.
std::string KeepWriter::finish() {
  const std::string_view payload = std::string_view(payload_).substr(kHeaderBytes);
  std::string header(kMagic);
  put_fixed(header, kKeepVersion, 4);
  put_fixed(header, checksum(payload), 4);
  put_fixed(header, payload.size(), 8);
  payload_.replace(0, kHeaderBytes, header);
  return std::move(payload_);
}

std::string KeepDecodeError::message() const {
  switch (kind) {
    case Kind::NotKeepFile: return "not a keep file: " + detail;
    case Kind::OtherVersion: return "a keep file of another version: " + detail;
    case Kind::CutShort: return "cut short: " + detail;
    case Kind::Checksum: return "its checksum does not match: " + detail;
    case Kind::BrokenRule: return "it breaks a rule of the layout: " + detail;
  }
  return detail;
}

std::string encode(const Kept& kept) {
  KeepWriter writer(kept.address, kept.written_ns, kept.options);
  for (const auto& s : kept.held) writer.add_held(s);
  std::vector<std::string_view> names;
  std::unordered_map<std::string_view, std::size_t> index;
  for (const auto& block : kept.blocks) {
    for (const auto& s : block.series) {
      // The index is the list's size before the name is appended, so the two stay in step: blocks
      // with a, b and then b, c give the names a, b, c and the indexes 0, 1 and 1, 2.
      if (index.emplace(s.name, names.size()).second) names.emplace_back(s.name);
    }
  }
  writer.begin_blocks(names, kept.blocks.size());
  for (const auto& block : kept.blocks) {
    writer.begin_block(block.timestamp_s, block.series.size());
    for (const auto& s : block.series) writer.add_block_series(s, index.at(s.name));
  }
  return writer.finish();
}

metrics::Result<Kept, KeepDecodeError> decode(std::string_view bytes) {
  const auto fail = [](DecodeKind kind, std::string detail) { return metrics::Err(KeepDecodeError{kind, std::move(detail)}); };
  if (bytes.size() < kMagic.size() || bytes.substr(0, kMagic.size()) != kMagic) {
    return fail(DecodeKind::NotKeepFile, "it does not start with " + std::string(kMagic));
  }
  // substr() gives fewer bytes when the file ends inside the header, and the Reader then fails.
  // That has to be found out before the substr(kHeaderBytes) below, which throws on a shorter
  // file.
  Reader header(bytes.substr(kMagic.size(), kHeaderBytes - kMagic.size()));
  const auto version = static_cast<std::uint32_t>(header.fixed(4));
  const auto crc = static_cast<std::uint32_t>(header.fixed(4));
  const std::uint64_t length = header.fixed(8);
  if (header.failed()) return fail(DecodeKind::CutShort, "the header is cut short");
  // Checked before length and checksum, so that a file of another version is reported as that,
  // whatever the rest of it looks like.
  if (version != kKeepVersion) {
    return fail(DecodeKind::OtherVersion, fmt::format("version {}, this process reads {}", version, kKeepVersion));
  }
  const std::string_view payload = bytes.substr(kHeaderBytes);
  if (payload.size() < length) {
    return fail(DecodeKind::CutShort, fmt::format("{} of its {} bytes", payload.size(), length));
  }
  if (payload.size() > length) return fail(DecodeKind::BrokenRule, fmt::format("{} bytes after its end", payload.size() - length));
  if (const std::uint32_t actual = checksum(payload); actual != crc) {
    return fail(DecodeKind::Checksum, fmt::format("{:08x} where the header says {:08x}", actual, crc));
  }
  Reader in(payload);
  Kept kept;
  kept.address = in.text("the address", kMaxAddressBytes);
  const std::uint64_t written = in.varint();
  if (written > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) in.broken("its date is beyond range");
  kept.written_ns = static_cast<std::int64_t>(std::min<std::uint64_t>(written, std::numeric_limits<std::int64_t>::max()));
  kept.options = in.text("the options", payload.size());
  // No check is needed between these steps: after a failure the counts read as 0 and the loops do
  // not run.
  read_held(in, kept);
  read_blocks(in, kept);
  if (!in.failed() && !in.at_end()) in.broken(fmt::format("{} bytes after the last snapshot", in.remaining()));
  if (in.failed()) return metrics::Err(in.error());
  return kept;
}

}  // namespace velmard::aggregator::backends::prometheus
