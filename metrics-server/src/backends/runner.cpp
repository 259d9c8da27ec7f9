#include "runner.h"

#include <type_traits>
#include <variant>

#include <metrics_server/backends/csv_writer.h>
#include <metrics_server/backends/graphite.h>
#include <metrics_server/backends/prometheus.h>
#include <metrics_server/backends/vector_dev.h>

namespace velmard::aggregator::processing {

// ----- runner helpers -----

void log_backend_task_failure(const std::string& name, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    SPDLOG_ERROR("Backend {} stopped by an unexpected failure: {}", name, e.what());
  } catch (...) {
    SPDLOG_ERROR("Backend {} stopped by an unexpected failure", name);
  }
}

void run_event_loop(boost::asio::io_context& io, const std::string& name) {
  for (;;) {
    try {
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

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

metrics::Result<SnapshotSender, metrics::Error> spawn_backend_sender(const BackendConfig& config) {
  SnapshotChannel channel = make_snapshot_channel();
  SnapshotReceiver& rx = channel.receiver;
  auto started = std::visit(
      Overloaded{
          [&](const backends::GraphiteConfig& c) { return spawn_async_backend<backends::graphite::GraphiteBackend>(c, std::move(rx)); },
          [&](const backends::PrometheusConfig& c) { return spawn_async_backend<backends::prometheus::Prometheus>(c, std::move(rx)); },
          [&](const backends::VectorDevConfig& c) { return spawn_async_backend<backends::vector_dev::VectorDevHttp>(c, std::move(rx)); },
          [&](const backends::CsvConfig& c) { return spawn_sync_backend<backends::csv_writer::CSVBackend>(c, std::move(rx)); },
      },
      config);
  if (!started) return metrics::Err(std::move(started).error());
  return std::move(channel.sender);
}

}  // namespace velmard::aggregator::processing
