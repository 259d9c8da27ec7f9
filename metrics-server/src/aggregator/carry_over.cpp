/*
 * Serialises an unfinished interval into one checksummed byte string, parses it back, and moves it
 * through a file in a given directory. Encoding builds the body first, because the header before
 * it states its length, and appends the checksum last. Decoding goes the other way: header,
 * lengths and checksum are checked before any entry is parsed, and the first fault ends the work.
 * Taking a file removes it before its content is handed out, so the order of those steps matters.
 * The functions share no state; each Reader keeps its own position in the bytes.
 */
#include "carry_over.h"

#include <zlib.h>

#include <cstring>

#include <fmt/format.h>

#include <metrics/durable_file.h>
#include <metrics/utf8.h>

namespace velmard::aggregator {
namespace {

namespace fs = std::filesystem;

// An array of characters without a terminating null, so sizeof is exactly the 8 bytes written and
// compared.
constexpr char kMagic[8] = {'V', 'L', 'M', 'D', 'C', 'A', 'R', 'Y'};
// magic, version, flags, start, interval, body length.
constexpr std::size_t kHeaderBytes = 8 + 4 + 4 + 8 + 8 + 8;
constexpr std::size_t kChecksumBytes = 4;

std::uint32_t checksum(std::span<const std::uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most 4 GiB at once; files are far smaller.
  crc = crc32(crc, bytes.data(), static_cast<uInt>(bytes.size()));
  return static_cast<std::uint32_t>(crc);
}

// --- Writing.

class Writer {
 public:
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void name(std::string_view text) {
    u32(static_cast<std::uint32_t>(text.size()));
    out_.append(text);
  }
  // Appends without a length prefix, unlike name(); used where the length is fixed or already
  // written.
  void bytes(std::string_view raw) { out_.append(raw); }
  std::string& text() noexcept { return out_; }

 private:
  // Emits the lowest byte first by shifting, so the result does not depend on the host's byte
  // order: 0x0102 with width 4 becomes 02 01 00 00.
  void put(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  std::string out_;
};

void write_values(Writer& w, const std::vector<CarryOver::Value>& values) {
  w.u32(static_cast<std::uint32_t>(values.size()));
  for (const auto& v : values) {
    w.name(v.name);
    w.u64(v.value);
  }
}

// --- Reading: every read checks the bytes left; a count is checked against the bytes its
// entries need at the least before anything is reserved for it.

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool u32(std::uint32_t& v) { return get(v, 4); }
  bool u64(std::uint64_t& v) { return get(v, 8); }
  std::size_t left() const noexcept { return bytes_.size() - at_; }
  // The caller must have checked that n is at most left(), since subspan does not check it.
  std::span<const std::uint8_t> take(std::size_t n) {
    const auto part = bytes_.subspan(at_, n);
    at_ += n;
    return part;
  }
  // A count whose entries need at least `entry_bytes` each.
  std::optional<CarryOverFault> count(std::uint32_t& n, std::size_t entry_bytes) {
    if (!u32(n)) return CarryOverFault::BadLength;
    // Dividing avoids the overflow that multiplying n could cause. With 100 bytes left and 13-byte
    // entries, 7 passes and 8 is refused, so a false count cannot make the caller's resize
    // allocate far beyond the input.
    if (n > left() / entry_bytes) return CarryOverFault::BadLength;
    return std::nullopt;
  }
  std::optional<CarryOverFault> name(std::string& out) {
    std::uint32_t length = 0;
    // Compared with the bytes left before anything is taken, which meets the precondition of
    // take().
    if (!u32(length) || length > left()) return CarryOverFault::BadLength;
    if (length == 0 || length > kMaxCarriedNameLength) return CarryOverFault::BadEntry;
    const auto raw = take(length);
    out.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
    if (!metrics::is_valid_utf8(out)) return CarryOverFault::BadEntry;
    return std::nullopt;
  }

