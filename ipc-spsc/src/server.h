#pragma once
// The IPC server: listens on the collector's Unix-domain socket and, for every accepted
// connection, creates a shared-memory queue named queues_path + "-" + n, then runs the
// handshake and the registration loop in a task of its own. The queue goes to the
// processing threads while the client is connected and is removed once the client has gone
// and the queue has been drained.
//
// Before anything is created the peer's credentials (SO_PEERCRED, SO_PEERGROUPS) are checked
// against `peers` (peer_policy.h), and the user's queues against its quota; a peer refused
// gets a Refused reply that says why (and which group it would need), is counted in
// counters::REFUSED_CONNECTIONS and warned about at most once a second. A queue that cannot
// be created (a full /dev/shm above all) is refused alike, counted in REFUSED_QUEUES.
//
// A queue is private to the process that connected: mode 0600, and owned by the client's
// user when that is not the collector's own, so that no other local user can read or
// corrupt it. A collector that may not hand the object over (it runs unprivileged, the
// client is another user) gives it the shared bits `mode` exactly (whatever the umask) and
// warns, at most once a second, "Queue {name} for client {peer} uid {uid} is not private:
// ..."; when those bits would not let the client open it, the client is refused with the
// group it needs instead.
//
// Everything runs on the caller's multi-threaded io_context: the accept loop on a strand of
// its own, every connection on another. No exception leaves a task. The AcceptTask returned
// by start() is the only handle: cancel() stops accepting (and removes the socket file of a
// path address); connection tasks end when the io_context is stopped and destroyed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include <ipc_spsc/defaults.h>
#include <ipc_spsc/domain_socket.h>
#include <ipc_spsc/peer_policy.h>
#include <ipc_spsc/processor.h>
#include <ipc_spsc/protocol.h>
#include <metrics/metric.h>
#include <metrics/mutex.h>
#include <metrics/result.h>

namespace ipc_spsc::server {

// Per-server data shared with the registration handler; unused by the collector.
struct UserCollection {
  metrics::SharedMutex lock;
};
using SharedUserCollection = std::shared_ptr<UserCollection>;

// Called in arrival order for every Meta a client sends, from that client's task.
using MessageProcessor = std::function<void(const SharedUserCollection&, const metrics::Meta&)>;

// Why the accept loop ended.
struct Error {
  // Accept, the only variant.
  protocol::IoError io;

  std::string message() const { return "Unable to accept a connection"; }
  metrics::Error to_error() const { return metrics::Error(message(), io.to_error()); }
};

// Handle of a running accept loop. Thread-safe.
class AcceptTask {
 public:
  struct State;
  explicit AcceptTask(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

  // Stops accepting: the listening socket is closed (its file removed) on the loop's strand.
  // Connections already accepted go on. Idempotent.
  void cancel() const;
  // True once the loop has ended (cancelled or by an accept error).
  bool finished() const noexcept;
  // The error that ended the loop, if it ended by one.
  std::optional<Error> error() const;
  // The queue processor shared by the connection tasks.
  const std::shared_ptr<processor::ConsumersProcessor>& processor() const noexcept;

 private:
  std::shared_ptr<State> state_;
};

struct Builder {
  domain_socket::Address address;
  std::string queues_path = std::string(defaults::kQueuesPath);
  std::uint64_t length = defaults::kQueueLength;
  std::uint64_t batch_size = defaults::kBatchSize;
  std::uint64_t threads = defaults::kThreads;
  processor::ItemsProcessor items_processor;
  bool overwrite_shared_objects = false;
  // Permission bits of a queue that cannot be made private to its client, set as they are
  // (fchmod), whatever the umask.
  std::uint32_t mode = defaults::kQueueMode;
  MessageProcessor message_processor;
  // Who may connect and how many queues each user may hold; by default root, the
  // collector's own user and the members of its group.
  PeerPolicy peers = PeerPolicy::own();

  // Binds and listens, starts the queue processor's threads and spawns the accept loop on
  // `context`. On a socket error nothing has been started. A processing thread that cannot
  // be started is fatal.
  metrics::Result<AcceptTask, domain_socket::Error> start(boost::asio::io_context& context) const;
};

}  // namespace ipc_spsc::server
