#pragma once
// Client: the database-process side of the collector protocol. It connects to the
// collector's socket, says Hello, maps the queue named in the reply as its producer, sends a
// Meta for every metric name it uses and writes 24-byte records into the queue.
//
// One Client per process (or per thread): it is not synchronised, use it from one thread at
// a time. Socket operations are blocking with a time-out (Options::timeout); recording a
// metric never waits and never makes a system call.
//
// Registration has no acknowledgement. A record that reaches the collector before its name's
// Meta waits in the queue until the collector has handled every Meta sent before the record
// (register_metric returns once the Meta is on the socket); the collector drops and counts
// as discarded only records whose id still has no name then. wait_registered() returns once
// the collector has read every byte sent on the socket (the socket's send queue, SIOCOUTQ,
// is empty).
//
// A collector that goes away (restarted, upgraded, killed) is noticed without waiting: flush()
// and maintain() look at the socket with a poll of time-out 0. From then on the client is
// disconnected: every record is dropped at once, counted in dropped_while_disconnected() and
// reported by the recording call as Outcome::disconnected; nothing is queued, nothing waits.
// The records the collector had not read from the old queue when it went are counted there
// too (up to one consumer batch of them may in fact have been read). flush() and maintain()
// then reconnect in the background, 100 ms after the loss and then with the delay doubling
// up to 10 s between attempts, never waiting for the collector: a new queue is mapped, every
// name registered so far is announced again, and once the collector has read the names the
// client records again with the same ids. A process that records rarely should call
// maintain() from a timer (every second, say) so that it reconnects between its records.
//
// Hot path: write, counter, gauge, gauge_add, gauge_sub, timing (no lock, no system call).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <ipc_spsc/domain_socket.h>
#include <ipc_spsc/messages.h>
#include <ipc_spsc/reconnect.h>
#include <mc_ring_buffer/producer.h>
#include <metrics/clock.h>
#include <metrics/error.h>
#include <metrics/metric.h>
#include <metrics/owned_fd.h>
#include <metrics/result.h>

namespace ipc_spsc::client {

struct Options {
  // The protocol version presented in Hello; only tests present another one.
  std::uint64_t version = protocol::kVersion;
  // Bound of every socket operation: connecting, the handshake, sending a Meta, waiting.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  // The monotonic clock that paces reconnection attempts.
  metrics::ClockPtr clock = metrics::system_clock();
};

// What a recording call did with its record; converts to true when the record was kept.
struct Recorded {
  enum class Outcome : std::uint8_t { kept, queue_full, disconnected };
  Outcome outcome = Outcome::kept;
  constexpr operator bool() const noexcept { return outcome == Outcome::kept; }  // NOLINT: implicit by design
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

  // Sends Meta{name, MetricId::from_name(name)} and returns the id. The name is kept and
  // announced again on every new connection; while disconnected it is only kept, and a send
  // that fails because the collector went away counts as a loss of the connection, not as a
  // failure of the registration.
  metrics::Result<metrics::MetricId, Error> register_metric(std::string_view name);
  // Sends one Meta as given (the id is not checked against the name), kept like above.
  metrics::Result<void, Error> send_meta(const metrics::Meta& meta);
  // Publishes the records written so far, then waits until the collector has read everything
  // sent on the socket (see above); Closed while disconnected.
  metrics::Result<void, Error> wait_registered();
  metrics::Result<void, Error> wait_registered(std::chrono::milliseconds timeout);

  // Appends one record. Dropped when the queue is full (queue_full; the collector then
  // reports the queue as overflowed) or while disconnected (disconnected; counted here).
  // Records become visible to the collector in batches of batch_size(), and at flush().
  Recorded write(const metrics::Metric& record) noexcept {
    if (producer_ == nullptr) [[unlikely]] {
      ++dropped_;
      return {Recorded::Outcome::disconnected};
    }
    return {producer_->push(record) ? Recorded::Outcome::kept : Recorded::Outcome::queue_full};
  }
  Recorded counter(metrics::MetricId id, std::uint64_t add) noexcept { return write({id, metrics::MetricKind::counter(add)}); }
  Recorded gauge(metrics::MetricId id, std::uint64_t value) noexcept { return write({id, metrics::MetricKind::gauge(value)}); }
  Recorded gauge_add(metrics::MetricId id, std::uint64_t add) noexcept { return write({id, metrics::MetricKind::gauge_add(add)}); }
  Recorded gauge_sub(metrics::MetricId id, std::uint64_t sub) noexcept { return write({id, metrics::MetricKind::gauge_sub(sub)}); }
  Recorded timing(metrics::MetricId id, metrics::Duration d) noexcept { return write({id, metrics::MetricKind::timing(d)}); }
  // Makes every record written so far visible to the collector, then maintain().
  // Returns whether the client is connected.
  bool flush() noexcept {
    if (producer_ != nullptr) producer_->flush();
    return maintain();
  }
  // Notices a lost collector (one poll with time-out 0) and moves a reconnection on without
  // waiting. Returns whether the client is connected.
  bool maintain() noexcept;

  bool connected() const noexcept { return producer_ != nullptr; }
  // Records dropped because there was no collector to take them, since the client was made.
  std::uint64_t dropped_while_disconnected() const noexcept { return dropped_; }
  // Connections made again after a loss.
  std::uint64_t reconnections() const noexcept { return reconnections_; }
  // Why the last reconnection attempt failed (empty if none did).
  std::string last_reconnect_failure() const;

  // The queue the collector created for the current (or last) connection.
  const protocol::QueueCreated& queue() const noexcept { return queue_; }
  std::uint64_t batch_size() const noexcept { return queue_.batch_size; }
  // The connected socket (for poll loops of the caller), -1 while disconnected; owned by the
  // client and replaced by a reconnection.
  int socket_fd() const noexcept { return socket_.get(); }

 private:
  Client(domain_socket::Address address, Connection connection, Options options);

  void adopt(Connection connection) noexcept;
  bool remember(const metrics::Meta& meta);
  void check_connection() noexcept;
  void lose_connection() noexcept;
  std::uint64_t unread_records() const noexcept;

  domain_socket::Address address_;
  Options options_;
  metrics::OwnedFd socket_;
  protocol::QueueCreated queue_;
  std::unique_ptr<mc_ring_buffer::MmappedProducer> mapped_;
  mc_ring_buffer::Producer* producer_ = nullptr;  // into *mapped_; null while disconnected
  std::uint64_t dropped_ = 0;
  std::uint64_t reconnections_ = 0;
  // Every name announced so far, in order, and the keys that keep it free of repeats.
  std::vector<metrics::Meta> names_;
  std::unordered_set<std::string> name_keys_;
  std::unique_ptr<Reconnection> reconnection_;  // while disconnected
};

}  // namespace ipc_spsc::client
