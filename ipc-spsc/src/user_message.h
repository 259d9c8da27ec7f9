#pragma once
// Registration messages after the handshake: one Meta at a time, read through the
// connection's 8192-byte buffered reader. Used by the connection's task only.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffered_read_stream.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <ipc_spsc/protocol.h>
#include <metrics/metric.h>

namespace ipc_spsc::server::user_message {

inline constexpr std::size_t kReaderBufferSize = 8192;

using Reader = boost::asio::buffered_read_stream<boost::asio::local::stream_protocol::socket&>;

struct Error {
  // UserDefinedMessageRecv, the only variant.
  protocol::receive::Error receive;

  std::string message() const { return "Unable to receive `UserDefinedMessage` message"; }
  metrics::Error to_error() const { return metrics::Error(message(), receive.to_error()); }
  bool is_orderly_close() const noexcept { return receive.is_orderly_close(); }
};

boost::asio::awaitable<metrics::Result<metrics::Meta, Error>> receive_user_message(Reader& reader);

}  // namespace ipc_spsc::server::user_message
