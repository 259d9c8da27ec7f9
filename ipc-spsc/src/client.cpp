/*
 * Opens a connection to the collector with Hello and Reply, maps the queue the reply names, and
 * replaces that connection when it is lost. A non-null producer_ means connected; otherwise
 * reconnection_, when set, is stepped by maintain until it yields a Connection for adopt. A loss
 * shows up as a failed Meta write or in the poll of check_connection, and both go through
 * lose_connection, which settles the drop count before it unmaps the queue. Names outlive
 * connections: names_ is handed to every reconnection step.
 */
#include "client.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <thread>

#include <ipc_spsc/nb_io.h>
#include <ipc_spsc/protocol.h>

namespace ipc_spsc::client {

std::string Error::message() const {
  switch (kind) {
    case Kind::Connect: return "Unable to connect to the collector";
    case Kind::Hello: return "Unable to send the `Hello` message";
    case Kind::Reply: return "Unable to receive the collector's `Reply`";
    case Kind::Refused: return "The collector refused the connection";
    case Kind::WrongVersion:
      return "The collector supports protocol version " + std::to_string(supported_version) + " only";
    case Kind::OpenQueue: return "Unable to open the queue announced by the collector";
    case Kind::Meta: return "Unable to send a `Meta` message";
    case Kind::Wait: return "Unable to wait for the collector to read the registrations";
    case Kind::Closed: return "The connection to the collector is closed";
    case Kind::Collision: {
      std::string text = "The metric name ";
      text += protocol::quoted(name);
      text += " has the id " + std::to_string(id) + " of the name ";
      text += protocol::quoted(held_by);
      text += " registered before; ids ignore the last byte of names of 17 bytes or more, so one of them must change";
      return text;
    }
  }
  return "Client error";
}

namespace {

Error failure(Error::Kind kind, metrics::Error cause) { return Error{kind, 0, std::move(cause), {}, {}, 0}; }

// One frame, header and body, in one buffer: it goes out whole or the connection ends.
template <class T>
std::vector<std::uint8_t> frame(const T& item) {
  const std::vector<std::uint8_t> body = protocol::encode_body(item);
  const auto header = protocol::send::frame_header(body.size());
  std::vector<std::uint8_t> bytes(header.size() + body.size());
  std::memcpy(bytes.data(), header.data(), header.size());
  std::memcpy(bytes.data() + header.size(), body.data(), body.size());
  return bytes;
}

// A reply whose header ended in an end of stream: the collector refused us a queue.
bool closed_before_reply(int fd, const protocol::receive::Error& e) {
  std::uint8_t byte = 0;
  // Only a recv of 0, an end of stream, counts as a refusal; a collector that is merely slow gives
  // -1 with EAGAIN and the failure stays a Reply error. MSG_PEEK leaves any byte that did arrive
  // in the stream.
  return e.kind == protocol::receive::Error::Kind::HeaderNonBlocking && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

metrics::Result<Client, Error> Client::connect(const domain_socket::Address& address, Options options) {
  auto socket = domain_socket::connect(address, options.timeout);
  if (!socket) return metrics::Err(failure(Error::Kind::Connect, socket.error().to_error()));
  const int fd = socket->get();
  if (auto sent = protocol::nb::write_all(fd, frame(protocol::Hello{options.version}), options.timeout); !sent) {
    return metrics::Err(failure(Error::Kind::Hello, sent.error().to_error()));
  }
  auto reply = protocol::nb::receive_blocking<protocol::Reply>(fd, options.timeout);
  // A refusal comes in two forms: a stream closed without a reply, seen here, and an explicit
  // Refused message below. Both end as Kind::Refused, the second with the collector's own reason
  // as cause.
  if (!reply && closed_before_reply(fd, reply.error())) {
    return metrics::Err(failure(Error::Kind::Refused, metrics::Error(std::string(kRefusal), reply.error().to_error())));
  }
  if (!reply) return metrics::Err(failure(Error::Kind::Reply, reply.error().to_error()));
  if (const auto* wrong = std::get_if<protocol::WrongVersion>(&*reply)) {
    return metrics::Err(Error{Error::Kind::WrongVersion, wrong->supported_version, std::nullopt, {}, {}, 0});
  }
  if (const auto* refused = std::get_if<protocol::Refused>(&*reply)) {
    return metrics::Err(failure(Error::Kind::Refused, metrics::Error(refused->reason)));
  }
  auto queue = std::get<protocol::QueueCreated>(std::move(*reply));
  auto producer = mc_ring_buffer::open_queue(queue.name, queue.length, queue.batch_size);
  if (!producer) return metrics::Err(failure(Error::Kind::OpenQueue, producer.error().to_error()));
  return Client(address, Connection{std::move(*socket), std::move(queue), std::move(*producer)}, options);
}

Client Client::start(const domain_socket::Address& address, Options options) {
  auto connected = connect(address, options);
  if (connected) return std::move(*connected);
  return Client(address, options, connected.error().to_error().chain());
}

Client::Client(domain_socket::Address address, Connection connection, Options options)
    : address_(std::move(address)), options_(options) {
  adopt(std::move(connection));
}

Client::Client(domain_socket::Address address, Options options, std::string why)
    : address_(std::move(address)), options_(options), failed_attempts_(1) {
  start_reconnection(std::move(why));
}

Client::Client(Client&& other) noexcept { *this = std::move(other); }

Client& Client::operator=(Client&& other) noexcept {
  if (this == &other) return *this;
  // Unpublished records would be lost once the moves below replace this client's queue, so they
  // are flushed first.
  if (producer_ != nullptr) producer_->flush();
  address_ = std::move(other.address_);
  options_ = other.options_;
  socket_ = std::move(other.socket_);
  queue_ = std::move(other.queue_);
  mapped_ = std::move(other.mapped_);
  // Moving mapped_ leaves the mapped object at its address, so the pointer into it stays valid.
  // The source gets null: its destructor then flushes nothing, and its write calls count drops
  // instead of using a queue it no longer owns.
  producer_ = std::exchange(other.producer_, nullptr);
  dropped_ = other.dropped_;
  reconnections_ = other.reconnections_;
  failed_attempts_ = other.failed_attempts_;
  names_ = std::move(other.names_);
  name_keys_ = std::move(other.name_keys_);
  name_of_id_ = std::move(other.name_of_id_);
  reconnection_ = std::move(other.reconnection_);
  return *this;
}

Client::~Client() {
  // Records must be visible before the connection closes: the collector drains what is
  // published, then removes the queue.
  if (producer_ != nullptr) producer_->flush();
}

void Client::adopt(Connection connection) noexcept {
  socket_ = std::move(connection.socket);
  queue_ = std::move(connection.queue);
  mapped_ = std::make_unique<mc_ring_buffer::MmappedProducer>(std::move(connection.producer));
  producer_ = &mapped_->producer();
  // failed_attempts() adds the running reconnection's failures to this sum, so they are folded in
  // before the object goes; otherwise the total would fall on success.
  if (reconnection_) failed_attempts_ += reconnection_->failures();
  reconnection_.reset();
}

// Repeats are told by name and id together, since send_meta accepts any pair: name "a" with id 5
// gives "a", a NUL, "5". The id is digits only, so the last NUL marks where the name ends. Returns
// false for a pair already kept.
bool Client::remember(const metrics::Meta& meta) {
  std::string key = meta.name;
  key.push_back('\0');
  key += std::to_string(meta.id.value);
  if (!name_keys_.insert(std::move(key)).second) return false;
  names_.push_back(meta);
  // emplace leaves an existing entry alone, so the first name announced with an id stays its
  // holder even if send_meta later brings another name for it.
  name_of_id_.emplace(meta.id.value, names_.size() - 1);
  return true;
}

// The collision check comes before send_meta, because send_meta would already keep the name.
// Registering the same name again passes the check and, while connected, sends its Meta again,
// though names_ does not grow.
metrics::Result<metrics::MetricId, Error> Client::register_metric(std::string_view name) {
  const metrics::MetricId id = metrics::MetricId::from_name(name);
  if (const auto held = name_of_id_.find(id.value); held != name_of_id_.end() && names_[held->second].name != name) {
    return metrics::Err(Error{Error::Kind::Collision, 0, std::nullopt, std::string(name), names_[held->second].name,
                              id.value});
  }
  if (auto sent = send_meta(metrics::Meta{std::string(name), id}); !sent) return metrics::Err(std::move(sent).error());
  return id;
}

metrics::Result<void, Error> Client::send_meta(const metrics::Meta& meta) {
  // The collector ends a connection that announces a larger body, and every later one would
  // announce the name again: such a name is refused here.
  if (const std::size_t size = protocol::MessageTraits<metrics::Meta>::size(meta); size > protocol::kMaxBodySize) {
    return metrics::Err(failure(Error::Kind::Meta, metrics::Error("The name is " + std::to_string(meta.name.size()) +
                                                                  " bytes long; the collector takes `Meta` messages "
                                                                  "of at most " + std::to_string(protocol::kMaxBodySize) +
                                                                  " bytes")));
  }
  // Kept before the write, so that a failed write, which starts a reconnection, finds this name
  // already in names_.
  remember(meta);
  // While disconnected the name waits for the next connection, which announces every name.
  if (producer_ == nullptr) return {};
  if (auto sent = protocol::nb::write_all(socket_.get(), frame(meta), options_.timeout); !sent) {
    // Part of the frame may be on the socket: the collector would read the next frame's
    // bytes as the rest of this one. The connection ends; the next one hears every name.
    lose_connection(failure(Error::Kind::Meta, sent.error().to_error()).to_error().chain());
  }
  return {};
}

bool Client::maintain() noexcept {
  if (producer_ != nullptr) check_connection();
  // Tested again because check_connection may just have dropped the producer; the same call then
  // goes on to the reconnection.
  if (producer_ != nullptr) return true;
  if (!reconnection_) return false;  // moved from
  try {
    auto connection = reconnection_->step(names_, options_.clock->monotonic_now());
    if (!connection) return false;
    adopt(std::move(*connection));
    ++reconnections_;
    return true;
  } catch (const std::exception&) {
    return false;  // out of memory: the next call tries again
  }
}

void Client::check_connection() noexcept {
  pollfd p{socket_.get(), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return;  // nothing happened (or EINTR: look next time)
  bool lost = (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
  if (!lost && (p.revents & POLLIN) != 0) {
    // The collector sends nothing after its Reply: readable means an end of stream or an error.
    std::uint8_t byte = 0;
    const ssize_t n = ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // An interrupted or empty read is no verdict, and a byte that did arrive counts as alive.
    lost = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
  }
  if (lost) lose_connection("The collector closed the connection");
}

std::uint64_t Client::unread_records() const noexcept {
  const auto* header = static_cast<const mc_ring_buffer::SharedQueueData*>(mapped_->memory().begin());
  const std::uint64_t length = queue_.length;
  const std::uint64_t write = header->write.load(std::memory_order_acquire);
  const std::uint64_t read = header->read.load(std::memory_order_acquire);
  // The positions live in memory shared with the collector. Values outside the ring, or a length
  // of 0 that would divide by zero, give 0 instead of a meaningless count.
  if (length == 0 || write >= length || read >= length) return 0;
  // Adding length first keeps the unsigned difference from wrapping when the writer has gone round
  // the end: length 100, read 98, write 5 gives (5 + 100 - 98) % 100 = 7. With equal positions the
  // remainder is 0.
  return (write + length - read) % length;
}

// Callers make sure producer_ is set, as it and mapped_ are used unchecked. The order matters:
// flush publishes held-back records so that unread_records can count them, the count reads the
// mapping, and only then is the mapping released, with producer_ cleared first so that it never
// dangles.
void Client::lose_connection(std::string why) noexcept {
  producer_->flush();
  dropped_ += unread_records();
  producer_ = nullptr;
  mapped_.reset();
  socket_.reset();
  start_reconnection(std::move(why));
}

void Client::start_reconnection(std::string why) noexcept {
  try {
    reconnection_ = std::make_unique<Reconnection>(address_, options_.version, options_.timeout,
                                                 options_.clock->monotonic_now(), std::move(why));
  } catch (const std::exception&) {
    reconnection_.reset();  // out of memory: stays disconnected
  }
}

std::string Client::last_reconnect_failure() const {
  return reconnection_ ? reconnection_->last_failure() : std::string();
}

std::uint64_t Client::failed_attempts() const noexcept {
  return failed_attempts_ + (reconnection_ ? reconnection_->failures() : 0);
}

metrics::Result<void, Error> Client::wait_registered() { return wait_registered(options_.timeout); }

metrics::Result<void, Error> Client::wait_registered(std::chrono::milliseconds timeout) {
  if (producer_ == nullptr) return metrics::Err(Error{Error::Kind::Closed, 0, std::nullopt, {}, {}, 0});
  producer_->flush();  // records held back must not wait while this thread sleeps
  // The wait is real sleep, so its deadline uses the system clock even when options_.clock is
  // another one.
  const auto deadline = metrics::system_clock()->monotonic_now() + timeout;
  for (;;) {
    int pending = 0;
    if (::ioctl(socket_.get(), SIOCOUTQ, &pending) != 0) {
      return metrics::Err(failure(Error::Kind::Wait, metrics::system_error(errno)));
    }
    // Looked at before the deadline, so a zero timeout still succeeds when everything has been
    // read.
    if (pending == 0) return {};
    if (metrics::system_clock()->monotonic_now() >= deadline) {
      return metrics::Err(failure(Error::Kind::Wait, metrics::Error("Timeout expired")));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace ipc_spsc::client
