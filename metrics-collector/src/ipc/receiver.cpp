#include "receiver.h"

#include <chrono>
#include <future>
#include <thread>
#include <string_view>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <ipc_spsc/defaults.h>
#include <ipc_spsc/server.h>
#include <metrics/fatal.h>
#include <metrics/log.h>
#include <metrics/rate_limited_log.h>
#include <metrics/thread.h>
#include <metrics_collector/ipc/channel.h>
#include <metrics_collector/ipc/process_item.h>

namespace metrics_collector::ipc::receiver {

namespace asio = boost::asio;

namespace {

metrics::JoinHandle spawn_or_die(std::string name, std::function<void()> body) {
  auto handle = metrics::spawn_thread(name, std::move(body));
  if (!handle) metrics::fatal("failed to spawn thread " + name + ": " + handle.error().chain());
  return std::move(*handle);
}

std::size_t default_runtime_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

// What the processing threads need to resolve a record; shared by every call of the items
// callback, which reaches its lane by reference (no reference count per record).
struct Resolution {
  SharedMetricsMap map;
  std::vector<LaneSender> lanes;
  std::atomic<std::uint64_t>* discarded;
  bool debug_mode;
};

// The length of the name the registry would store for `name`.
std::uint64_t registered_length(const SharedMetricsMap& map, std::string_view name) noexcept {
  return map.prefix().empty() ? name.size() : map.prefix().size() + 1 + name.size();
}

// Limited: a client flooding long names cannot flood the log.
void warn_refused_name(const metrics::Meta& meta, std::uint64_t limit) {
  static metrics::RateLimitedLog refused;
  METRICS_LOG_LIMITED(refused, spdlog::level::warn,
                      "Refused to register metric #{}: its name of {} bytes is longer than {} (max_name_length)",
                      meta.id.value, meta.name.size(), limit);
}

}  // namespace

// The runtime the receiver owns: worker threads running the io_context, and the
// "ipc-runtime" thread that started them and stops them when told to.
class Runtime {
 public:
  explicit Runtime(std::size_t threads)
      : context_(static_cast<int>(threads)), work_(asio::make_work_guard(context_)) {
    std::shared_future<void> terminate = terminate_.get_future().share();
    driver_ = spawn_or_die("ipc-runtime", [this, threads, terminate]() {
      std::vector<metrics::JoinHandle> workers;
      for (std::size_t i = 0; i < threads; ++i) {
        workers.push_back(spawn_or_die("ipc-receiver", [this]() { context_.run(); }));
      }
      terminate.wait();
      work_.reset();
      context_.stop();
      for (auto& worker : workers) worker.join();
    });
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { stop(); }

  asio::io_context& context() noexcept { return context_; }

  // Stops the worker threads and waits for them; pending tasks are destroyed with the context.
  void stop() {
    if (!driver_.joinable()) return;
    terminate_.set_value();
    driver_.join();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::promise<void> terminate_;
  metrics::JoinHandle driver_;
};

struct Receiver::Impl {
  // Released after everything else, when no queue object of this collector is left.
  std::optional<ipc_spsc::server::QueueOwnership> ownership;
  // Destroyed next to last: tasks still pending hold sockets and queues of this context.
  std::unique_ptr<Runtime> runtime;
  MetricReceiver receiver;
  std::optional<ipc_spsc::server::AcceptTask> task;
  SharedMetricsMap metric_meta;
  std::uint64_t capacity = 0;

  // The server's settings with the two callbacks: record resolution into the lanes of
  // `sender`, and name registration.
  static ipc_spsc::server::Builder server_settings(const ipc_spsc::domain_socket::Address& address,
                                                   const std::string& queue_path, const ReceiverBuilder& builder,
                                                   const MetricSender& sender);

  ~Impl() {
    if (task) task->cancel();
    receiver.close();  // from now on resolved records are dropped uncounted
    if (runtime) runtime->stop();
    task.reset();
    // The context goes with `runtime`: every connection task is destroyed, the last
    // reference to the queue processor with them, which joins its threads and releases
    // every remaining queue; the listener's guard removes the socket file.
  }
};

std::uint64_t ReceiverBuilder::channel_capacity(std::optional<std::uint64_t> memory_buffer) noexcept {
  return ipc::channel_capacity(memory_buffer);
}

metrics::Result<Receiver, Error> ReceiverBuilder::build(
    const ipc_spsc::domain_socket::Address& address, const std::string& queue_path) const {
  return Receiver::create_with_builder(address, queue_path, *this);
}

metrics::Result<Receiver, Error> Receiver::create_with_builder(
    const ipc_spsc::domain_socket::Address& address, const std::string& queue_path, const ReceiverBuilder& builder) {
  auto ownership = ipc_spsc::server::QueueOwnership::claim(queue_path);
  if (!ownership) return metrics::Err(Error{std::move(ownership).error()});
  auto impl = std::make_unique<Impl>();
  impl->ownership.emplace(std::move(*ownership));
  impl->capacity = ReceiverBuilder::channel_capacity(builder.memory_buffer_);
  MetricChannel channel =
      metric_channel(impl->capacity, builder.threads_.value_or(ipc_spsc::defaults::kThreads), builder.metric_meta_);
  impl->receiver = std::move(channel.receiver);
  impl->metric_meta = builder.metric_meta_;
  try {
    impl->runtime = std::make_unique<Runtime>(builder.runtime_threads_.value_or(default_runtime_threads()));
  } catch (const std::exception& e) {
    metrics::fatal(std::string("Unable to build the IPC runtime: ") + e.what());
  }
  const ipc_spsc::server::Builder server = Impl::server_settings(address, queue_path, builder, channel.sender);
  SPDLOG_DEBUG("Collector Server Address for handshakes and meta = {}", address.to_string());
  auto task = server.start(impl->runtime->context());
  if (!task) return metrics::Err(Error{std::move(task).error()});  // impl stops the runtime
  impl->task.emplace(std::move(*task));
  return Receiver(std::move(impl));
}

ipc_spsc::server::Builder Receiver::Impl::server_settings(const ipc_spsc::domain_socket::Address& address,
                                                          const std::string& queue_path,
                                                          const ReceiverBuilder& builder, const MetricSender& sender) {
  auto resolution = std::make_shared<Resolution>();
  resolution->map = builder.metric_meta_;
  for (std::size_t i = 0; i < sender.lane_count(); ++i) resolution->lanes.push_back(sender.lane(i));
  resolution->discarded = builder.discarded_ != nullptr ? builder.discarded_ : &DISCARDED_METRICS;
  resolution->debug_mode = builder.debug_mode_;

  ipc_spsc::server::Builder server;
  server.address = address;
  server.queues_path = queue_path;
  server.length = builder.queue_length_.value_or(ipc_spsc::defaults::kQueueLength);
  server.batch_size = builder.batch_size_.value_or(ipc_spsc::defaults::kBatchSize);
  server.threads = builder.threads_.value_or(ipc_spsc::defaults::kThreads);
  server.items_processor = [resolution](std::size_t thread, const metrics::Metric& item, bool settled) {
    const Resolution& r = *resolution;
    return process_item(r.map, item, r.lanes[thread], *r.discarded, r.debug_mode, settled);
  };
  server.overwrite_shared_objects = builder.overwrite_;
  server.mode = builder.queue_mode_;
  if (builder.peers_) server.peers = *builder.peers_;
  const std::uint64_t limit = builder.max_name_length_.value_or(UINT64_MAX);
  std::atomic<std::uint64_t>* refused = builder.refused_ != nullptr ? builder.refused_ : &REFUSED_META_NAMES;
  server.message_processor = [map = builder.metric_meta_, limit, refused](
                                 const ipc_spsc::server::SharedUserCollection&, const metrics::Meta& meta) {
    if (registered_length(map, meta.name) > limit) {
      refused->fetch_add(1, std::memory_order_relaxed);
      warn_refused_name(meta, limit);
      return;
    }
    // A name whose tags cannot be carried is refused too (the registry says why).
    if (!map.register_metric(meta.id, meta.name)) refused->fetch_add(1, std::memory_order_relaxed);
  };
  return server;
}

Receiver::Receiver(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Receiver::Receiver(Receiver&&) noexcept = default;
Receiver& Receiver::operator=(Receiver&&) noexcept = default;
Receiver::~Receiver() = default;

std::optional<metrics::CollectedMetric> Receiver::pop() { return impl_->receiver.try_pop(); }

bool Receiver::wait_for_metrics(std::chrono::nanoseconds timeout) { return impl_->receiver.wait(timeout); }

void Receiver::stop_accepting() {
  if (impl_->task) impl_->task->cancel();
}

void Receiver::stop_processing() {
  if (impl_->task) impl_->task->processor()->stop();
}

bool Receiver::queues_empty() const { return !impl_->task || impl_->task->processor()->all_empty(); }

const SharedMetricsMap& Receiver::metric_meta() const noexcept { return impl_->metric_meta; }

std::uint64_t Receiver::channel_capacity() const noexcept { return impl_->capacity; }

}  // namespace metrics_collector::ipc::receiver
