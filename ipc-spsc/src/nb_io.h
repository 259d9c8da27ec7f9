#pragma once
// Framing on plain blocking sockets for the client side (database processes): every read
// and write waits with poll() for at most the given time-out, so a collector that stops
// answering cannot hang a database process. Writes never raise SIGPIPE.
// Stateless; any thread may use them on a descriptor it owns.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include <ipc_spsc/protocol.h>

namespace ipc_spsc::protocol::nb {

using Timeout = std::chrono::milliseconds;

// Reads exactly buffer.size() bytes (nb_read); an end of stream is Reading with "early eof".
metrics::Result<void, NonBlockingError> read_exact(int fd, std::span<std::uint8_t> buffer, Timeout timeout);
// Writes the whole buffer (nb_write).
metrics::Result<void, NonBlockingError> write_all(int fd, std::span<const std::uint8_t> buffer, Timeout timeout);

template <class T>
metrics::Result<void, send::Error> send_blocking(int fd, const T& item, Timeout timeout) {
  using Traits = MessageTraits<T>;
  const std::vector<std::uint8_t> body = encode_body(item);
  const auto fail = [&](send::Error::Kind kind, std::uint32_t size, const NonBlockingError* cause) {
    std::optional<metrics::Error> source;
    if (cause) source = cause->to_error();
    return metrics::Err(send::Error{kind, std::string(Traits::name), Traits::describe(item), size, std::move(source)});
  };
  if (body.empty()) return fail(send::Error::Kind::ZeroSized, 0, nullptr);
  const auto header = send::frame_header(body.size());
  const auto size = static_cast<std::uint32_t>(body.size());
  send::log_sending(Traits::name, size);
  if (auto r = write_all(fd, header, timeout); !r) return fail(send::Error::Kind::HeaderNonBlocking, size, &r.error());
  if (auto r = write_all(fd, body, timeout); !r) return fail(send::Error::Kind::BodyNonBlocking, size, &r.error());
  return {};
}

template <class T>
metrics::Result<T, receive::Error> receive_blocking(int fd, Timeout timeout) {
  const std::string name(MessageTraits<T>::name);
  std::array<std::uint8_t, 4> header{};
  if (auto r = read_exact(fd, header, timeout); !r) {
    return metrics::Err(receive::Error{receive::Error::Kind::HeaderNonBlocking, name, 0, std::nullopt, r.error().to_error()});
  }
  const std::uint32_t size = receive::body_size(header);
  if (auto refused = receive::check_body_size(name, size)) return metrics::Err(std::move(*refused));
  std::vector<std::uint8_t> body(size);
  if (auto r = read_exact(fd, body, timeout); !r) {
    return metrics::Err(receive::Error{receive::Error::Kind::BodyNonBlocking, name, size, std::nullopt, r.error().to_error()});
  }
  receive::log_received(name, size);
  return receive::decode_body<T>(body);
}

}  // namespace ipc_spsc::protocol::nb
