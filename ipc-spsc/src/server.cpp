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

#include <fmt/format.h>

#include <ipc_spsc/counters.h>
#include <ipc_spsc/peer_policy.h>
#include <ipc_spsc/server_client.h>
#include <ipc_spsc/server_queue_access.h>
#include <metrics/fatal.h>
#include <metrics/log.h>
#include <metrics/rate_limited_log.h>

namespace ipc_spsc::server {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

struct AcceptTask::State {
  State(asio::io_context& ctx, domain_socket::Listener l, std::shared_ptr<processor::ConsumersProcessor> p,
        std::uint64_t queues_per_user)
      : context(ctx), strand(asio::make_strand(ctx)), listener(std::move(l)), processor(std::move(p)),
        quota(queues_per_user) {}

  asio::io_context& context;
  Strand strand;
  std::optional<domain_socket::Listener> listener;  // touched on `strand` only
  bool cancelled = false;                           // touched on `strand` only
  std::shared_ptr<processor::ConsumersProcessor> processor;
  QueueQuota quota;  // the queues each user holds
  std::atomic<bool> finished{false};
  mutable metrics::Mutex mutex;
  std::optional<Error> error GUARDED_BY(mutex);
};

namespace {

// EMFILE is the process's descriptor limit and ENFILE the system's; both can pass once descriptors
// are closed, so the loop retries on them and ends on other errors.
bool is_descriptor_exhaustion(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

// Runs one connection and logs when its queue is gone.
asio::awaitable<void> serve(std::unique_ptr<client::Client> connection) {
  co_await connection->handle();
  // Copied because the log line below runs after the Client holding the name is destroyed.
  const std::string name = connection->shared_object_name;
  connection.reset();
  SPDLOG_DEBUG("Queue '{}' destroyed", name);
}

// The connecting process as the kernel recorded it: its credentials and its groups.
struct Peer {
  std::string text;  // its socket address, for messages
  domain_socket::PeerCredentials credentials;
  std::vector<gid_t> groups;
};

// Why a connection gets no queue: the reply's reason and the counter it goes to.
struct Refusal {
  std::string reason;
  std::atomic<std::uint64_t>* counter = nullptr;
};

// Creates the queue `name` of `peer`, private to the connecting
// process where the collector may make it so (server_queue_access.h). A queue that cannot
// be private and whose shared bits would not let the peer open it is refused with the group
// the peer needs, before anyone learns its name.
metrics::Result<mc_ring_buffer::MmappedConsumer, Refusal> create_private_queue(const Builder& builder,
                                                                              const std::string& name,
                                                                              const Peer& peer) {
  const auto shared_mode = static_cast<mode_t>(builder.mode & 0777);
  const uid_t self = ::geteuid();
  QueueAccess access;
  auto queue = mc_ring_buffer::create_queue(name, builder.length, builder.batch_size, builder.overwrite_shared_objects,
                                            kPrivateQueueMode, [&](int object) {
                                              access = make_private_to_peer(object, peer.credentials, self, shared_mode);
                                            });
  if (!queue) {
    const std::string why = queue.error().to_error().chain();
    // A full /dev/shm refuses every client that comes: once a second is enough to tell.
    static metrics::RateLimitedLog refused_queue;
    METRICS_LOG_LIMITED(refused_queue, spdlog::level::err, "Unable to create a queue for client {}: {}", peer.text, why);
    return metrics::Err(
        Refusal{"The collector could not create a queue for this connection: " + why, &counters::REFUSED_QUEUES});
  }
  if (access.is_private) return std::move(*queue);
  const auto& c = peer.credentials;
  const gid_t group = ::getegid();
  // Every connection of such a client would warn: limited across them.
  static metrics::RateLimitedLog not_private;
  METRICS_LOG_LIMITED(not_private, spdlog::level::warn, "Queue {} for client {} uid {} is not private: {}", name,
                      peer.text, c.uid, metrics::system_error_text(access.errnum));
  if (may_read_write(c.uid, c.gid, peer.groups, self, group, shared_mode)) return std::move(*queue);
  const std::string group_text = group_name(group);
  static metrics::RateLimitedLog no_access;
  METRICS_LOG_LIMITED(no_access, spdlog::level::warn,
                      "Refused a connection from pid {} uid {}: its queue would have mode {:04o} for group {}, "
                      "which the user cannot open",
                      c.pid, c.uid, shared_mode, group_text);
  return metrics::Err(Refusal{fmt::format("The queue of this connection would be owned by group {} with mode {:04o}, "
                                          "which user {} cannot open: add the user to the group {}, or run the "
                                          "collector as root, which hands each queue to its client",
                                          group_text, shared_mode, c.uid, group_text),
                              &counters::REFUSED_CONNECTIONS});
}

// Who is connecting: the credentials and groups of the process at the other end.
metrics::Result<Peer, Refusal> identify(int fd) {
  Peer peer{domain_socket::peer_text(fd), {}, {}};
  auto credentials = domain_socket::peer_credentials(fd);
  if (!credentials) {
    static metrics::RateLimitedLog unknown;
    METRICS_LOG_LIMITED(unknown, spdlog::level::warn, "Unable to read the credentials of client {}: {}", peer.text,
                        metrics::system_error_text(credentials.error()));
    return metrics::Err(Refusal{"The collector could not read the credentials of this connection",
                                &counters::REFUSED_CONNECTIONS});
  }
  peer.credentials = *credentials;
  peer.groups = peer_groups(fd);
  return peer;
}

// Whether `peer` may have a queue now: an allowed user with room in its quota.
metrics::Result<QueueQuota::Slot, Refusal> admit(const PeerPolicy& policy, QueueQuota& quota, const Peer& peer) {
  const auto& c = peer.credentials;
  if (!policy.allows(c.uid, c.gid, peer.groups, ::geteuid())) {
    static metrics::RateLimitedLog not_allowed;
    METRICS_LOG_LIMITED(not_allowed, spdlog::level::warn,
                        "Refused a connection from pid {} uid {} gid {}: not an allowed user or group (allowed: {})",
                        c.pid, c.uid, c.gid, policy.allowed_text);
    std::string reason = fmt::format("The collector does not serve user {} (gid {}): it serves {}.", c.uid, c.gid,
                                     policy.allowed_text);
    if (!policy.group_to_join.empty()) {
      reason += " Add the user to the group " + policy.group_to_join +
                " (or to allowed_users in the collector's configuration)";
    }
    return metrics::Err(Refusal{std::move(reason), &counters::REFUSED_CONNECTIONS});
  }
  auto slot = quota.take(c.uid);
  if (slot) return std::move(*slot);
  static metrics::RateLimitedLog over_quota;
  METRICS_LOG_LIMITED(over_quota, spdlog::level::warn,
                      "Refused a connection from pid {} uid {}: the user holds {} queues, the most allowed "
                      "(max_queues_per_user)",
                      c.pid, c.uid, quota.limit());
  return metrics::Err(Refusal{fmt::format("User {} holds {} queues already, the most the collector allows one user "
                                          "(max_queues_per_user)",
                                          c.uid, quota.limit()),
                              &counters::REFUSED_CONNECTIONS});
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

// Checks who connects, creates the queue of connection n and spawns its task; refuses the
// connection (a Refused reply with the reason, counted, then the end of the stream) when the
// peer may not connect or its queue cannot be made.
void start_connection(const Builder& builder, const std::shared_ptr<AcceptTask::State>& state,
                      const SharedUserCollection& user_collection, asio::local::stream_protocol::socket socket,
                      std::uint64_t n) {
  const std::string name = builder.queues_path + "-" + std::to_string(n);
  const auto refuse = [&socket](Refusal refusal) {
    counters::count(*refusal.counter);
    spawn_refusal(std::move(socket), std::move(refusal.reason));
  };
  auto peer = identify(socket.native_handle());
  if (!peer) return refuse(std::move(peer).error());
  auto slot = admit(builder.peers, state->quota, *peer);
  if (!slot) return refuse(std::move(slot).error());
  auto queue = create_private_queue(builder, name, *peer);
  if (!queue) return refuse(std::move(queue).error());
  const std::string& peer_text = peer->text;
  SPDLOG_DEBUG("Created a queue '{}'", name);
  auto executor = socket.get_executor();
  auto connection = std::make_unique<client::Client>(client::Client{
      state->processor, std::move(socket), name, builder.length, builder.batch_size, peer_text, std::move(*queue),
      user_collection, builder.message_processor, std::move(*slot)});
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

// The builder is taken by value because the coroutine outlives start() and perhaps the Builder it
// was called on.
asio::awaitable<std::optional<Error>> accept_loop(Builder builder, std::shared_ptr<AcceptTask::State> state) {
  const auto user_collection = std::make_shared<UserCollection>();
  std::uint64_t connections = 0;
  asio::steady_timer pause(state->strand);
  for (;;) {
    // A cancel that arrives during the pause below finds no pending accept to abort; this test is
    // what stops the loop then.
    if (state->cancelled || !state->listener) co_return std::nullopt;
    auto [ec, socket] = co_await state->listener->acceptor().async_accept(asio::make_strand(state->context),
                                                                          asio::as_tuple(asio::use_awaitable));
    // Tested before ec, so that an accept aborted by cancel() is not reported as an error. A
    // connection accepted just before the cancel is closed here as its socket is destroyed.
    if (state->cancelled) co_return std::nullopt;
    if (ec) {
      if (!is_descriptor_exhaustion(ec)) co_return Error{protocol::IoError{ec}};
      SPDLOG_WARN("Ignoring {} error", metrics::system_error_text(ec.value()));
      // The waiting connection can make accept fail again at once, so without the pause the loop
      // would spin while descriptors are short.
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    start_connection(builder, state, user_collection, std::move(socket), ++connections);
  }
}

}  // namespace

void AcceptTask::cancel() const {
  // Posted because callers may be on any thread, while the flag and the listener belong to the
  // strand. The listener is already gone if the loop has ended.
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
  const metrics::MutexLock lock(state_->mutex);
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
  auto state = std::make_shared<AcceptTask::State>(context, std::move(*listener), std::move(*created),
                                                   peers.max_queues_per_user);
  asio::co_spawn(state->strand, accept_loop(*this, state),
                 [state](std::exception_ptr e, std::optional<Error> error) {
                   // The listener goes now: a path address loses its socket file.
                   state->listener.reset();
                   if (e) error = Error{protocol::IoError{boost::system::errc::make_error_code(boost::system::errc::io_error)}};
                   {
                     const metrics::MutexLock lock(state->mutex);
                     state->error = std::move(error);
                   }
                   state->finished.store(true, std::memory_order_release);
                 });
  return AcceptTask(std::move(state));
}

}  // namespace ipc_spsc::server
