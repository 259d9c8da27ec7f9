/*
 * Starts the backend threads, offers each snapshot to all of them and replaces threads that have
 * gone. spawn_backend_sender() makes a channel, gives its receiver to a new thread and leaves a
 * restart closure with the sender, which deliver_to_all() uses once try_send reports the channel
 * disconnected. Losses and failures are counted in the channel's BackendStats and drained into the
 * next snapshot as metrics. Two back-offs work apart: FailurePacer spaces restarts within a living
 * thread, SnapshotSender::Restart those of the thread itself.
 */
#include "runner.h"

#include <algorithm>
#include <map>
#include <type_traits>
#include <variant>

#include <metrics_server/backends/csv_writer.h>
#include <metrics_server/backends/graphite.h>
#include <metrics_server/backends/otlp.h>
#include <metrics_server/backends/prometheus.h>
#include <metrics_server/backends/remote_write.h>
#include <metrics_server/backends/vector_dev.h>

namespace velmard::aggregator::processing {

// ----- runner helpers -----

namespace {

// Rethrowing gives access to the exception's type and text; the pointer must not be null, which
// rethrow_exception() requires.
std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

std::string delay_text(std::chrono::milliseconds delay) {
  // 2000 ms reads "2s", while 1500 ms stays "1500ms" rather than being rounded.
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

}  // namespace

void log_backend_task_failure(const std::string& name, std::exception_ptr failure) {
  SPDLOG_ERROR("Backend {} stopped by an unexpected failure: {}", name, failure_text(failure));
}

std::chrono::milliseconds FailurePacer::failed(const std::string& name, std::exception_ptr failure,
                                               BackendStats& stats) {
  // The wait is taken before doubling: with the default pacing the failures wait 1, 2, 4, 8, 16
  // and 32 s, then 60 s each, until delivered() resets next_.
  const auto delay = next_;
  next_ = std::min(next_ * 2, pacing_.longest);
  stats.failures.fetch_add(1, std::memory_order_relaxed);
  SPDLOG_ERROR("Backend {} stopped by an unexpected failure: {}; it starts again in {} (the snapshots meanwhile "
               "wait in its queue)",
               name, failure_text(failure), delay_text(delay));
  return delay;
}

void run_event_loop(boost::asio::io_context& io, const std::string& name) {
  for (;;) {
    try {
      // An exception from a handler leaves run() without stopping the context, so it can be called
      // again without restart(). A normal return means that the loop was stopped or ran out of
      // work.
      io.run();
      return;
    } catch (const std::exception& e) {
      SPDLOG_ERROR("Backend {} event loop handler failed: {}", name, e.what());
    }
  }
}

metrics::Error spawn_failure(const metrics::Error& cause) {
  return metrics::Error("Unable to spawn an aggregation thread", cause);
}

void count_lost(BackendStats& stats, const std::string& name, const AggregatedTimestamp& snapshot, bool down) {
  // Counted before the rate-limited log line, so the metric includes the losses that the log
  // leaves out.
  stats.discarded.fetch_add(1, std::memory_order_relaxed);
  METRICS_LOG_LIMITED(stats.discard_log, spdlog::level::warn,
                      "Backend {} lost the snapshot of {} ({}); it keeps no backlog, so what arrives while it is "
                      "down is lost. Mend the cause logged above",
                      name, snapshot.timestamp, down ? "the backend is down" : "its delivery failed");
}

void count_refused(BackendStats& stats, const std::string& name, const AggregatedTimestamp& snapshot) {
  stats.discarded.fetch_add(1, std::memory_order_relaxed);
  METRICS_LOG_LIMITED(stats.discard_log, spdlog::level::warn,
                      "Backend {} dropped the snapshot of {}: its peer refused it, and sending it again would not "
                      "help. Mend the cause logged above",
                      name, snapshot.timestamp);
}

// ----- delivery to every backend -----

namespace {

void append_losses(std::vector<AggregatedMetric>& data, const SnapshotSender& sender) {
  auto& stats = sender.stats();
  const auto& names = sender.counter_names();
  const auto append = [&](std::atomic<std::uint64_t>& count, const metrics::SharedName& name) {
    // Taking and zeroing in one step keeps a loss that a backend thread counts meanwhile for the
    // next snapshot.
    if (const auto value = count.exchange(0, std::memory_order_relaxed)) data.push_back({name, CounterValue{value}});
  };
  append(stats.queue_dropped, names.queue_dropped);
  append(stats.backlog_dropped, names.backlog_dropped);
  append(stats.discarded, names.discarded);
  append(stats.failures, names.failures);
}

// The channel's backend thread has gone (its copy stays queued): start it again when due.
void restart_gone(SnapshotSender& sender) {
  auto& restart = *sender.restart;
  const auto now = restart.clock->monotonic_now();
  // not_before is empty until a first restart, so that one is not held back. Until it is due, each
  // delivery that finds the thread gone returns here.
  if (restart.not_before && now < *restart.not_before) return;
  auto receiver = sender.reopen();
  if (!receiver) return;
  sender.stats().failures.fetch_add(1, std::memory_order_relaxed);
  SPDLOG_ERROR("Backend {} has no thread any more; starting it again (next time no sooner than in {})",
               sender.name(), delay_text(restart.delay));
  // The back-off moves on before the spawn, so a failed spawn is held back as well. With the
  // default pacing the second restart comes at least 1 s after the first and the third at least 2
  // s after the second, up to 60 s; a delivery does not shorten the delay here.
  restart.not_before = now + restart.delay;
  restart.delay = std::min(restart.delay * 2, restart.pacing.longest);
  if (auto spawned = restart.spawn(std::move(*receiver)); !spawned) {
    SPDLOG_ERROR("Backend {} could not be started again: {}", sender.name(), spawned.error().chain());
  }
}

}  // namespace

void deliver_to_all(AggregatedTimestamp snapshot, std::vector<SnapshotSender>& senders) {
  // All losses are drained before the first send, so every backend's copy reports the losses of
  // all backends.
  for (const auto& sender : senders) append_losses(snapshot.data, sender);
  for (std::size_t i = 0; i < senders.size(); ++i) {
    const bool last = i + 1 == senders.size();
    // Every sender but the last gets a copy and the last takes the original, so the snapshot must
    // not be read after the last send. A single sender costs no copy.
    const auto status = senders[i].try_send(last ? std::move(snapshot) : snapshot);
    if (status == SendStatus::Disconnected && senders[i].restart) restart_gone(senders[i]);
  }
}

// ----- set-up -----

namespace {

// Joins lambdas into one visitor with an overload for each config type. std::visit does not
// compile if an alternative has no matching overload, so a new backend kind has to be handled
// where this is used.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// backend_labels() builds the labels in the loss counters' names from these strings, so changing
// one renames metrics.
const char* kind_label(const BackendConfig& config) {
  return std::visit(Overloaded{
                        [](const backends::GraphiteConfig&) { return "graphite"; },
                        [](const backends::CsvConfig&) { return "csv"; },
                        [](const backends::PrometheusConfig&) { return "prometheus"; },
                        [](const backends::VectorDevConfig&) { return "vector_dev"; },
                        [](const backends::RemoteWriteConfig&) { return "prometheus_remote_write"; },
                        [](const backends::OtlpConfig&) { return "otlp"; },
                    },
                    config);
}

// Each config type needs its own branch here: a chain of if constexpr does not make the compiler
// demand one, as Overloaded does.
const char* display_name(const BackendConfig& config) {
  return std::visit([](const auto& c) -> const char* {
    using C = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<C, backends::GraphiteConfig>) return backends::graphite::GraphiteBackend::kName;
    if constexpr (std::is_same_v<C, backends::CsvConfig>) return backends::csv_writer::CSVBackend::kName;
    if constexpr (std::is_same_v<C, backends::PrometheusConfig>) return backends::prometheus::Prometheus::kName;
    if constexpr (std::is_same_v<C, backends::VectorDevConfig>) return backends::vector_dev::VectorDevHttp::kName;
    if constexpr (std::is_same_v<C, backends::RemoteWriteConfig>) return backends::remote_write::PrometheusRemoteWrite::kName;
    if constexpr (std::is_same_v<C, backends::OtlpConfig>) return backends::otlp::Otlp::kName;
  }, config);
}

// Starts the backend thread of `config` on `receiver`.
metrics::Result<void, metrics::Error> spawn_backend(const BackendConfig& config, SnapshotReceiver receiver) {
  return std::visit(
      Overloaded{
          [&](const backends::GraphiteConfig& c) {
            return spawn_async_backend<backends::graphite::GraphiteBackend>(c, std::move(receiver));
          },
          [&](const backends::PrometheusConfig& c) {
            return spawn_async_backend<backends::prometheus::Prometheus>(c, std::move(receiver));
          },
          [&](const backends::VectorDevConfig& c) {
            return spawn_async_backend<backends::vector_dev::VectorDevHttp>(c, std::move(receiver));
          },
          [&](const backends::CsvConfig& c) {
            // The one blocking backend: its first initialisation runs in the calling thread, which
            // on a restart is the thread inside deliver_to_all().
            return spawn_sync_backend<backends::csv_writer::CSVBackend>(c, std::move(receiver));
          },
          [&](const backends::RemoteWriteConfig& c) {
            return spawn_async_backend<backends::remote_write::PrometheusRemoteWrite>(c, std::move(receiver));
          },
          [&](const backends::OtlpConfig& c) { return spawn_async_backend<backends::otlp::Otlp>(c, std::move(receiver)); },
      },
      config);
}

}  // namespace

std::vector<std::string> backend_labels(const std::vector<BackendConfig>& backends) {
  std::map<std::string, int> seen;
  std::vector<std::string> labels;
  for (const auto& backend : backends) {
    const std::string kind = kind_label(backend);
    // A new map entry starts at 0, so the first of a kind gets 1 and no suffix: graphite, csv,
    // graphite gives "graphite", "csv", "graphite_2". The numbers follow the configured order, so
    // swapping two entries of a kind swaps their labels.
    const int n = ++seen[kind];
    labels.push_back(n == 1 ? kind : kind + "_" + std::to_string(n));
  }
  return labels;
}

metrics::Result<SnapshotSender, metrics::Error> spawn_backend_sender(const BackendConfig& config,
                                                                     const std::string& label, ChannelLimits limits) {
  SnapshotChannel channel = make_snapshot_channel(limits, display_name(config), label);
  if (auto started = spawn_backend(config, std::move(channel.receiver)); !started) {
    return metrics::Err(std::move(started).error());
  }
  channel.sender.restart = std::make_shared<SnapshotSender::Restart>();
  // The closure holds its own copy of the configuration, because it can run long after the
  // caller's reference has ended.
  channel.sender.restart->spawn = [config](SnapshotReceiver receiver) {
    return spawn_backend(config, std::move(receiver));
  };
  // The explicit move is needed: a member of a local object is not moved implicitly on return.
  return std::move(channel.sender);
}

}  // namespace velmard::aggregator::processing
