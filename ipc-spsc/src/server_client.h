#pragma once
// Client: one accepted connection of the IPC server and the body of its task. It owns the
// connection and, until the handshake succeeds, the connection's queue; afterwards the queue
// belongs to the processing threads and is removed through the processor once the client
// has closed the connection and the queue has been drained. While it reads Metas it keeps the
// queue's MetaProgress, so that the processing thread can hold a record that overtook its
// Meta until the Meta has been handled. Used by its task only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <ipc_spsc/meta_progress.h>
#include <ipc_spsc/peer_policy.h>
#include <ipc_spsc/processor.h>
#include <ipc_spsc/server.h>
#include <mc_ring_buffer/consumer.h>

namespace ipc_spsc::server::client {

struct Client {
  std::shared_ptr<processor::ConsumersProcessor> processor;
  boost::asio::local::stream_protocol::socket incoming_stream;
  std::string shared_object_name;
  std::uint64_t queue_length = 0;
  std::uint64_t batch_size = 0;
  std::string remote_address;
  std::optional<mc_ring_buffer::MmappedConsumer> queue;  // consumer and mapping, until registered
  SharedUserCollection user_collection;
  MessageProcessor message_processor;
  std::optional<QueueQuota::Slot> quota;  // this queue in its user's quota, until the task ends

  // Handshake, registration with a processing thread, the Meta loop, then the drain.
  boost::asio::awaitable<void> handle();

 private:
  boost::asio::awaitable<void> receive_metas(MetaProgress& metas);
};

}  // namespace ipc_spsc::server::client
