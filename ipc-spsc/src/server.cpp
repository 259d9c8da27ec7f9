#include "server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ipc_spsc/counters.h>
#include <ipc_spsc/server_client.h>
#include <ipc_spsc/server_queue_access.h>
#include <metrics/fatal.h>
#include <metrics/log.h>
#include <metrics/rate_limited_log.h>

namespace ipc_spsc::server {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

struct AcceptTask::State {
  State(asio::io_context& ctx, domain_socket::Listener l, std::shared_ptr<processor::ConsumersProcessor> p)
      : context(ctx), strand(asio::make_strand(ctx)), listener(std::move(l)), processor(std::move(p)) {}

  asio::io_context& context;
  Strand strand;
  std::optional<domain_socket::Listener> listener;  // touched on `strand` only
  bool cancelled = false;                           // touched on `strand` only
  std::shared_ptr<processor::ConsumersProcessor> processor;
  std::atomic<bool> finished{false};
  mutable std::mutex mutex;
  std::optional<Error> error;  // guarded by mutex
};

namespace {

bool is_descriptor_exhaustion(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

// Runs one connection and logs when its queue is gone.
asio::awaitable<void> serve(std::unique_ptr<client::Client> connection) {
  co_await connection->handle();
  const std::string name = connection->shared_object_name;
  connection.reset();
  SPDLOG_DEBUG("Queue '{}' destroyed", name);
}

// The connecting process, as the kernel recorded it; without it the queue stays private to
// the collector's own user.
std::optional<domain_socket::PeerCredentials> credentials_of(int fd, const std::string& peer) {
  auto credentials = domain_socket::peer_credentials(fd);
  if (credentials) return *credentials;
  SPDLOG_WARN("Unable to read the credentials of client {}: {}", peer, metrics::system_error_text(credentials.error()));
  return std::nullopt;
}

// Creates the queue `name` of the client `peer` on the connection `fd`, private to the
// connecting process where the collector may make it so (server_queue_access.h).
metrics::Result<mc_ring_buffer::MmappedConsumer, mc_ring_buffer::spsc::Error> create_private_queue(
    const Builder& builder, const std::string& name, int fd, const std::string& peer) {
  const auto credentials = credentials_of(fd, peer);
  const auto shared_mode = static_cast<mode_t>(builder.mode);
  QueueAccess access;
  auto queue = mc_ring_buffer::create_queue(name, builder.length, builder.batch_size, builder.overwrite_shared_objects,
                                            kPrivateQueueMode, [&](int object) {
                                              access = make_private_to_peer(object, credentials, ::geteuid(), shared_mode);
                                            });
  if (queue && !access.is_private) {
    SPDLOG_WARN("Queue {} for client {} uid {} is not private: {}", name, peer,
                credentials ? std::to_string(credentials->uid) : std::string("unknown"),
                metrics::system_error_text(access.errnum));
  }
  return queue;
}

// Tells the client why it gets no queue, as the Reply it waits for, and leaves the closing
// to the caller. The frame is small and the socket fresh: it fits the send buffer whole, so
// the write never waits; should it fail, the client still sees the end of the stream.
void send_refusal(int fd, std::string reason) {
  const std::vector<std::uint8_t> body = protocol::encode_body(protocol::Reply{protocol::Refused{std::move(reason)}});
  const auto header = protocol::send::frame_header(body.size());
  std::vector<std::uint8_t> frame(header.begin(), header.end());
  frame.insert(frame.end(), body.begin(), body.end());
  ssize_t sent = 0;
  do {
    sent = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
}

// How long a refused connection is kept open for the client's Hello.
constexpr std::chrono::seconds kRefusalLinger{1};

// Sends the refusal, then keeps the connection until the client's Hello has come (or the
// client has gone, or kRefusalLinger has passed): a client that had not sent its Hello yet
// would otherwise fail to send it on a closed connection and never read the reason.
asio::awaitable<void> refuse(asio::local::stream_protocol::socket socket, std::string reason) {
  send_refusal(socket.native_handle(), std::move(reason));
  asio::steady_timer linger(socket.get_executor());
  linger.expires_after(kRefusalLinger);
  linger.async_wait([&socket](const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    if (!ec) socket.cancel(ignored);
  });
  co_await socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
  linger.cancel();
}

// Refuses a connection in a task of its own; the accept loop goes on at once.
void spawn_refusal(asio::local::stream_protocol::socket socket, std::string reason) {
  auto executor = socket.get_executor();
  asio::co_spawn(executor, refuse(std::move(socket), std::move(reason)), [](std::exception_ptr) {});
}

// Creates the queue of connection n and spawns its task; refuses the connection (a Refused
// reply, then the end of the stream) on failure.
void start_connection(const Builder& builder, const std::shared_ptr<AcceptTask::State>& state,
                      const SharedUserCollection& user_collection, asio::local::stream_protocol::socket socket,
                      std::uint64_t n) {
  const std::string peer = domain_socket::peer_text(socket.native_handle());
  const std::string name = builder.queues_path + "-" + std::to_string(n);
  auto queue = create_private_queue(builder, name, socket.native_handle(), peer);
  if (!queue) {
    counters::count(counters::REFUSED_QUEUES);
    const std::string why = queue.error().to_error().chain();
    // A full /dev/shm refuses every client that comes: once a second is enough to tell.
    static metrics::RateLimitedLog refused_queue;
    METRICS_LOG_LIMITED(refused_queue, spdlog::level::err, "Unable to create a queue for client {}: {}", peer, why);
    spawn_refusal(std::move(socket), "The collector could not create a queue for this connection: " + why);
    return;
  }
  SPDLOG_DEBUG("Created a queue '{}'", name);
  auto executor = socket.get_executor();
  auto connection = std::make_unique<client::Client>(client::Client{
      state->processor, std::move(socket), name, builder.length, builder.batch_size, peer, std::move(*queue),
      user_collection, builder.message_processor});
  asio::co_spawn(executor, serve(std::move(connection)), [name](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      SPDLOG_ERROR("The task of queue '{}' failed: {}", name, ex.what());
    } catch (...) {
      SPDLOG_ERROR("The task of queue '{}' failed", name);
    }
  });
}

asio::awaitable<std::optional<Error>> accept_loop(Builder builder, std::shared_ptr<AcceptTask::State> state) {
  const auto user_collection = std::make_shared<UserCollection>();
  std::uint64_t connections = 0;
  asio::steady_timer pause(state->strand);
  for (;;) {
    if (state->cancelled || !state->listener) co_return std::nullopt;
    auto [ec, socket] = co_await state->listener->acceptor().async_accept(asio::make_strand(state->context),
                                                                          asio::as_tuple(asio::use_awaitable));
    if (state->cancelled) co_return std::nullopt;
    if (ec) {
      if (!is_descriptor_exhaustion(ec)) co_return Error{protocol::IoError{ec}};
      SPDLOG_WARN("Ignoring {} error", metrics::system_error_text(ec.value()));
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    start_connection(builder, state, user_collection, std::move(socket), ++connections);
  }
}

}  // namespace

void AcceptTask::cancel() const {
  asio::post(state_->strand, [state = state_]() {
    state->cancelled = true;
    if (state->listener) {
      boost::system::error_code ignored;
      state->listener->acceptor().cancel(ignored);
    }
  });
}

bool AcceptTask::finished() const noexcept { return state_->finished.load(std::memory_order_acquire); }

std::optional<Error> AcceptTask::error() const {
  std::lock_guard lock(state_->mutex);
  return state_->error;
}

const std::shared_ptr<processor::ConsumersProcessor>& AcceptTask::processor() const noexcept {
  return state_->processor;
}

metrics::Result<AcceptTask, domain_socket::Error> Builder::start(asio::io_context& context) const {
  auto listener = domain_socket::bind(address, context.get_executor());
  if (!listener) return metrics::Err(std::move(listener).error());
  auto created =
      processor::ConsumersProcessor::create(threads, items_processor, batch_size, processor::watch_period(length));
  if (!created) metrics::fatal(created.error().chain());
  auto state = std::make_shared<AcceptTask::State>(context, std::move(*listener), std::move(*created));
  asio::co_spawn(state->strand, accept_loop(*this, state),
                 [state](std::exception_ptr e, std::optional<Error> error) {
                   // The listener goes now: a path address loses its socket file.
                   state->listener.reset();
                   if (e) error = Error{protocol::IoError{boost::system::errc::make_error_code(boost::system::errc::io_error)}};
                   {
                     std::lock_guard lock(state->mutex);
                     state->error = std::move(error);
                   }
                   state->finished.store(true, std::memory_order_release);
                 });
  return AcceptTask(std::move(state));
}

}  // namespace ipc_spsc::server
