#pragma once
// Client: the database-process side of the collector protocol. It connects to the
// collector's socket, says Hello, maps the queue named in the reply as its producer, sends a
// Meta for every metric name it uses and writes 24-byte records into the queue.
//
// One Client per process (or per thread): it is not synchronised, use it from one thread at
// a time. Socket operations are blocking with a time-out (Options::timeout); recording a
// metric never waits and never makes a system call.
//
// Registration has no acknowledgement: the collector drops records whose id it does not know
// yet. A process that must not lose the first records of a new name calls wait_registered()
// after register_metric(): it returns once the collector has read every byte sent on the
// socket (the socket's send queue, SIOCOUTQ, is empty). The collector registers each name
// right after reading its message, so only the moment between reading the last bytes and
// registering them remains. On a loaded host the collector's thread may be held up in that
// moment, so records written right after the wait can still overtake their names; the
// collector counts them as discarded.
//
// Hot path: write, counter, gauge, gauge_add, gauge_sub, timing (no lock, no system call).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <ipc_spsc/domain_socket.h>
#include <ipc_spsc/messages.h>
#include <mc_ring_buffer/producer.h>
#include <metrics/error.h>
#include <metrics/metric.h>
#include <metrics/result.h>

namespace ipc_spsc::client {

struct Options {
  // The protocol version presented in Hello; only tests present another one.
  std::uint64_t version = protocol::kVersion;
  // Bound of every socket operation: connecting, the handshake, sending a Meta, waiting.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

struct Error {
  enum class Kind { Connect, Hello, Reply, WrongVersion, OpenQueue, Meta, Wait, Closed };
  Kind kind = Kind::Connect;
  std::uint64_t supported_version = 0;  // WrongVersion
  std::optional<metrics::Error> cause;

  std::string message() const;
  metrics::Error to_error() const { return metrics::Error(message(), cause); }
};

class Client {
 public:
  // Connects to `address`, runs the handshake and maps the queue.
  static metrics::Result<Client, Error> connect(const domain_socket::Address& address, Options options = {});

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Publishes pending records, unmaps the queue and closes the connection.
  ~Client();

  // Sends Meta{name, MetricId::from_name(name)} and returns the id.
  metrics::Result<metrics::MetricId, Error> register_metric(std::string_view name);
  // Sends one Meta as given (the id is not checked against the name).
  metrics::Result<void, Error> send_meta(const metrics::Meta& meta);
  // Waits until the collector has read everything sent on the socket (see above).
  metrics::Result<void, Error> wait_registered();
  metrics::Result<void, Error> wait_registered(std::chrono::milliseconds timeout);

  // Appends one record; false when the queue is full and the record was dropped (the
  // collector then reports the queue as overflowed). Records become visible to the
  // collector in batches of batch_size(), and at flush().
  bool write(const metrics::Metric& record) noexcept { return producer_->producer().push(record); }
  bool counter(metrics::MetricId id, std::uint64_t add) noexcept { return write({id, metrics::MetricKind::counter(add)}); }
  bool gauge(metrics::MetricId id, std::uint64_t value) noexcept { return write({id, metrics::MetricKind::gauge(value)}); }
  bool gauge_add(metrics::MetricId id, std::uint64_t add) noexcept { return write({id, metrics::MetricKind::gauge_add(add)}); }
  bool gauge_sub(metrics::MetricId id, std::uint64_t sub) noexcept { return write({id, metrics::MetricKind::gauge_sub(sub)}); }
  bool timing(metrics::MetricId id, metrics::Duration d) noexcept { return write({id, metrics::MetricKind::timing(d)}); }
  // Makes every record written so far visible to the collector.
  void flush() noexcept { producer_->producer().flush(); }

  // The queue the collector created for this connection.
  const protocol::QueueCreated& queue() const noexcept { return queue_; }
  std::uint64_t batch_size() const noexcept { return queue_.batch_size; }
  // The connected socket (for poll loops of the caller); owned by the client.
  int socket_fd() const noexcept { return socket_.get(); }

 private:
  Client(domain_socket::OwnedFd socket, protocol::QueueCreated queue, mc_ring_buffer::MmappedProducer producer,
         Options options);

  domain_socket::OwnedFd socket_;
  protocol::QueueCreated queue_;
  std::unique_ptr<mc_ring_buffer::MmappedProducer> producer_;  // stable address for the hot path
  Options options_;
};

}  // namespace ipc_spsc::client
