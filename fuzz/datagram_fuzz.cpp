// The aggregator's datagram decoder on arbitrary datagrams. It must deliver exactly the records
// that read on their own, frame by frame, and count the others; every decoded metric must encode
// back to the bytes it came from (up to the record length, which may carry ignored bytes),
// and the shared UTF-8 check (metrics/utf8.h) must agree with a plain reference decoder. The
// receiver's interning decoder must agree with the plain one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <metrics/datagram.h>
#include <metrics/utf8.h>

#include "fuzz_support.h"

namespace {

using metrics::datagram::kFrameHeaderSize;

// A deliberately simple decoder: code points, their shortest form, no surrogates.
bool reference_utf8(std::span<const std::byte> text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = std::to_integer<std::uint32_t>(text[i]);
    std::size_t length = 0;
    std::uint32_t cp = 0;
    if (b0 < 0x80) {
      length = 1;
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      length = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = std::to_integer<std::uint32_t>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr std::array<std::uint32_t, 5> kSmallest{0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::uint64_t frame_length(std::span<const std::byte> at) {
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < kFrameHeaderSize; ++i) length = (length << 8) | std::to_integer<std::uint64_t>(at[i]);
  return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmard::fuzz::quiet();
  const auto datagram = velmard::fuzz::as_bytes(data, size);
  FUZZ_CHECK(metrics::is_valid_utf8(datagram) == reference_utf8(datagram));
  if (size > metrics::datagram::kMaxDatagramSize) return -1;  // no socket delivers more

  // The frames walked one by one: where each readable record starts, and what is refused.
  std::vector<std::size_t> readable;
  std::uint64_t invalid_tags = 0;
  std::uint64_t undecodable = 0;
  for (std::size_t at = 0; size - at >= kFrameHeaderSize;) {
    const std::uint64_t length = frame_length(datagram.subspan(at));
    if (length > size - at - kFrameHeaderSize) {
      ++undecodable;  // the cut tail
      break;
    }
    const auto record = metrics::datagram::decode_record_fields(
        datagram.subspan(at + kFrameHeaderSize, static_cast<std::size_t>(length)));
    if (record) {
      readable.push_back(at);
    } else if (record.error().kind == metrics::datagram::DecodeError::Kind::InvalidTag) {
      ++invalid_tags;
    } else {
      ++undecodable;
    }
    at += kFrameHeaderSize + static_cast<std::size_t>(length);
  }

  metrics::MetricNamesHolder names;
  std::size_t decoded = 0;
  std::vector<std::byte> frame;
  const auto refused = metrics::datagram::decode_datagram(datagram, names, [&](metrics::CollectedMetric&& metric) {
    FUZZ_CHECK(metric.kind.is_valid());
    FUZZ_CHECK(reference_utf8(velmard::fuzz::as_bytes(reinterpret_cast<const std::uint8_t*>(metric.name->data()),
                                                      metric.name->size())));
    FUZZ_CHECK(decoded < readable.size());
    const std::size_t offset = readable[decoded];
    const std::uint64_t length = frame_length(datagram.subspan(offset));
    frame.resize(metrics::datagram::frame_size(metric));
    FUZZ_CHECK(metrics::datagram::encode_frame(metric, frame) == frame.size());
    const std::size_t record = frame.size() - kFrameHeaderSize;
    FUZZ_CHECK(record <= length);
    FUZZ_CHECK(std::memcmp(frame.data() + kFrameHeaderSize, datagram.data() + offset + kFrameHeaderSize, record) == 0);
    ++decoded;
  });
  FUZZ_CHECK(decoded == readable.size());
  FUZZ_CHECK(refused.invalid_tags == invalid_tags && refused.undecodable == undecodable);
  FUZZ_CHECK(refused.first.has_value() == (invalid_tags + undecodable != 0));
  if (refused) FUZZ_CHECK(!refused.first->message().empty());
  FUZZ_CHECK(names.size() <= decoded);

  // The receiver's decoder, which checks the UTF-8 of new names only, delivers the same
  // records and refuses alike: on names it has not seen, and again once it knows them.
  metrics::MetricNamesHolder receiver_names;
  for (int pass = 0; pass < 2; ++pass) {
    std::size_t index = 0;
    const auto refused_again = metrics::datagram::decode_interned_frames(
        datagram, receiver_names, [&](const metrics::MetricNamesHolder::Tagged& name, const metrics::MetricKind& kind) {
          FUZZ_CHECK(index < readable.size());
          const std::size_t offset = readable[index];
          const std::uint64_t length = frame_length(datagram.subspan(offset));
          const auto record = metrics::datagram::decode_record_fields(
              datagram.subspan(offset + kFrameHeaderSize, static_cast<std::size_t>(length)));
          FUZZ_CHECK(record.has_value());
          FUZZ_CHECK(*name.name.name == record->name);
          FUZZ_CHECK(kind.tag == record->kind.tag && kind.payload == record->kind.payload);
          ++index;
        });
    FUZZ_CHECK(index == decoded);
    FUZZ_CHECK(refused_again.invalid_tags == invalid_tags && refused_again.undecodable == undecodable);
    if (refused) FUZZ_CHECK(refused_again.first->message() == refused.first->message());
  }
  return 0;
}
