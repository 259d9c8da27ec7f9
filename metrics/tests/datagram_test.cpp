/*
 * Checks the datagram format from both sides: what encode_frame writes, and what the plain and the
 * interned decoder deliver or refuse. Expected bytes are built by hand rather than by the encoder,
 * so a mistake shared by encoder and decoder still shows. The decode helpers gather metrics and
 * refusals in one Decoded, which lets the malformed cases hold both decoders to the same
 * expectations. Names go through a MetricNamesHolder, whose state from earlier decodes is part of
 * what is tested.
 */
#include <metrics/datagram.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using metrics::CollectedMetric;
using metrics::MetricKind;
using metrics::datagram::DecodeError;
namespace datagram = metrics::datagram;

using Bytes = std::vector<std::byte>;

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

void append_le(Bytes& out, std::uint64_t value, int width) {
  // Low byte first. The shift stays below 64 bits for a width of up to 8, and a smaller width
  // drops the high bytes.
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::byte>(value >> (8 * i)));
}

// A frame written field by field, independent of the encoder. `length` overrides N.
Bytes frame(const std::string& name, std::uint64_t tag, std::uint64_t payload, std::size_t extra = 0,
            std::optional<std::uint32_t> length = std::nullopt) {
  Bytes record;
  append_le(record, name.size(), 8);
  for (char c : name) record.push_back(static_cast<std::byte>(c));
  append_le(record, tag, 4);
  append_le(record, payload, 8);
  // Extra bytes lie inside the record, so N counts them unless length says otherwise.
  record.resize(record.size() + extra, std::byte{0xAA});
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(record.size()));
  // N is big-endian, unlike the fields of the record, and leaves out its own four bytes.
  Bytes out = bytes({static_cast<int>(n >> 24), static_cast<int>((n >> 16) & 0xFF),
                     static_cast<int>((n >> 8) & 0xFF), static_cast<int>(n & 0xFF)});
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes encode(const CollectedMetric& metric) {
  Bytes out(datagram::frame_size(metric));
  // Checks that frame_size and encode_frame agree. EXPECT, because gtest's ASSERT macros need a
  // function returning void.
  EXPECT_EQ(datagram::encode_frame(metric, out), out.size());
  return out;
}

struct Decoded {
  std::vector<CollectedMetric> metrics;
  datagram::Refusals refused;
};

Decoded decode(const Bytes& data, metrics::MetricNamesHolder& names) {
  Decoded out;
  out.refused = datagram::decode_datagram(data, names, [&](CollectedMetric&& m) { out.metrics.push_back(std::move(m)); });
  return out;
}
Decoded decode(const Bytes& data) {
  // The holder dies on return while the metrics live on, so they must keep their names alive
  // themselves.
  metrics::MetricNamesHolder names;
  return decode(data, names);
}
// The receiver's decoder, which leaves the UTF-8 check of known names to the holder.
Decoded decode_interned(const Bytes& data, metrics::MetricNamesHolder& names) {
  Decoded out;
  out.refused = datagram::decode_interned_frames(data, names, [&](const auto& name, const MetricKind& kind) {
    out.metrics.push_back({name.name.name, kind});
  });
  return out;
}

CollectedMetric metric(const std::string& name, MetricKind kind) { return {metrics::make_shared_name(name), kind}; }

// Pins field order and byte order with literal bytes. N is 8 + 5 + 4 + 8 = 25, and its own four
// bytes make 29.
TEST(Datagram, CounterFrameHasTheDocumentedBytes) {
  const Bytes expected = bytes({0x00, 0x00, 0x00, 0x19,                          // N = 25, big-endian
                                0x05, 0, 0, 0, 0, 0, 0, 0,                       // L = 5, little-endian
                                'a', 'b', '.', 'c', 'd',                         // name
                                0x00, 0, 0, 0,                                   // tag Counter
                                0x05, 0, 0, 0, 0, 0, 0, 0});                     // add = 5
  EXPECT_EQ(encode(metric("ab.cd", MetricKind::counter(5))), expected);
  EXPECT_EQ(expected.size(), 29u);
}

