#pragma once
// Receiver: the collector's entry point to the IPC side. It owns an Asio runtime (an
// "ipc-runtime" thread plus one worker thread per core), runs the IPC server in it with the
// queue-processing threads, resolves every record to its name and offers the named metrics
// to one bounded channel, which the collector's worker drains with pop().
//
// Owned by the collector's worker thread; pop() is called from that thread only. Dropping
// the receiver stops the accept loop, closes the channel, stops the runtime (ending every
// connection task) and the processing threads, and removes every queue object and the socket
// file of a path address. For its whole life it holds the ownership lock of its queue path
// (ipc_spsc/queue_ownership.h), taken before anything else starts and released after the
// last queue object is gone. Nothing here blocks a processing thread: a full channel drops the
// record and counts it in `discarded`.
//
// Hot path: the items callback on the processing threads (registry lookup, channel offer).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <ipc_spsc/domain_socket.h>
#include <ipc_spsc/peer_policy.h>
#include <ipc_spsc/queue_ownership.h>
#include <metrics/collected_metric.h>
#include <metrics/result.h>
#include <metrics_collector/metrics_map.h>

namespace metrics_collector::ipc::receiver {

class Receiver;

// Name registrations refused because the name (with the registry's prefix) was longer than
// the receiver's limit; the collector's worker reports and resets it.
inline std::atomic<std::uint64_t> REFUSED_META_NAMES{0};

// Why a receiver could not start: its queue path belongs to a live collector, or the socket
// could not be set up.
struct Error {
  std::variant<ipc_spsc::server::OwnershipError, ipc_spsc::domain_socket::Error> cause;

  metrics::Error to_error() const {
    return std::visit([](const auto& e) { return e.to_error(); }, cause);
  }
};

// Settings of a receiver; every unset option falls back to its default at build().
class ReceiverBuilder {
 public:
  ReceiverBuilder() = default;

  ReceiverBuilder& queue_length(std::uint64_t v) { queue_length_ = v; return *this; }
  ReceiverBuilder& batch_size(std::uint64_t v) { batch_size_ = v; return *this; }
  ReceiverBuilder& threads(std::uint64_t v) { threads_ = v; return *this; }
  ReceiverBuilder& overwrite(bool v) { overwrite_ = v; return *this; }
  // Bytes of pending metrics the channel may hold: max(memory_buffer / 32, 1) metrics.
  ReceiverBuilder& memory_buffer(std::uint64_t v) { memory_buffer_ = v; return *this; }
  ReceiverBuilder& debug_mode(bool v) { debug_mode_ = v; return *this; }
  // Counter of records dropped because the channel was full; must outlive the receiver.
  ReceiverBuilder& discarded(std::atomic<std::uint64_t>& counter) { discarded_ = &counter; return *this; }
  ReceiverBuilder& metric_meta(SharedMetricsMap map) { metric_meta_ = std::move(map); return *this; }
  // Worker threads of the runtime; unset: one per available core.
  ReceiverBuilder& runtime_threads(std::uint64_t v) { runtime_threads_ = v; return *this; }
  // `Meta` names longer than this many bytes, the registry's prefix included, are refused
  // (unset: no limit) and counted in `refused` (unset: REFUSED_META_NAMES), which must
  // outlive the receiver.
  ReceiverBuilder& max_name_length(std::uint64_t v) { max_name_length_ = v; return *this; }
  // Who may connect (default: root, this process's user and its group) and the permission
  // bits of queues that cannot be handed to their client's user (default 0660).
  ReceiverBuilder& peers(ipc_spsc::server::PeerPolicy v) { peers_ = std::move(v); return *this; }
  ReceiverBuilder& queue_mode(std::uint32_t v) { queue_mode_ = v; return *this; }
  ReceiverBuilder& refused_names(std::atomic<std::uint64_t>& counter) { refused_ = &counter; return *this; }

  // Claims `queue_path` (removing what a dead collector left there), then starts the runtime
  // and the server listening on `address`; queues are named queue_path + "-" + n. Fails when
  // another collector owns the queue path or the socket cannot be set up (nothing keeps
  // running then). Failing to start a thread is fatal (the process aborts with a message).
  metrics::Result<Receiver, Error> build(const ipc_spsc::domain_socket::Address& address,
                                                                  const std::string& queue_path) const;

  // The channel capacity for a memory_buffer setting (unset: the default of 10 MiB).
  static std::uint64_t channel_capacity(std::optional<std::uint64_t> memory_buffer) noexcept;

 private:
  friend class Receiver;
  std::optional<std::uint64_t> queue_length_;
  std::optional<std::uint64_t> batch_size_;
  std::optional<std::uint64_t> threads_;
  bool overwrite_ = false;
  SharedMetricsMap metric_meta_;
  std::optional<std::uint64_t> memory_buffer_;
  std::atomic<std::uint64_t>* discarded_ = nullptr;
  bool debug_mode_ = false;
  std::optional<std::uint64_t> runtime_threads_;
  std::optional<std::uint64_t> max_name_length_;
  std::optional<ipc_spsc::server::PeerPolicy> peers_;
  std::uint32_t queue_mode_ = ipc_spsc::defaults::kQueueMode;
  std::atomic<std::uint64_t>* refused_ = nullptr;
};

class Receiver {
 public:
  Receiver(Receiver&&) noexcept;
  Receiver& operator=(Receiver&&) noexcept;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  static metrics::Result<Receiver, Error> create_with_builder(
      const ipc_spsc::domain_socket::Address& address, const std::string& queue_path, const ReceiverBuilder& builder);

  // The next named metric if one is waiting; never blocks.
  std::optional<metrics::CollectedMetric> pop();
  // Sleeps until a processing thread offers a metric or `timeout` passes (at once when one
  // is waiting); true unless the time ran out. From the owning thread, after pop() found none.
  bool wait_for_metrics(std::chrono::nanoseconds timeout);

  // Orderly stop, from the owning thread: stop_accepting() closes the socket to new clients
  // (connected ones go on), queues_empty() tells when every queue has been processed, so
  // that what they held waits in the channel for pop(). Clients that go on writing keep
  // their queues busy; the caller bounds the drain. stop_processing() then ends the
  // processing threads: nothing more is taken from the queues (their producers count what
  // stays there as lost), and what the threads took waits in the channel.
  void stop_accepting();
  bool queues_empty() const;
  void stop_processing();

  // The registry this receiver resolves with.
  const SharedMetricsMap& metric_meta() const noexcept;
  // Capacity of the channel in metrics.
  std::uint64_t channel_capacity() const noexcept;

  struct Impl;

 private:
  explicit Receiver(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace metrics_collector::ipc::receiver

namespace metrics_collector::ipc {
using receiver::Receiver;
using receiver::ReceiverBuilder;
}  // namespace metrics_collector::ipc
