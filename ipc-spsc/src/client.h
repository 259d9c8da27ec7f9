#pragma once
// Client: the database-process side of the collector protocol. It connects to the
// collector's socket, says Hello, maps the queue named in the reply as its producer, sends a
// Meta for every metric name it uses and writes 24-byte records into the queue.
//
// One Client per process (or per thread): it is not synchronised, use it from one thread at
// a time. Every socket operation is bounded by Options::timeout: connecting (a collector whose
// backlog is full is waited for that long at most), the handshake, sending a Meta, waiting.
// Recording a metric never waits and never makes a system call.
//
// Start-up order does not matter: start() gives a client whether or not a collector is
// there. One that finds none (or one that refuses it a queue) starts disconnected and
// connects in its upkeep (below) once the collector takes it. connect() is the strict form
// that fails unless the first attempt succeeds.
//
// Registration has no acknowledgement. A record that reaches the collector before its name's
// Meta waits in the queue until the collector has handled every Meta sent before the record
// (register_metric returns once the Meta is on the socket); the collector drops and counts
// as discarded only records whose id still has no name then. wait_registered() returns once
// the collector has read every byte sent on the socket (the socket's send queue, SIOCOUTQ,
// is empty). Ids are derived from names and ignore the last byte of names of 17 bytes or
// more: register_metric refuses a name whose id this client already holds for another name.
//
// A collector that goes away (restarted, upgraded, killed) is noticed without waiting: flush()
// and maintain() look at the socket with a poll of time-out 0. A Meta that the socket does not
// take whole within the time limit ends the connection too, so that the stream never goes out
// of step. From then on the client is disconnected: every record is dropped at once, counted
// in dropped_while_disconnected() and reported by the recording call as
// Outcome::disconnected; nothing is queued, nothing waits. The records the collector had not
// read from the old queue when it went are counted there too (up to one consumer batch of
// them may in fact have been read). flush() and maintain() then reconnect in the background,
// 100 ms after the loss and then with the delay doubling up to 10 s between attempts, never
// waiting for the collector: a new queue is mapped, every name registered so far is announced
// again, and once the collector has read the names the client records again with the same
// ids. A process that records rarely should call maintain() from a timer (every second, say)
// so that it reconnects between its records.
//
// Hot path: write, counter, gauge, gauge_add, gauge_sub, timing (no lock, no system call).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  // Zero makes connecting and sending fail at once where they would wait.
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
  enum class Kind { Connect, Hello, Reply, Refused, WrongVersion, OpenQueue, Meta, Wait, Closed, Collision };
  Kind kind = Kind::Connect;
  std::uint64_t supported_version = 0;  // WrongVersion
  std::optional<metrics::Error> cause;
  // Collision: the name refused, the name that holds its id, and the id.
  std::string name;
  std::string held_by;
  std::uint64_t id = 0;

  std::string message() const;
  metrics::Error to_error() const { return metrics::Error(message(), cause); }
};

class Client {
 public:
  // Connects to `address`, runs the handshake and maps the queue.
  static metrics::Result<Client, Error> connect(const domain_socket::Address& address, Options options = {});
  // The same attempt, but a failed one gives a disconnected client that tries again in its
  // upkeep; last_reconnect_failure() says why it failed.
  static Client start(const domain_socket::Address& address, Options options = {});

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Publishes pending records, unmaps the queue and closes the connection.
  ~Client();

  // Sends Meta{name, MetricId::from_name(name)} and returns the id. The name is kept and
  // announced again on every new connection; while disconnected it is only kept, and a send
  // that fails (the collector went away, or did not take the frame whole in time) ends the
  // connection rather than failing the registration. Collision when the id already belongs
  // to another name registered here; nothing is sent then.
  metrics::Result<metrics::MetricId, Error> register_metric(std::string_view name);
  // Sends one Meta as given (neither the id nor collisions are checked), kept like above.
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
  // Why the connection was lost, or why the last attempt to connect failed (empty if never).
  std::string last_reconnect_failure() const;
  // Attempts to connect that failed, the first one included, since the client was made.
  std::uint64_t failed_attempts() const noexcept;

  // The queue the collector created for the current (or last) connection.
  const protocol::QueueCreated& queue() const noexcept { return queue_; }
  std::uint64_t batch_size() const noexcept { return queue_.batch_size; }
  // The connected socket (for poll loops of the caller), -1 while disconnected; owned by the
  // client and replaced by a reconnection.
  int socket_fd() const noexcept { return socket_.get(); }

 private:
  Client(domain_socket::Address address, Connection connection, Options options);
  Client(domain_socket::Address address, Options options, std::string why);

  void adopt(Connection connection) noexcept;
  bool remember(const metrics::Meta& meta);
  void check_connection() noexcept;
  void lose_connection(std::string why) noexcept;
  void start_reconnection(std::string why) noexcept;
  std::uint64_t unread_records() const noexcept;

  domain_socket::Address address_;
  Options options_;
  metrics::OwnedFd socket_;
  protocol::QueueCreated queue_;
  std::unique_ptr<mc_ring_buffer::MmappedProducer> mapped_;
  mc_ring_buffer::Producer* producer_ = nullptr;  // into *mapped_; null while disconnected
  std::uint64_t dropped_ = 0;
  std::uint64_t reconnections_ = 0;
  std::uint64_t failed_attempts_ = 0;  // of reconnections that have ended
  // Every name announced so far, in order, the keys that keep it free of repeats, and the
  // first name announced with each id (its index in names_).
  std::vector<metrics::Meta> names_;
  std::unordered_set<std::string> name_keys_;
  std::unordered_map<std::uint64_t, std::size_t> name_of_id_;
  std::unique_ptr<Reconnection> reconnection_;  // while disconnected
};

}  // namespace ipc_spsc::client
