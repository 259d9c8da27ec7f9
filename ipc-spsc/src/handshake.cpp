/*
 * Runs the opening exchange as one coroutine and turns each way it can fail into an Error. A Hello
 * must arrive and carry the right version before a reply naming the queue goes out. The Error
 * keeps the receive or send failure behind it, and to_error() chains that failure beneath the
 * message.
 */
#include "handshake.h"

#include <fmt/format.h>

namespace ipc_spsc::server::handshake {

std::string Error::message() const {
  switch (kind) {
    case Kind::Hello: return "Unable to receive `Hello` message";
    case Kind::QueueCreated: return "Unable to send a `QueueCreated` message";
    case Kind::VersionMismatch:
      return fmt::format("Protocol version mismatched: got {}, expected {}", received, protocol::kVersion);
  }
  return "Handshake failed";
}

// handshake() fills at most one of the two causes; a version mismatch has neither, so its message
// stands alone.
metrics::Error Error::to_error() const {
  if (receive) return metrics::Error(message(), receive->to_error());
  if (send) return metrics::Error(message(), send->to_error());
  return metrics::Error(message());
}

// The coroutine only refers to `stream`, so the socket must outlive it; `name` is held by value.
boost::asio::awaitable<metrics::Result<void, Error>> handshake(Socket& stream, std::string name,
                                                               std::uint64_t length,
                                                               std::uint64_t batch_size) {
  auto hello = co_await protocol::receive::receive<protocol::Hello>(stream);
  if (!hello) co_return metrics::Err(Error{Error::Kind::Hello, std::move(hello).error(), std::nullopt, 0});
  if (hello->version != protocol::kVersion) {
    // The client learns what we speak; whether it hears it does not change the outcome.
    auto ignored = co_await protocol::send::send(protocol::Reply{protocol::WrongVersion{}}, stream);
    (void)ignored;
    co_return metrics::Err(Error{Error::Kind::VersionMismatch, std::nullopt, std::nullopt, hello->version});
  }
  const protocol::Reply reply{protocol::QueueCreated{std::move(name), length, batch_size}};
  auto sent = co_await protocol::send::send(reply, stream);
  if (!sent) co_return metrics::Err(Error{Error::Kind::QueueCreated, std::nullopt, std::move(sent).error(), 0});
  co_return metrics::Result<void, Error>{};
}

}  // namespace ipc_spsc::server::handshake
