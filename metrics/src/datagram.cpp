/*
 * Turns metrics into length-prefixed frames and reads the records inside such frames back, with
 * byte order fixed whatever the host's. Encoding trusts the caller for buffer space, while
 * decoding checks the bytes left before each field and returns a failure as a DecodeError value.
 * The public decoders share one field parser and differ in whether it checks the name's UTF-8 and
 * whether the name is then interned.
 */
#include "datagram.h"

#include <bit>
#include <cstring>
#include <string_view>

#include "utf8.h"

namespace metrics::datagram {
namespace {

// Shifting rather than copying gives the same bytes on any host: 0x0102 at width 4 becomes 02 01
// 00 00.
void put_le(std::byte* out, std::uint64_t value, std::size_t width) noexcept {
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::byte>(value >> (8 * i));
}

// Copies through memcpy because a field after a name of arbitrary length may be unaligned. The
// caller must have checked that 8 bytes are there.
std::uint64_t get_le64(const std::byte* in) noexcept {
  std::uint64_t value;
  std::memcpy(&value, in, sizeof(value));
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
  return value;
}

std::uint64_t get_le32(const std::byte* in) noexcept {
  std::uint32_t value;
  std::memcpy(&value, in, sizeof(value));
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
  return value;
}

DecodeError end_of_data(const char* field) noexcept { return DecodeError{DecodeError::Kind::EndOfData, field, 0, 0}; }

}  // namespace

std::size_t encode_frame(const metrics::CollectedMetric& metric, std::span<std::byte> out) noexcept {
  const std::string_view name = *metric.name;
  const std::uint64_t length = record_size(name.size());
  std::byte* p = out.data();
  // The frame length goes highest byte first, unlike the record's fields: a 5-byte name gives N =
  // 25, written 00 00 00 19.
  for (std::size_t i = 0; i < kFrameHeaderSize; ++i) {
    p[i] = static_cast<std::byte>(length >> (8 * (kFrameHeaderSize - 1 - i)));
  }
  p += kFrameHeaderSize;
  put_le(p, name.size(), 8);
  p += 8;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  // Without the clamp, put_le would keep only the low 32 bits, and a tag of 2^32 + 1 would arrive
  // as a valid 1.
  const std::uint64_t tag = metric.kind.tag > UINT32_MAX ? UINT32_MAX : metric.kind.tag;
  put_le(p, tag, 4);
  p += 4;
  put_le(p, metric.kind.payload, 8);
  return static_cast<std::size_t>(frame_size(name.size()));
}

std::string DecodeError::message() const {
  switch (kind) {
    case Kind::EndOfData:
      return std::string("unexpected end of data while reading the ") + field;
    case Kind::InvalidUtf8:
      return "the metric name is not valid UTF-8";
    case Kind::InvalidTag:
      return "invalid metric kind tag " + std::to_string(value) + ", expected 0 to 4";
    case Kind::TruncatedFrame:
      return "frame of " + std::to_string(value) + " bytes runs past the end of the datagram (" +
             std::to_string(available) + " bytes left)";
  }
  return "unknown decoding error";
}

metrics::Result<metrics::CollectedMetric, DecodeError> decode_record(std::span<const std::byte> record,
                                                                     metrics::MetricNamesHolder& names) {
  // Interning waits until the whole record has decoded, so a refused record adds no name to the
  // holder.
  auto fields = decode_record_fields(record);
  if (!fields) return metrics::Err(std::move(fields).error());
  return metrics::CollectedMetric{names.intern(fields->name), fields->kind};
}

namespace {

DecodeError invalid_utf8() noexcept { return DecodeError{DecodeError::Kind::InvalidUtf8, "", 0, 0}; }

// `check_name`: whether a well-framed record's name is checked for UTF-8 here. A record that
// fails for another reason after its name reports an invalid name all the same, so both
// forms fail alike on every input.
metrics::Result<RecordFields, DecodeError> decode_fields(std::span<const std::byte> record, bool check_name) {
  if (record.size() < 8) return metrics::Err(end_of_data("name length"));
  const std::uint64_t name_length = get_le64(record.data());
  record = record.subspan(8);
  // Compared in 64 bits against what is left, with nothing added to the length, so even a length
  // near 2^64 is refused here rather than wrapping.
  if (name_length > record.size()) return metrics::Err(end_of_data("name"));
  const auto name = record.first(static_cast<std::size_t>(name_length));
  // Runs the name check only once a later field has failed, so the unchecked form pays for it on
  // bad records alone and still reports the name first.
  const auto refuse = [&name](DecodeError error) -> metrics::Result<RecordFields, DecodeError> {
    return metrics::Err(metrics::is_valid_utf8(name) ? error : invalid_utf8());
  };
  if (check_name && !metrics::is_valid_utf8(name)) return metrics::Err(invalid_utf8());
  record = record.subspan(name.size());
  if (record.size() < 4) return refuse(end_of_data("tag"));
  const std::uint64_t tag = get_le32(record.data());
  // Tested before the payload's size, so a record with tag 5 and no payload reports the tag.
  if (tag > metrics::MetricKind::Timing) return refuse(DecodeError{DecodeError::Kind::InvalidTag, "", tag, 0});
  record = record.subspan(4);
  if (record.size() < 8) return refuse(end_of_data("payload"));
  const std::uint64_t payload = get_le64(record.data());
  // The view points into the caller's record bytes, which must outlive the returned fields.
  const std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
  return RecordFields{text, metrics::MetricKind{tag, payload}};
}

}  // namespace

metrics::Result<RecordFields, DecodeError> decode_record_fields(std::span<const std::byte> record) {
  return decode_fields(record, true);
}

metrics::Result<RecordFields, DecodeError> decode_record_fields_unchecked_name(std::span<const std::byte> record) {
  return decode_fields(record, false);
}

DecodeError invalid_utf8_name() noexcept { return invalid_utf8(); }

}  // namespace metrics::datagram
