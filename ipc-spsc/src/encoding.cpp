/*
 * Turns message fields into bytes and back: integers are little-endian, and a string is an
 * eight-byte length followed by its bytes. The bytes carry no field names or types, so a Decoder
 * must be asked for fields in the order the Encoder wrote them; the names passed in serve the
 * error messages. Every read passes through take(), which holds the bounds check and moves pos_.
 */
#include "encoding.h"

#include <cstring>

#include <metrics/utf8.h>

namespace ipc_spsc::encoding {

std::string DecodeError::message() const {
  switch (kind) {
    case Kind::UnexpectedEnd:
      return "Unexpected end of the body while reading the field `" + field + "`";
    case Kind::InvalidUtf8:
      return "The field `" + field + "` is not valid UTF-8";
    case Kind::UnknownVariant:
      return "Unknown variant index " + std::to_string(value) + " of `" + field + "`";
    case Kind::ZeroField:
      return "The field `" + field + "` is zero but must not be";
  }
  return "Decoding failed";
}

void Encoder::u32(std::uint32_t v) { little_endian(v, 4); }

void Encoder::u64(std::uint64_t v) { little_endian(v, 8); }

// Lowest byte first whatever the host's byte order: 0x0102 with width 4 gives 02 01 00 00.
void Encoder::little_endian(std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Encoder::string(std::string_view s) {
  u64(s.size());
  bytes_.insert(bytes_.end(), s.begin(), s.end());
}

metrics::Result<std::span<const std::uint8_t>, DecodeError> Decoder::take(std::size_t n,
                                                                           std::string_view field) {
  // Subtracts instead of adding n to pos_, because a length taken from the body could make that
  // sum wrap. pos_ moves only after this check, so it never passes the end.
  if (bytes_.size() - pos_ < n) {
    return metrics::Err(DecodeError{DecodeError::Kind::UnexpectedEnd, std::string(field), 0});
  }
  auto part = bytes_.subspan(pos_, n);
  pos_ += n;
  return part;
}

template <class T>
metrics::Result<T, DecodeError> Decoder::little_endian(std::string_view field) {
  auto part = take(sizeof(T), field);
  if (!part) return metrics::Err(std::move(part).error());
  T v = 0;
  // Goes from the last byte, the most significant, down to the first: 02 01 00 00 becomes 0x0102.
  for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | (*part)[i]);
  return v;
}

metrics::Result<std::uint32_t, DecodeError> Decoder::u32(std::string_view field) {
  return little_endian<std::uint32_t>(field);
}

metrics::Result<std::uint64_t, DecodeError> Decoder::u64(std::string_view field) {
  return little_endian<std::uint64_t>(field);
}

metrics::Result<std::uint64_t, DecodeError> Decoder::nonzero_u64(std::string_view field) {
  auto v = u64(field);
  if (v && *v == 0) return metrics::Err(DecodeError{DecodeError::Kind::ZeroField, std::string(field), 0});
  return v;
}

metrics::Result<std::string, DecodeError> Decoder::string(std::string_view field) {
  auto length = u64(field);
  if (!length) return metrics::Err(std::move(length).error());
  auto part = take(*length, field);  // bounded by the body: never allocates more than it holds
  if (!part) return metrics::Err(std::move(part).error());
  std::string text(reinterpret_cast<const char*>(part->data()), part->size());
  // Encoder::string does not check this, so text that was encoded without an error can still be
  // refused here.
  if (!metrics::is_valid_utf8(text)) {
    return metrics::Err(DecodeError{DecodeError::Kind::InvalidUtf8, std::string(field), 0});
  }
  return text;
}

}  // namespace ipc_spsc::encoding
