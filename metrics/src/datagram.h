#pragma once
// The datagrams between collector and aggregator: back-to-back frames, each a 4-byte
// big-endian length N followed by an N-byte record
//   u64 LE name length L | L name bytes (UTF-8) | u32 LE kind tag (0..4) | u64 LE payload
// so N = L + 20 and a frame takes L + 24 bytes. No datagram header, no trailer.
//
// Pure functions over caller-owned buffers; safe from any thread. Decoding interns names
// through the caller's MetricNamesHolder. Hot paths: encode_frame, decode_datagram.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <metrics/collected_metric.h>
#include <metrics/error.h>
#include <metrics/names_holder.h>
#include <metrics/result.h>

namespace metrics::datagram {

// The largest UDP payload over IPv4, and so the largest datagram.
inline constexpr std::size_t kMaxDatagramSize = 65507;
inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kRecordOverhead = 20;  // N - L
inline constexpr std::size_t kFrameOverhead = 24;   // frame size - L

// N, the record length of a frame for a name of `name_length` bytes.
constexpr std::uint64_t record_size(std::uint64_t name_length) noexcept { return name_length + kRecordOverhead; }
// L + 24, the bytes a frame for a name of `name_length` bytes occupies.
constexpr std::uint64_t frame_size(std::uint64_t name_length) noexcept { return name_length + kFrameOverhead; }
inline std::uint64_t frame_size(const metrics::CollectedMetric& metric) noexcept { return frame_size(metric.name->size()); }
// Whether N for this name fits the 32-bit frame length.
constexpr bool record_size_fits(std::uint64_t name_length) noexcept {
  return name_length <= UINT32_MAX - kRecordOverhead;
}

// Writes the frame of `metric` at the start of `out` and returns its size (L + 24).
// REQUIRES: out.size() >= frame_size(metric), record_size_fits(L). Tags beyond 32 bits are
// written as 0xFFFFFFFF, which every reader rejects. Hot path: no allocation.
std::size_t encode_frame(const metrics::CollectedMetric& metric, std::span<std::byte> out) noexcept;

// Why a record could not be decoded.
struct DecodeError {
  enum class Kind {
    EndOfData,       // the record is shorter than its fields need
    InvalidUtf8,     // the name is not valid UTF-8
    InvalidTag,      // the kind tag is outside 0..4
    TruncatedFrame,  // the frame length runs past the end of the datagram
  };
  Kind kind = Kind::EndOfData;
  // EndOfData: the field that did not fit ("name length", "name", "tag", "payload").
  const char* field = "";
  // InvalidTag: the tag. TruncatedFrame: the frame length N.
  std::uint64_t value = 0;
  // TruncatedFrame: the bytes left in the datagram after the frame header.
  std::uint64_t available = 0;

  std::string message() const;
  metrics::Error to_error() const { return metrics::Error(message()); }
};

// The fields of one decoded record; the name still points into the datagram.
struct RecordFields {
  std::string_view name;
  metrics::MetricKind kind;
};

// Decodes one record (the N bytes after a frame header); bytes after the payload are ignored.
metrics::Result<RecordFields, DecodeError> decode_record_fields(std::span<const std::byte> record);
// decode_record_fields for a caller that checks the name's UTF-8 itself (one that knows a
// name met before was checked): every other check is made, and a record that fails one of
// them after its name still reports an invalid name first, as decode_record_fields does.
metrics::Result<RecordFields, DecodeError> decode_record_fields_unchecked_name(std::span<const std::byte> record);
// The error of a record whose name is not valid UTF-8.
DecodeError invalid_utf8_name() noexcept;
// The same, with the name interned through `names`.
metrics::Result<metrics::CollectedMetric, DecodeError> decode_record(std::span<const std::byte> record,
                                                                     metrics::MetricNamesHolder& names);

// What the walk over one datagram refused. A record that cannot be read inside a well-framed
// frame is skipped on its own, since its frame's length says where the next one starts; a
// frame whose length runs past the end of the datagram ends the walk, and that lost tail
// counts as one undecodable record (how many records it held cannot be told).
struct Refusals {
  std::uint64_t invalid_tags = 0;  // records whose kind tag is outside 0..4
  std::uint64_t undecodable = 0;   // other records that could not be read, and a cut tail
  std::optional<DecodeError> first;  // the first refusal, for the log