TEST(Datagram, EveryKindRoundTripsWithItsTagAndPayload) {
  struct Case {
    MetricKind kind;
    std::uint8_t tag;
  };
  // The tag numbers are spelled out because they are what travels: renumbering the kinds on both
  // sides would still round-trip but fail here. The largest gauge needs all eight payload bytes.
  for (const Case& c : {Case{MetricKind::counter(1), 0}, Case{MetricKind::gauge(UINT64_MAX), 1},
                        Case{MetricKind::gauge_add(3), 2}, Case{MetricKind::gauge_sub(4), 3},
                        Case{MetricKind::timing({1'500'000'000}), 4}}) {
    const Bytes encoded = encode(metric("x", c.kind));
    EXPECT_EQ(encoded, frame("x", c.tag, c.kind.payload));
    const Decoded d = decode(encoded);
    ASSERT_FALSE(d.refused) << d.refused.first->message();
    ASSERT_EQ(d.metrics.size(), 1u);
    EXPECT_EQ(d.metrics[0], metric("x", c.kind));
  }
  // 1.5 s travels as 1.5 billion nanoseconds.
  const Bytes timing = encode(metric("x", MetricKind::timing({1'500'000'000})));
  Bytes payload(timing.end() - 8, timing.end());
  Bytes expected;
  append_le(expected, 1'500'000'000, 8);
  EXPECT_EQ(payload, expected);
}

// The fixed part of a frame is 4 (N) + 8 (L) + 4 (tag) + 8 (payload) = 24 bytes.
TEST(Datagram, FrameSizesAndPacking) {
  EXPECT_EQ(encode(metric("", MetricKind::counter(0))).size(), 24u) << "an empty name is valid";
  EXPECT_EQ(datagram::frame_size(20), 44u);
  EXPECT_EQ(datagram::frame_size(1024 - 24), 1024u) << "a name of P - 24 bytes fills a datagram alone";
  // N must fit 32 bits and counts 20 bytes beside the name, so a name of UINT32_MAX - 20 bytes
  // gives exactly UINT32_MAX.
  EXPECT_TRUE(datagram::record_size_fits(UINT32_MAX - 20));
  EXPECT_FALSE(datagram::record_size_fits(UINT32_MAX - 19));

  // P = 1024 with 20-byte names: 23 frames (1012 bytes) fit, the 24th does not.
  constexpr std::size_t kPayload = 1024;
  Bytes buffer(kPayload);
  std::size_t used = 0, frames = 0;
  for (int i = 0;; ++i) {
    const auto m = metric("name.of.twenty.bytes", MetricKind::counter(static_cast<std::uint64_t>(i)));
    // Tested before encoding, so a frame is written only where it fits: 1012 + 44 = 1056 is past
    // 1024.
    if (used + datagram::frame_size(m) > kPayload) break;
    used += datagram::encode_frame(m, std::span(buffer).subspan(used));
    ++frames;
  }
  EXPECT_EQ(frames, 23u);
  EXPECT_EQ(used, 1012u);
  // Drops the 12 unused bytes, whose zeros would otherwise reach the decoder as data after the
  // last frame.
  buffer.resize(used);
  const Decoded d = decode(buffer);
  ASSERT_FALSE(d.refused);
  ASSERT_EQ(d.metrics.size(), 23u);
  for (std::size_t i = 0; i < d.metrics.size(); ++i) EXPECT_EQ(d.metrics[i].kind, MetricKind::counter(i));
}

TEST(Datagram, OutOfRangeTagsAreEncodedSoThatReadersRejectThem) {
  // The tag has four bytes in the frame, and the low 32 bits of 1 << 40 are zero: plain truncation
  // would turn it into a valid Counter.
  const Decoded d = decode(encode(metric("x", MetricKind{std::uint64_t{1} << 40, 0})));
  ASSERT_TRUE(d.refused);
  EXPECT_EQ(d.refused.first->kind, DecodeError::Kind::InvalidTag);
  EXPECT_EQ(d.refused.invalid_tags, 1u);
}

// One datagram and what both decoders must make of it. The name becomes part of the gtest name, so
// it must be unique and use only letters, digits and underscores.
struct Malformed {
  std::string name;
  Bytes datagram;
  std::size_t delivered;  // records named ok0, ok1, ... in order
  std::optional<DecodeError::Kind> error;  // the first refusal
  std::string message;  // its text, when there is one
  std::uint64_t invalid_tags = 0;
  std::uint64_t undecodable = 0;
};

class MalformedDatagram : public testing::TestWithParam<Malformed> {};

// Both decoders, each on names it has not seen and again once it knows them.
TEST_P(MalformedDatagram, DeliversEveryReadableRecordAndCountsTheOthers) {
  const Malformed& c = GetParam();
  // One holder per decoder, kept over both passes: a shared one would make names known before the
  // second decoder's first pass, a fresh one per pass would never know any.
  metrics::MetricNamesHolder plain_names, interned_names;
  for (int pass = 0; pass < 2; ++pass) {
    for (const bool interned : {false, true}) {
      SCOPED_TRACE(std::string(interned ? "interned" : "plain") + " decoder, pass " + std::to_string(pass));
      const Decoded d = interned ? decode_interned(c.datagram, interned_names) : decode(c.datagram, plain_names);
      EXPECT_EQ(d.metrics.size(), c.delivered);
      // The names must be ok0, ok1, ... by position, which catches a lost, swapped or wrongly
      // delivered record.
      for (std::size_t i = 0; i < d.metrics.size(); ++i) EXPECT_EQ(*d.metrics[i].name, "ok" + std::to_string(i));
      EXPECT_EQ(d.refused.invalid_tags, c.invalid_tags);
      EXPECT_EQ(d.refused.undecodable, c.undecodable);
      // Stops here on a mismatch, because *c.error is read below.
      ASSERT_EQ(d.refused.first.has_value(), c.error.has_value())
          << (d.refused ? d.refused.first->message() : "no error");
      if (d.refused) {
        EXPECT_EQ(d.refused.first->kind, *c.error);
        EXPECT_EQ(d.refused.first->message(), c.message);
      }
    }
  }
}

Bytes record_frame(Bytes record) {
  const auto n = static_cast<std::uint32_t>(record.size());
  // The two high bytes of N are fixed at zero, so the record must stay under 65536 bytes.
  return concat({bytes({0, 0, static_cast<int>(n >> 8), static_cast<int>(n & 0xFF)}), record});
}

// A record of `name`, tag and payload, cut to `keep` bytes when given, in a frame of its size.
Bytes record_with_name(Bytes name, std::uint64_t tag = 0, std::optional<std::size_t> keep = std::nullopt) {
  Bytes r;
  append_le(r, name.size(), 8);
  r.insert(r.end(), name.begin(), name.end());
  append_le(r, tag, 4);
  append_le(r, 1, 8);
  // Cut after L is written, so L still claims the whole name while the frame's N matches the
  // shortened record: the fault stays inside the record and the next frame can be found.
  if (keep) r.resize(*keep);
  return record_frame(r);
}

const Bytes kBad = bytes({'b', 'a', 'd'});
using K = DecodeError::Kind;

// Each cut of kBad ends one byte short of a field: 8 + 2 leaves two name bytes of three, 8 + 3 + 3
// three tag bytes of four, 8 + 3 + 4 + 7 seven payload bytes of eight. A tail too short for N is
// no refusal, so the first two cases expect none. In frame_past_the_end the header claims 100
// bytes, but the record has 8 + 3 + 4 + 8 = 23.
INSTANTIATE_TEST_SUITE_P(
    Datagram, MalformedDatagram,
    testing::Values(
        Malformed{"three_bytes", bytes({0, 0, 0}), 0, {}, ""},
        Malformed{"leftover_after_frames", concat({frame("ok0", 0, 1), bytes({0, 0, 1})}), 1, {}, ""},
        Malformed{"extra_bytes_in_record", concat({frame("ok0", 1, 2, 5), frame("ok1", 0, 1)}), 2, {}, ""},
        Malformed{"tag_seven_in_the_middle", concat({frame("ok0", 0, 1), frame("bad", 7, 1), frame("ok1", 0, 1)}), 2,
                  K::InvalidTag, "invalid metric kind tag 7, expected 0 to 4", 1, 0},
        Malformed{"tag_all_ones", frame("bad", 0xFFFFFFFF, 1), 0, K::InvalidTag,
                  "invalid metric kind tag 4294967295, expected 0 to 4", 1, 0},
        Malformed{"record_shorter_than_length_field",
                  concat({frame("ok0", 0, 1), record_frame(bytes({1, 0, 0})), frame("ok1", 0, 1)}), 2, K::EndOfData,
                  "unexpected end of data while reading the name length", 0, 1},
        Malformed{"name_longer_than_record", concat({record_with_name(kBad, 0, 8 + 2), frame("ok0", 0, 1)}), 1,
                  K::EndOfData, "unexpected end of data while reading the name", 0, 1},
        Malformed{"no_room_for_tag", concat({record_with_name(kBad, 0, 8 + 3 + 3), frame("ok0", 0, 1)}), 1,
                  K::EndOfData, "unexpected end of data while reading the tag", 0, 1},
        Malformed{"no_room_for_payload", concat({record_with_name(kBad, 0, 8 + 3 + 4 + 7), frame("ok0", 0, 1)}), 1,
                  K::EndOfData, "unexpected end of data while reading the payload", 0, 1},
        Malformed{"invalid_utf8_name",
                  concat({frame("ok0", 0, 1), record_with_name(bytes({'a', 0xFF})), frame("ok1", 0, 1)}), 2,
                  K::InvalidUtf8, "the metric name is not valid UTF-8", 0, 1},
        // An invalid name is reported before any fault of the fields after it.
        Malformed{"invalid_utf8_name_and_tag", record_with_name(bytes({0xC0, 0x80}), 9), 0, K::InvalidUtf8,
                  "the metric name is not valid UTF-8", 0, 1},
        Malformed{"invalid_utf8_name_without_payload", record_with_name(bytes({'a', 0xFF}), 0, 8 + 2 + 4 + 3), 0,
                  K::InvalidUtf8, "the metric name is not valid UTF-8", 0, 1},
        Malformed{"several_refusals_the_first_reported",
                  concat({frame("bad", 7, 1), frame("ok0", 0, 1), record_with_name(bytes({'a', 0xFF})),
                          frame("ok1", 0, 1), frame("bad", 5, 1)}),
                  2, K::InvalidTag, "invalid metric kind tag 7, expected 0 to 4", 2, 1},
        // The frame's length is all that says where the next one starts: a tail it overruns is lost.
        Malformed{"frame_past_the_end", concat({frame("ok0", 0, 1), frame("cut", 0, 1, 0, 100)}), 1, K::TruncatedFrame,
                  "frame of 100 bytes runs past the end of the datagram (23 bytes left)", 0, 1}),
    [](const auto& p) { return p.param.name; });

TEST(Datagram, EqualNamesShareOneInternedString) {
  metrics::MetricNamesHolder names;
  const Decoded first = decode(concat({frame("same", 0, 1), frame("same", 1, 2)}), names);
  const Decoded second = decode(frame("same", 4, 3), names);
  ASSERT_EQ(first.metrics.size(), 2u);
  ASSERT_EQ(second.metrics.size(), 1u);
  // Compares addresses, so equal text in separate strings would fail. The second decode uses the
  // same holder, so the sharing has to last across datagrams, and the differing kinds must not
  // matter.
  EXPECT_EQ(first.metrics[0].name.get(), first.metrics[1].name.get());
  EXPECT_EQ(first.metrics[0].name.get(), second.metrics[0].name.get());
  EXPECT_EQ(names.size(), 1u);
}

}  // namespace
