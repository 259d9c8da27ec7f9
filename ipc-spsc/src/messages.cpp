/*
 * Turns Hello, Reply and metrics::Meta into message bodies and back, and renders them as text for
 * diagnostics. The decoders pull fields one after another from a shared Decoder and return the
 * first DecodeError, so a field is read only once those before it succeeded. Bodies carry no field
 * names, so each decoder has to read in exactly the order its encoder writes.
 */
#include "messages.h"

#include <fmt/format.h>

namespace ipc_spsc::protocol {

using encoding::DecodeError;

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and count as a control character
    // below.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

metrics::Result<Hello, DecodeError> MessageTraits<Hello>::decode(encoding::Decoder& d) {
  auto version = d.u64("version");
  if (!version) return metrics::Err(std::move(version).error());
  return Hello{*version};
}

std::string MessageTraits<Hello>::describe(const Hello& m) {
  return fmt::format("Hello {{ version: {} }}", m.version);
}

// Must agree with encode, because encode_body reserves this many bytes. A QueueCreated named "q1"
// takes 4 for the index, 8 + 2 for the name and 16 for the two integers: 30.
std::size_t MessageTraits<Reply>::size(const Reply& m) noexcept {
  if (const auto* q = std::get_if<QueueCreated>(&m)) return 4 + encoding::string_size(q->name) + 16;
  if (const auto* r = std::get_if<Refused>(&m)) return 4 + encoding::string_size(r->reason);
  return 4 + 8;
}

void MessageTraits<Reply>::encode(const Reply& m, encoding::Encoder& e) {
  // The index is the alternative's position in the Reply variant, so reordering the alternatives
  // would change the wire format and break the literal indexes in decode.
  e.u32(static_cast<std::uint32_t>(m.index()));
  if (const auto* q = std::get_if<QueueCreated>(&m)) {
    e.string(q->name);
    e.u64(q->length);
    e.u64(q->batch_size);
  } else if (const auto* r = std::get_if<Refused>(&m)) {
    e.string(r->reason);
  } else {
    e.u64(std::get<WrongVersion>(m).supported_version);
  }
}

metrics::Result<Reply, DecodeError> MessageTraits<Reply>::decode(encoding::Decoder& d) {
  auto index = d.u32("Reply");
  if (!index) return metrics::Err(std::move(index).error());
  if (*index == 0) {
    auto supported = d.u64("supported_version");
    if (!supported) return metrics::Err(std::move(supported).error());
    return Reply{WrongVersion{*supported}};
  }
  if (*index == 2) {
    auto reason = d.string("reason");
    if (!reason) return metrics::Err(std::move(reason).error());
    return Reply{Refused{std::move(*reason)}};
  }
  // Rejected before any payload is read, so the error carries the unknown index itself.
  if (*index != 1) return metrics::Err(DecodeError{DecodeError::Kind::UnknownVariant, "Reply", *index});
  auto queue_name = d.string("name");
  if (!queue_name) return metrics::Err(std::move(queue_name).error());
  // A zero length or batch size fails here, so a decoded QueueCreated never holds one.
  auto length = d.nonzero_u64("length");
  if (!length) return metrics::Err(std::move(length).error());
  auto batch = d.nonzero_u64("batch_size");
  if (!batch) return metrics::Err(std::move(batch).error());
  return Reply{QueueCreated{std::move(*queue_name), *length, *batch}};
}

std::string MessageTraits<Reply>::describe(const Reply& m) {
  if (const auto* q = std::get_if<QueueCreated>(&m)) {
    return fmt::format("QueueCreated {{ name: {}, length: {}, batch_size: {} }}", quoted(q->name),
                       q->length, q->batch_size);
  }
  if (const auto* r = std::get_if<Refused>(&m)) return fmt::format("Refused {{ reason: {} }}", quoted(r->reason));
  return fmt::format("WrongVersion {{ supported_version: {} }}",
                     std::get<WrongVersion>(m).supported_version);
}

metrics::Result<metrics::Meta, DecodeError> MessageTraits<metrics::Meta>::decode(encoding::Decoder& d) {
  auto metric_name = d.string("name");
  if (!metric_name) return metrics::Err(std::move(metric_name).error());
  auto id = d.u64("id");
  if (!id) return metrics::Err(std::move(id).error());
  return metrics::Meta{std::move(*metric_name), metrics::MetricId{*id}};
}

std::string MessageTraits<metrics::Meta>::describe(const metrics::Meta& m) {
  return fmt::format("Meta {{ name: {}, id: MetricId({}) }}", quoted(m.name), m.id.value);
}

}  // namespace ipc_spsc::protocol
