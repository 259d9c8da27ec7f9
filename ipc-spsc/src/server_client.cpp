#include "server_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ipc_spsc/handshake.h>
#include <ipc_spsc/user_message.h>
#include <metrics/log.h>
#include <metrics/rate_limited_log.h>

namespace ipc_spsc::server::client {

namespace {

// Marks the connection's Metas as finished when the task ends, however it ends, and before
// the socket that MetaProgress looks at is closed.
class FinishedOnExit {
 public:
  explicit FinishedOnExit(MetaProgress& metas) noexcept : metas_(metas) {}
  FinishedOnExit(const FinishedOnExit&) = delete;
  FinishedOnExit& operator=(const FinishedOnExit&) = delete;
  ~FinishedOnExit() { metas_.finished(); }

 private:
  MetaProgress& metas_;
};

}  // namespace

boost::asio::awaitable<void> Client::handle() {
  auto handshake = co_await handshake::handshake(incoming_stream, shared_object_name, queue_length, batch_size);
  if (!handshake) {
    static metrics::RateLimitedLog refused_hello;
    METRICS_LOG_LIMITED(refused_hello, spdlog::level::err, "Handshake with client {} error: {}", remote_address,
                        handshake.error().to_error().chain());
    co_return;  // the queue, never handed over, goes with this Client
  }
  auto metas = std::make_shared<MetaProgress>(incoming_stream.native_handle());
  const processor::ConsumerId id = processor->add_consumer(std::move(*queue), metas);
  queue.reset();
  SPDLOG_DEBUG("Registered incoming stream from {}: {}", remote_address, id.to_string());
  {
    const FinishedOnExit finished(*metas);
    co_await receive_metas(*metas);
  }
  // Nothing more is read: let the client see the end now rather than after the drain.
  boost::system::error_code ignored;
  incoming_stream.close(ignored);
  co_await processor->remove_consumer(id);
}

boost::asio::awaitable<void> Client::receive_metas(MetaProgress& metas) {
  user_message::Reader reader(incoming_stream, user_message::kReaderBufferSize);
  for (;;) {
    if (reader.in_avail() == 0) {
      // Everything read has been handled: wait for the socket without reading from it, so
      // that a processing thread can tell that no Meta lies unread on this side.
      metas.waiting();
      co_await incoming_stream.async_wait(boost::asio::socket_base::wait_read,
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
      metas.reading();  // an error of the wait shows in the read that follows
    }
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
