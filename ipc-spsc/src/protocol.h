#pragma once
// Message framing on the collector socket: a 4-byte big-endian body length N (never 0), then
// N bytes of body in the compact encoding (messages.h). send::send writes one frame,
// receive::receive<T> reads one; both are coroutines on any Asio stream, keep no state between
// calls and never throw. One task per connection alternates them; no time-outs on this side.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <ipc_spsc/messages.h>
#include <metrics/error.h>
#include <metrics/log.h>
#include <metrics/result.h>

namespace ipc_spsc::protocol {

// Largest body accepted on receipt. Every message is small (a Meta carries one metric name);
// a peer announcing more is broken or hostile, and the body is refused before allocating.
inline constexpr std::uint32_t kMaxBodySize = 64 * 1024;

// An I/O error that keeps its kind: an end of stream during an exact read is told apart from
// a broken connection.
struct IoError {
  boost::system::error_code code;

  bool is_unexpected_eof() const noexcept;
  // "early eof" for an end of stream, "ECONNRESET: Connection reset by peer" for system errors.
  std::string message() const;
  metrics::Error to_error() const { return metrics::Error(message()); }
};
IoError unexpected_eof() noexcept;

// Errors of the client side's poll-based read and write helpers (nb_io.h).
struct NonBlockingError {
  enum class Kind { TimeoutTooLong, TimeoutExpired, Poll, Reading, Writing };
  Kind kind = Kind::TimeoutExpired;
  std::optional<IoError> io;  // Poll, Reading, Writing

  std::string message() const;
  metrics::Error to_error() const;
};

struct SetNonblockingError {
  IoError io;
  bool nonblocking = false;  // the mode that was being set

  std::string message() const;
  metrics::Error to_error() const { return metrics::Error(message(), io.to_error()); }
};

namespace send {

struct Error {
  enum class Kind { Serialization, ZeroSized, Header, HeaderNonBlocking, Body, BodyNonBlocking, Flush, ChangeNonblocking };
  Kind kind = Kind::Header;
  std::string name;  // message type's short name
  std::string item;  // diagnostic rendering of the item
  std::uint32_t size = 0;
  std::optional<metrics::Error> cause;

  std::string message() const;
  metrics::Error to_error() const { return metrics::Error(message(), cause); }
};

void log_sending(std::string_view name, std::uint32_t size);
// The 4 header bytes of a body, or a fault abort for a body that cannot be framed.
std::array<std::uint8_t, 4> frame_header(std::size_t body_size);

// Encodes `item` and writes one frame to `stream`.
template <class T, class Stream>
boost::asio::awaitable<metrics::Result<void, Error>> send(const T& item, Stream& stream) {
  namespace asio = boost::asio;
  using Traits = MessageTraits<T>;
  const std::vector<std::uint8_t> body = encode_body(item);
  const auto fail = [&](Error::Kind kind, std::uint32_t size, std::optional<metrics::Error> cause) {
    return metrics::Err(Error{kind, std::string(Traits::name), Traits::describe(item), size, std::move(cause)});
  };
  if (body.empty()) co_return fail(Error::Kind::ZeroSized, 0, std::nullopt);
  const auto header = frame_header(body.size());
  const auto size = static_cast<std::uint32_t>(body.size());
  log_sending(Traits::name, size);
  auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
  if (hec) co_return fail(Error::Kind::Header, size, IoError{hec}.to_error());
  auto [bec, bn] = co_await asio::async_write(stream, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
  if (bec) co_return fail(Error::Kind::Body, size, IoError{bec}.to_error());
  // Asio sockets write straight to the kernel: there is nothing left to flush.
  co_return metrics::Result<void, Error>{};
}

}  // namespace send

namespace receive {

struct Error {
  enum class Kind { Header, HeaderNonBlocking, ZeroSized, Body, BodyNonBlocking, Decoding, ChangeNonblocking, BodyTooLarge };
  Kind kind = Kind::Header;
  std::string name;  // short name of the expected message type
  std::uint32_t size = 0;
  std::optional<IoError> io;            // Header and Body: the I/O error with its kind
  std::optional<metrics::Error> cause;  // the other variants' source

  // The peer closed the connection between two messages.
  bool is_orderly_close() const noexcept { return kind == Kind::Header && io && io->is_unexpected_eof(); }
  std::string message() const;
  metrics::Error to_error() const;
};

void log_received(std::string_view name, std::uint32_t size);
std::uint32_t body_size(const std::array<std::uint8_t, 4>& header) noexcept;
// The error for an announced size of 0 or above kMaxBodySize, if any.
std::optional<Error> check_body_size(std::string_view name, std::uint32_t size);

template <class T>
metrics::Result<T, Error> decode_body(const std::vector<std::uint8_t>& body) {
  encoding::Decoder decoder(body);
  auto item = MessageTraits<T>::decode(decoder);
  if (!item) {
    return metrics::Err(Error{Error::Kind::Decoding, std::string(MessageTraits<T>::name),
                              static_cast<std::uint32_t>(body.size()), std::nullopt, item.error().to_error()});
  }
  return std::move(*item);
}

// Reads one frame from `stream` and decodes it as a T.
template <class T, class Stream>
boost::asio::awaitable<metrics::Result<T, Error>> receive(Stream& stream) {
  namespace asio = boost::asio;
  const std::string name(MessageTraits<T>::name);
  std::array<std::uint8_t, 4> header{};
  auto [hec, hn] = co_await asio::async_read(stream, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
  if (hec) co_return metrics::Err(Error{Error::Kind::Header, name, 0, IoError{hec}, std::nullopt});
  const std::uint32_t size = body_size(header);
  if (auto refused = check_body_size(name, size)) co_return metrics::Err(std::move(*refused));
  std::vector<std::uint8_t> body(size);
  auto [bec, bn] = co_await asio::async_read(stream, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
  if (bec) co_return metrics::Err(Error{Error::Kind::Body, name, size, IoError{bec}, std::nullopt});
  log_received(name, size);
  co_return decode_body<T>(body);
}

}  // namespace receive

}  // namespace ipc_spsc::protocol
