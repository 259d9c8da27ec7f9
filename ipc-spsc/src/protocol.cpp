/*
 * Turns I/O, send and receive failures into readable text and nested errors, and does the byte
 * work of the length header. A sender passes its body size through frame_header; a receiver
 * reverses that with body_size, then has check_body_size judge the number before it waits for a
 * body of that length. The functions keep no state between calls.
 */
#include "protocol.h"


#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include <metrics/fatal.h>

namespace ipc_spsc::protocol {

// Asio gives the same eof code whether the stream ended before the first byte or part way through
// an exact read, so a caller that cares must also know which read failed.
bool IoError::is_unexpected_eof() const noexcept { return code == boost::asio::error::eof; }

IoError unexpected_eof() noexcept { return IoError{make_error_code(boost::asio::error::eof)}; }

std::string IoError::message() const {
  // Has to come first: Asio's eof belongs to neither category tested below and would otherwise get
  // Asio's own wording.
  if (is_unexpected_eof()) return "early eof";
  // Both categories carry errno numbers on Linux, so the value can go straight to the errno text
  // lookup.
  if (code.category() == boost::system::system_category() || code.category() == boost::system::generic_category()) {
    return metrics::system_error_text(code.value());
  }
  return code.message();
}

std::string NonBlockingError::message() const {
  switch (kind) {
    case Kind::TimeoutTooLong: return "Timeout doesn't fit into i32";
    case Kind::TimeoutExpired: return "Timeout expired";
    case Kind::Poll: return "`poll` failed";
    case Kind::Reading: return "Unable to read data from the reader";
    case Kind::Writing: return "Unable to write data to the writer";
  }
  return "Non-blocking I/O failed";
}

metrics::Error NonBlockingError::to_error() const {
  // An I/O error, when there is one, becomes the source whatever the kind. Without it,
  // TimeoutTooLong gets a fixed text as its source and the other kinds stand alone.
  if (io) return metrics::Error(message(), io->to_error());
  if (kind == Kind::TimeoutTooLong) {
    return metrics::Error(message(), metrics::Error("out of range integral type conversion attempted"));
  }
  return metrics::Error(message());
}

std::string SetNonblockingError::message() const {
  return std::string("Unable to set a socket into a ") + (nonblocking ? "non-blocking mode" : "blocking mode");
}

namespace send {

std::string Error::message() const {
  switch (kind) {
    case Kind::Serialization:
      return fmt::format("Unable to serialize an item {} of type {}", item, name);
    case Kind::ZeroSized:
      return fmt::format("Unable to send a value {} of type {} that serializes into a zero-sized buffer", item, name);
    case Kind::Header:
    case Kind::HeaderNonBlocking:
      return fmt::format("Unable to send a header (size {}) of an item {} of type {}", size, item, name);
    case Kind::Body:
    case Kind::BodyNonBlocking:
      return fmt::format("Unable to send a body an item {} of type {}", item, name);
    case Kind::Flush:
      return fmt::format("Unable to flush a stream after sending an item {} of type {}", item, name);
    case Kind::ChangeNonblocking:
      return "Unable to change a socket's non-blocking mode";
  }
  return "Unable to send a message";
}

void log_sending(std::string_view name, std::uint32_t size) {
  SPDLOG_DEBUG("Sending a message {} of size {} bytes", name, size);
}

std::array<std::uint8_t, 4> frame_header(std::size_t body_size) {
  // The cast below would drop the high bits of a larger size: 4294967297 would be announced as 1,
  // and the peer would take the rest of the body for new frames.
  if (body_size > std::numeric_limits<std::uint32_t>::max()) {
    // Only small messages are ever sent; a larger body is a broken invariant.
    metrics::fatal("Should fit");
  }
  const auto n = static_cast<std::uint32_t>(body_size);
  // Most significant byte first: 300 is 0x0000012C and gives {0, 0, 1, 44}.
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

}  // namespace send

namespace receive {

std::string Error::message() const {
  switch (kind) {
    case Kind::Header:
    case Kind::HeaderNonBlocking:
      return fmt::format("Unable to receive header of a message {}", name);
    case Kind::ZeroSized:
      return fmt::format("Received a zero-sized frame where a message {} was expected", name);
    case Kind::Body:
    case Kind::BodyNonBlocking:
    case Kind::BodyTooLarge:
      return fmt::format("Unable to receive body of a message {} (size {})", name, size);
    case Kind::Decoding:
      return fmt::format("Unable to decode a message {} (size {})", name, size);
    case Kind::ChangeNonblocking:
      return "Unable to change a socket's non-blocking mode";
  }
  return "Unable to receive a message";
}

metrics::Error Error::to_error() const {
  // io wins over cause, so an error that carries both reports just the I/O error as its source.
  if (io) return metrics::Error(message(), io->to_error());
  return metrics::Error(message(), cause);
}

void log_received(std::string_view name, std::uint32_t size) {
  SPDLOG_DEBUG("Received a message {} of size {}", name, size);
}

std::uint32_t body_size(const std::array<std::uint8_t, 4>& header) noexcept {
  // Each byte is widened before the shift, since a uint8_t would be promoted to a signed int,
  // which a first byte of 128 or more would overflow. {0, 0, 1, 44} gives 256 + 44 = 300.
  return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
}

// An empty result means the size is acceptable. The limit itself passes: 65536 is accepted, 65537
// is refused.
std::optional<Error> check_body_size(std::string_view name, std::uint32_t size) {
  if (size == 0) return Error{Error::Kind::ZeroSized, std::string(name), 0, std::nullopt, std::nullopt};
  if (size > kMaxBodySize) {
    return Error{Error::Kind::BodyTooLarge, std::string(name), size, std::nullopt,
                 metrics::Error(fmt::format("The announced body size exceeds the limit of {} bytes", kMaxBodySize))};
  }
  return std::nullopt;
}

}  // namespace receive

}  // namespace ipc_spsc::protocol