 private:
  template <class T>
  bool get(T& v, std::size_t width) {
    // A short read leaves both v and the position unchanged.
    if (left() < width) return false;
    v = 0;
    // The byte is widened to T before the shift; left as an int, it could not be shifted by up to
    // 56 bits for a 64-bit value.
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<T>(static_cast<T>(bytes_[at_ + i]) << (8 * i));
    at_ += width;
    return true;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// A name length and at least one byte of name, then the entry's fixed part.
constexpr std::size_t kNameAtLeast = 4 + 1;

std::optional<CarryOverFault> read_values(Reader& r, std::vector<CarryOver::Value>& out) {
  std::uint32_t n = 0;
  // The smallest entry is 13 bytes: a 4-byte length, one byte of name and an 8-byte value.
  if (auto fault = r.count(n, kNameAtLeast + 8)) return fault;
  out.resize(n);
  for (auto& v : out) {
    if (auto fault = r.name(v.name)) return fault;
    if (!r.u64(v.value)) return CarryOverFault::BadLength;
  }
  return std::nullopt;
}

std::optional<CarryOverFault> read_timer(Reader& r, CarryOver::Timer& timer) {
  if (auto fault = r.name(timer.name)) return fault;
  std::uint32_t n = 0;
  if (auto fault = r.count(n, 16)) return fault;
  // A timer needs at least one slot, whereas read_set accepts a set without members.
  if (n == 0) return CarryOverFault::BadEntry;
  timer.slots.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& slot = timer.slots[i];
    if (!r.u64(slot.highest) || !r.u64(slot.count)) return CarryOverFault::BadLength;
    // Highest values must rise strictly, so 10, 20, 20 is refused at the third slot. The first
    // slot has no predecessor and only its count is tested.
    if (slot.count == 0 || (i > 0 && slot.highest <= timer.slots[i - 1].highest)) return CarryOverFault::BadEntry;
  }
  return std::nullopt;
}

std::optional<CarryOverFault> read_set(Reader& r, CarryOver::Set& set) {
  if (auto fault = r.name(set.name)) return fault;
  std::uint32_t n = 0;
  if (auto fault = r.count(n, 8)) return fault;
  // Members are taken as they come; neither their order nor duplicates are checked.
  set.members.resize(n);
  for (auto& member : set.members) {
    if (!r.u64(member)) return CarryOverFault::BadLength;
  }
  return std::nullopt;
}

std::optional<CarryOverFault> read_body(Reader& r, CarryOver& carry) {
  if (auto fault = read_values(r, carry.counters)) return fault;
  if (auto fault = read_values(r, carry.gauges)) return fault;
  std::uint32_t n = 0;
  // The smallest timer takes 25 bytes: 5 for the name, 4 for the slot count and 16 for its one
  // mandatory slot.
  if (auto fault = r.count(n, kNameAtLeast + 4 + 16)) return fault;
  carry.timers.resize(n);
  for (auto& timer : carry.timers) {
    if (auto fault = read_timer(r, timer)) return fault;
  }
  if (auto fault = r.count(n, kNameAtLeast + 4)) return fault;
  carry.sets.resize(n);
  for (auto& set : carry.sets) {
    if (auto fault = read_set(r, set)) return fault;
  }
  // Bytes left after the last set mean the counts and the body length disagree.
  if (r.left() != 0) return CarryOverFault::BadLength;
  return std::nullopt;
}

metrics::Err<CarryOverError> refuse(CarryOverFault fault, std::optional<metrics::Error> cause = std::nullopt) {
  return metrics::Err(CarryOverError{fault, std::move(cause)});
}

}  // namespace

std::string_view fault_text(CarryOverFault fault) noexcept {
  switch (fault) {
    case CarryOverFault::Truncated: return "The file is truncated";
    case CarryOverFault::TooLarge: return "The file is larger than a carried interval can be";
    case CarryOverFault::BadMagic: return "Not a carried interval file";
    case CarryOverFault::OtherVersion: return "Written in another version of the format";
    case CarryOverFault::BadChecksum: return "The content does not match its checksum";
    case CarryOverFault::BadLength: return "A length disagrees with the content";
    case CarryOverFault::BadEntry: return "An entry is malformed";
    case CarryOverFault::BadInterval: return "The interval is malformed";
    case CarryOverFault::OtherInterval: return "Written for another send interval";
    case CarryOverFault::Unreadable: return "The file cannot be read";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "Refused";
}

std::string encode(const CarryOver& carry) {
  Writer body;
  write_values(body, carry.counters);
  write_values(body, carry.gauges);
  body.u32(static_cast<std::uint32_t>(carry.timers.size()));
  for (const auto& timer : carry.timers) {
    body.name(timer.name);
    body.u32(static_cast<std::uint32_t>(timer.slots.size()));
    for (const auto& slot : timer.slots) {
      body.u64(slot.highest);
      body.u64(slot.count);
    }
  }
  body.u32(static_cast<std::uint32_t>(carry.sets.size()));
  for (const auto& set : carry.sets) {
    body.name(set.name);
    body.u32(static_cast<std::uint32_t>(set.members.size()));
    for (const auto member : set.members) body.u64(member);
  }
  Writer file;
  file.bytes(std::string_view(kMagic, sizeof kMagic));
  file.u32(kCarryOverVersion);
  // The flags word has no meaning yet, but decode refuses anything except 0.
  file.u32(0);
  file.u64(carry.interval_start);
  file.u64(carry.interval_nanos);
  file.u64(body.text().size());
  file.bytes(body.text());
  const auto& text = file.text();
  // The checksum is computed before u32 appends to the same string, so it covers header and body
  // but not itself.
  file.u32(checksum({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  // text() returns a reference, so without the move the whole content would be copied.
  return std::move(file.text());
}

metrics::Result<CarryOver, CarryOverError> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxCarryOverBytes) return refuse(CarryOverFault::TooLarge);
  if (bytes.size() < sizeof kMagic) return refuse(CarryOverFault::Truncated);
  // Tested before the full header length, so a short file of another kind is reported as BadMagic,
  // not Truncated.
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return refuse(CarryOverFault::BadMagic);
  if (bytes.size() < kHeaderBytes + kChecksumBytes) return refuse(CarryOverFault::Truncated);
  // The size check above guarantees a complete header, which is why the results of these reads are
  // ignored.
  Reader header(bytes.subspan(sizeof kMagic));
  std::uint32_t version = 0, flags = 0;
  std::uint64_t body_length = 0;
  CarryOver carry;
  (void)header.u32(version);
  (void)header.u32(flags);
  (void)header.u64(carry.interval_start);
  (void)header.u64(carry.interval_nanos);
  (void)header.u64(body_length);
  // Checked before the lengths and the checksum, since another version may lay those out
  // differently.
  if (version != kCarryOverVersion || flags != 0) return refuse(CarryOverFault::OtherVersion);
  // Cannot underflow after the size check. The header takes 40 bytes and the checksum 4, so a
  // 144-byte file has 100 for the body: a stated 101 is Truncated, 99 is BadLength.
  const std::size_t available = bytes.size() - kHeaderBytes - kChecksumBytes;
  if (body_length > available) return refuse(CarryOverFault::Truncated);
  if (body_length < available) return refuse(CarryOverFault::BadLength);
  Reader tail(bytes.subspan(bytes.size() - kChecksumBytes));
  std::uint32_t stored = 0;
  (void)tail.u32(stored);
  if (stored != checksum(bytes.first(bytes.size() - kChecksumBytes))) return refuse(CarryOverFault::BadChecksum);
  // Whole seconds, rounded down. For a 10-second interval a start of 1000000005 leaves 5 and is
  // refused; a 500 ms interval gives 0 and is refused before the remainder would divide by zero.
  const std::uint64_t whole = carry.interval_nanos / 1'000'000'000;
  if (whole == 0 || carry.interval_start % whole != 0) return refuse(CarryOverFault::BadInterval);
  Reader body(bytes.subspan(kHeaderBytes, body_length));
  // A fault midway discards the partly filled carry along with everything read so far.
  if (auto fault = read_body(body, carry)) return refuse(*fault);
  return carry;
}

metrics::Result<void, metrics::Error> write_carry_over(const fs::path& directory, const CarryOver& carry) {
  const std::string content = encode(carry);
  if (content.size() > kMaxCarryOverBytes) {
    return metrics::Err(metrics::Error(fmt::format("The interval takes {} bytes, more than the {} a file may hold",
                                                   content.size(), kMaxCarryOverBytes)));
  }
  return metrics::write_file_durably(directory / kCarryOverFileName, content);
}

TakenCarryOver take_carry_over(const fs::path& directory, std::uint64_t interval_nanos) {
  const fs::path path = directory / kCarryOverFileName;
  auto content = metrics::read_file_bounded(path, kMaxCarryOverBytes);
  // Two levels: the outer result holds a read error, the inner optional is empty when there is no
  // file.
  if (content && !*content) return {};  // nothing was left
  TakenCarryOver taken;
  // Only a starting value; both branches below replace it.
  metrics::Result<CarryOver, CarryOverError> carry = refuse(CarryOverFault::Unreadable);
  if (!content) {
    carry = refuse(CarryOverFault::Unreadable, content.error());
  } else {
    const auto& text = **content;
    carry = decode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  // Compared to the nanosecond, and only after decoding succeeded, so a damaged file keeps its own
  // fault.
  if (carry && carry->interval_nanos != interval_nanos) carry = refuse(CarryOverFault::OtherInterval);
  if (!carry) {
    auto aside = metrics::set_file_aside(path, kRejectedSuffix);
    // A failed rename does not change the outcome: the file is still refused, and the message says
    // it stayed in place.
    const std::string where = aside ? "set aside as " + aside->string() : "left in place: " + aside.error().chain();
    taken.refused = carry.error().to_error().context("Refused the carried interval " + path.string() + " (" + where + ")");
    return taken;
  }
  // Removal precedes the hand-over, so a process that dies in between loses the interval rather
  // than leaving it to be counted again at the next start.
  if (auto removed = metrics::remove_file_durably(path); !removed) {
    taken.refused = removed.error().context("The carried interval is left unused: it could not be removed");
    return taken;
  }
  taken.carry = std::move(*carry);
  return taken;
}

}  // namespace velmard::aggregator
