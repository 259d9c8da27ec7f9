#include "client.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include <ipc_spsc/nb_io.h>

namespace ipc_spsc::client {

std::string Error::message() const {
  switch (kind) {
    case Kind::Connect: return "Unable to connect to the collector";
    case Kind::Hello: return "Unable to send the `Hello` message";
    case Kind::Reply: return "Unable to receive the collector's `Reply`";
    case Kind::WrongVersion:
      return fmt::format("The collector supports protocol version {} only", supported_version);
    case Kind::OpenQueue: return "Unable to open the queue announced by the collector";
    case Kind::Meta: return "Unable to send a `Meta` message";
    case Kind::Wait: return "Unable to wait for the collector to read the registrations";
    case Kind::Closed: return "The connection to the collector is closed";
  }
  return "Client error";
}

namespace {
Error failure(Error::Kind kind, metrics::Error cause) { return Error{kind, 0, std::move(cause)}; }
}  // namespace

metrics::Result<Client, Error> Client::connect(const domain_socket::Address& address, Options options) {
  auto socket = domain_socket::connect(address);
  if (!socket) return metrics::Err(failure(Error::Kind::Connect, socket.error().to_error()));
  const int fd = socket->get();
  if (auto sent = protocol::nb::send_blocking(fd, protocol::Hello{options.version}, options.timeout); !sent) {
    return metrics::Err(failure(Error::Kind::Hello, sent.error().to_error()));
  }
  auto reply = protocol::nb::receive_blocking<protocol::Reply>(fd, options.timeout);
  if (!reply) return metrics::Err(failure(Error::Kind::Reply, reply.error().to_error()));
  if (const auto* wrong = std::get_if<protocol::WrongVersion>(&*reply)) {
    return metrics::Err(Error{Error::Kind::WrongVersion, wrong->supported_version, std::nullopt});
  }
  auto queue = std::get<protocol::QueueCreated>(std::move(*reply));
  auto producer = mc_ring_buffer::open_queue(queue.name, queue.length, queue.batch_size);
  if (!producer) return metrics::Err(failure(Error::Kind::OpenQueue, producer.error().to_error()));
  return Client(std::move(*socket), std::move(queue), std::move(*producer), options);
}

Client::Client(domain_socket::OwnedFd socket, protocol::QueueCreated queue, mc_ring_buffer::MmappedProducer producer,
               Options options)
    : socket_(std::move(socket)),
      queue_(std::move(queue)),
      producer_(std::make_unique<mc_ring_buffer::MmappedProducer>(std::move(producer))),
      options_(options) {}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Client::~Client() {
  // Records must be visible before the connection closes: the collector drains what is
  // published, then removes the queue.
  if (producer_) producer_->producer().flush();
}

metrics::Result<metrics::MetricId, Error> Client::register_metric(std::string_view name) {
  const metrics::MetricId id = metrics::MetricId::from_name(name);
  if (auto sent = send_meta(metrics::Meta{std::string(name), id}); !sent) return metrics::Err(std::move(sent).error());
  return id;
}

metrics::Result<void, Error> Client::send_meta(const metrics::Meta& meta) {
  if (socket_.get() < 0) return metrics::Err(Error{Error::Kind::Closed, 0, std::nullopt});
  if (auto sent = protocol::nb::send_blocking(socket_.get(), meta, options_.timeout); !sent) {
    return metrics::Err(failure(Error::Kind::Meta, sent.error().to_error()));
  }
  return {};
}

metrics::Result<void, Error> Client::wait_registered() { return wait_registered(options_.timeout); }

metrics::Result<void, Error> Client::wait_registered(std::chrono::milliseconds timeout) {
  if (socket_.get() < 0) return metrics::Err(Error{Error::Kind::Closed, 0, std::nullopt});
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int pending = 0;
    if (::ioctl(socket_.get(), SIOCOUTQ, &pending) != 0) {
      return metrics::Err(failure(Error::Kind::Wait, metrics::system_error(errno)));
    }
    if (pending == 0) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return metrics::Err(failure(Error::Kind::Wait, metrics::Error("Timeout expired")));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace ipc_spsc::client
