#pragma once
// The server half of the handshake on a freshly accepted connection: receive Hello, answer
// WrongVersion (and give up) or QueueCreated with the connection's queue. Runs inside the
// connection's own task; no time-out, a silent client simply keeps its task waiting.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <ipc_spsc/protocol.h>
#include <metrics/error.h>
#include <metrics/result.h>

namespace ipc_spsc::server::handshake {

struct Error {
  enum class Kind { Hello, QueueCreated, VersionMismatch };
  Kind kind = Kind::Hello;
  std::optional<protocol::receive::Error> receive;  // Hello
  std::optional<protocol::send::Error> send;        // QueueCreated
  std::uint64_t received = 0;                       // VersionMismatch

  std::string message() const;
  metrics::Error to_error() const;
};

using Socket = boost::asio::local::stream_protocol::socket;

// `name`, `length` and `batch_size` describe the queue already created for this connection.
boost::asio::awaitable<metrics::Result<void, Error>> handshake(Socket& stream, std::string name,
                                                               std::uint64_t length,
                                                               std::uint64_t batch_size);

}  // namespace ipc_spsc::server::handshake
