#include "server_client.h"

#include <ipc_spsc/handshake.h>
#include <ipc_spsc/user_message.h>
#include <metrics/log.h>
#include <metrics/rate_limited_log.h>

namespace ipc_spsc::server::client {

boost::asio::awaitable<void> Client::handle() {
  auto handshake = co_await handshake::handshake(incoming_stream, shared_object_name, queue_length, batch_size);
  if (!handshake) {
    static metrics::RateLimitedLog refused_hello;
    METRICS_LOG_LIMITED(refused_hello, spdlog::level::err, "Handshake with client {} error: {}", remote_address,
                        handshake.error().to_error().chain());
    co_return;  // the queue, never handed over, goes with this Client
  }
  const processor::ConsumerId id = processor->add_consumer(std::move(*queue));
  queue.reset();
  SPDLOG_DEBUG("Registered incoming stream from {}: {}", remote_address, id.to_string());
  co_await receive_metas();
  // Nothing more is read: let the client see the end now rather than after the drain.
  boost::system::error_code ignored;
  incoming_stream.close(ignored);
  co_await processor->remove_consumer(id);
}

boost::asio::awaitable<void> Client::receive_metas() {
  user_message::Reader reader(incoming_stream, user_message::kReaderBufferSize);
  for (;;) {
    auto meta = co_await user_message::receive_user_message(reader);
    if (!meta) {
      if (meta.error().is_orderly_close()) {
        SPDLOG_DEBUG("Connection to {} closed", remote_address);
      } else {
        static metrics::RateLimitedLog refused_meta;
        METRICS_LOG_LIMITED(refused_meta, spdlog::level::err, "Unable to receive a user-defined message from client {}: {}",
                            remote_address, meta.error().to_error().chain());
      }
      co_return;
    }
    message_processor(user_collection, *meta);
  }
}

}  // namespace ipc_spsc::server::client
