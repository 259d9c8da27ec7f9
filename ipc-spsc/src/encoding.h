#pragma once
// The compact binary encoding of message bodies: little-endian fixed-width integers, a 64-bit
// byte count before every string, a 32-bit variant index before enumeration payloads, fields
// in declaration order with nothing between them. Bytes left after the last field are ignored.
// Encoder and Decoder are plain values used by one thread for one message.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <metrics/error.h>
#include <metrics/result.h>

namespace ipc_spsc::encoding {

// Why a body could not be decoded.
struct DecodeError {
  enum class Kind { UnexpectedEnd, InvalidUtf8, UnknownVariant, ZeroField };
  Kind kind = Kind::UnexpectedEnd;
  std::string field;        // the field being decoded
  std::uint64_t value = 0;  // the variant index for UnknownVariant

  std::string message() const;
  metrics::Error to_error() const { return metrics::Error(message()); }
};


// Appends fields to a body whose exact size the caller reserved.
class Encoder {
 public:
  explicit Encoder(std::size_t size) { bytes_.reserve(size); }
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void string(std::string_view s);
  std::vector<std::uint8_t> finish() && { return std::move(bytes_); }

 private:
  void little_endian(std::uint64_t v, int width);
  std::vector<std::uint8_t> bytes_;
};

// Reads fields in order from a received body.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  metrics::Result<std::uint32_t, DecodeError> u32(std::string_view field);
  metrics::Result<std::uint64_t, DecodeError> u64(std::string_view field);
  // A 64-bit value declared non-zero.
  metrics::Result<std::uint64_t, DecodeError> nonzero_u64(std::string_view field);
  metrics::Result<std::string, DecodeError> string(std::string_view field);

 private:
  template <class T>
  metrics::Result<T, DecodeError> little_endian(std::string_view field);
  metrics::Result<std::span<const std::uint8_t>, DecodeError> take(std::size_t n, std::string_view field);
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Size of a string field on the wire.
constexpr std::size_t string_size(std::string_view s) noexcept { return 8 + s.size(); }

}  // namespace ipc_spsc::encoding