  explicit operator bool() const noexcept { return first.has_value(); }
  void add(const DecodeError& error) {
    if (error.kind == DecodeError::Kind::InvalidTag) {
      ++invalid_tags;
    } else {
      ++undecodable;
    }
    if (!first) first = error;
  }
};

namespace detail {
// The frames of one datagram in order: decode(record bytes) -> Result<RecordFields>, then
// on_record(RecordFields) -> std::optional<DecodeError> (an error refuses that record).
template <class Decode, class OnRecord>
Refusals for_each_frame(std::span<const std::byte> datagram, Decode&& decode, OnRecord&& on_record) {
  Refusals refused;
  while (datagram.size() >= kFrameHeaderSize) {
    const std::uint64_t length = (std::to_integer<std::uint64_t>(datagram[0]) << 24) |
                                 (std::to_integer<std::uint64_t>(datagram[1]) << 16) |
                                 (std::to_integer<std::uint64_t>(datagram[2]) << 8) |
                                 std::to_integer<std::uint64_t>(datagram[3]);
    datagram = datagram.subspan(kFrameHeaderSize);
    if (length > datagram.size()) {
      refused.add(DecodeError{DecodeError::Kind::TruncatedFrame, "", length, datagram.size()});
      break;
    }
    auto decoded = decode(datagram.first(static_cast<std::size_t>(length)));
    datagram = datagram.subspan(static_cast<std::size_t>(length));
    if (!decoded) [[unlikely]] {
      refused.add(decoded.error());
      continue;
    }
    if (auto failed = on_record(*decoded)) [[unlikely]] refused.add(*failed);
  }
  return refused;
}
}  // namespace detail

// Decodes the frames of one datagram in order, calling on_record(RecordFields) for each record
// that can be read; the others are skipped and counted in the Refusals returned (see there).
// Fewer than 4 bytes left at the end are ignored. Framing starts afresh with every datagram,
// so a cut datagram never affects the next one.
template <class OnRecord>
Refusals decode_frames(std::span<const std::byte> datagram, OnRecord&& on_record) {
  return detail::for_each_frame(datagram, decode_record_fields, [&](const RecordFields& record) {
    on_record(record);
    return std::optional<DecodeError>();
  });
}

// decode_frames with every name interned through `names`, which checks the UTF-8 of new
// names only: on_record(MetricNamesHolder::Tagged, MetricKind), with the same records
// delivered and the same refusals returned as decode_frames on any input. Hot path.
template <class OnRecord>
Refusals decode_interned_frames(std::span<const std::byte> datagram, metrics::MetricNamesHolder& names,
                                OnRecord&& on_record) {
  return detail::for_each_frame(datagram, decode_record_fields_unchecked_name,
                                [&](const RecordFields& record) -> std::optional<DecodeError> {
                                  const auto name = names.intern_tagged_if_utf8(record.name);
                                  if (!name) return invalid_utf8_name();
                                  on_record(*name, record.kind);
                                  return std::nullopt;
                                });
}

// decode_frames with every name interned through `names`: on_metric(CollectedMetric&&).
template <class OnMetric>
Refusals decode_datagram(std::span<const std::byte> datagram, metrics::MetricNamesHolder& names, OnMetric&& on_metric) {
  return decode_frames(datagram, [&](const RecordFields& record) {
    on_metric(metrics::CollectedMetric{names.intern(record.name), record.kind});
  });
}


}  // namespace metrics::datagram
