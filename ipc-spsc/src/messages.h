#pragma once
// The messages of the collector socket protocol and their bodies on the wire.
//
// Hello (client to server), Reply (server to client: WrongVersion, QueueCreated or Refused) and Meta
// (client to server, metrics::Meta). MessageTraits<T> gives each its short name, exact
// encoded size, encoder, decoder and diagnostic text; protocol.h frames them.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <ipc_spsc/encoding.h>
#include <metrics/metric.h>

namespace ipc_spsc::protocol {

// The only protocol version the collector speaks.
inline constexpr std::uint64_t kVersion = 2;

struct Hello {
  std::uint64_t version = kVersion;
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct WrongVersion {
  std::uint64_t supported_version = kVersion;
  friend bool operator==(const WrongVersion&, const WrongVersion&) = default;
};

struct QueueCreated {
  std::string name;
  std::uint64_t length = 0;      // never 0
  std::uint64_t batch_size = 0;  // never 0
  friend bool operator==(const QueueCreated&, const QueueCreated&) = default;
};

// The collector will not serve this connection (no room for its queue, a peer it does not
// allow, too many queues of its user); `reason` says why in words a person can act on.
struct Refused {
  std::string reason;
  friend bool operator==(const Refused&, const Refused&) = default;
};

// Variant index 0 WrongVersion, 1 QueueCreated, 2 Refused. A client that knows only the first
// two fails to decode a Refused, which ends its handshake with an error all the same.
using Reply = std::variant<WrongVersion, QueueCreated, Refused>;

template <class T>
struct MessageTraits;

template <>
struct MessageTraits<Hello> {
  static constexpr std::string_view name = "Hello";
  static std::size_t size(const Hello&) noexcept { return 8; }
  static void encode(const Hello& m, encoding::Encoder& e) { e.u64(m.version); }
  static metrics::Result<Hello, encoding::DecodeError> decode(encoding::Decoder& d);
  static std::string describe(const Hello& m);
};

template <>
struct MessageTraits<Reply> {
  static constexpr std::string_view name = "Reply";
  static std::size_t size(const Reply& m) noexcept;
  static void encode(const Reply& m, encoding::Encoder& e);
  static metrics::Result<Reply, encoding::DecodeError> decode(encoding::Decoder& d);
  static std::string describe(const Reply& m);
};

template <>
struct MessageTraits<metrics::Meta> {
  static constexpr std::string_view name = "Meta";
  static std::size_t size(const metrics::Meta& m) noexcept { return encoding::string_size(m.name) + 8; }
  static void encode(const metrics::Meta& m, encoding::Encoder& e) {
    e.string(m.name);
    e.u64(m.id.value);
  }
  static metrics::Result<metrics::Meta, encoding::DecodeError> decode(encoding::Decoder& d);
  static std::string describe(const metrics::Meta& m);
};

// The body of `item` in the compact encoding.
template <class T>
std::vector<std::uint8_t> encode_body(const T& item) {
  encoding::Encoder e(MessageTraits<T>::size(item));
  MessageTraits<T>::encode(item, e);
  return std::move(e).finish();
}

// A rendering of text as a quoted, escaped literal for diagnostics.
std::string quoted(std::string_view text);

}  // namespace ipc_spsc::protocol
