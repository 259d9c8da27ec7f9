/*
 * Reads one Meta through the generic protocol receiver and wraps a failure in this module's Error
 * for the caller.
 */
#include "user_message.h"

namespace ipc_spsc::server::user_message {

boost::asio::awaitable<metrics::Result<metrics::Meta, Error>> receive_user_message(Reader& reader) {
  auto meta = co_await protocol::receive::receive<metrics::Meta>(reader);
  if (!meta) co_return metrics::Err(Error{std::move(meta).error()});
  co_return std::move(*meta);
}

}  // namespace ipc_spsc::server::user_message
