#pragma once
// Prometheus: keeps every snapshot delivered since the last scrape and serves them, rendered
// in the Prometheus text exposition format, to whichever HTTP request asks first.
//
// An AsyncBackend: the instance, its listening socket, the accept task and one task per
// connection all run on the "Prometheus" backend thread's event loop. Connections are held
// to the configured limits (ConnectionLimits): a request must arrive whole within the read
// time-out, a kept-alive connection may idle for the idle time-out, and beyond the
// connection cap the connection idle for longest is closed. The unscraped list is
// shared by the instance and every connection task (SnapshotStore, behind its own mutex); it
// is bounded so that a missing scraper cannot exhaust memory: beyond the bound the oldest
// snapshots are dropped, with one warning per overflow episode.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <metrics/error.h>
#include <metrics/result.h>

#include <metrics_server/aggregator/snapshot.h>
#include <metrics_server/daemon/config.h>

namespace velmard::aggregator::backends::prometheus {

struct InitError {
  enum class Kind { LookupListeningAddress, NoListeningAddress, BindListeningAddress };

  Kind kind = Kind::LookupListeningAddress;
  std::string host;                     // the configured address; the socket address for Bind
  std::optional<metrics::Error> cause;  // resolver or socket error

  std::string message() const;
  metrics::Error to_error() const { return metrics::Error(message(), cause); }
};

// How long a connection may take over a request and wait idle, and how many may be open;
// so that idle or slow clients cannot keep a scraper out.
struct ConnectionLimits {
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  std::size_t max_connections = 64;

  static ConnectionLimits from(const PrometheusConfig& config) noexcept;
};

// How much the unscraped list may hold before the oldest snapshots go.
struct StoreLimits {
  std::size_t max_snapshots = 1000;
  std::size_t max_bytes = std::size_t{64} << 20;
};

// The snapshots delivered and not yet scraped, in arrival order. Thread-safe; the lock is held
// only to append one snapshot or to swap the whole list out, never while rendering.
class SnapshotStore {
 public:
  explicit SnapshotStore(StoreLimits limits = {}) : limits_(limits) {}
  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;

  // Appends a copy; drops the oldest snapshots while either limit is exceeded (the newest
  // snapshot is always kept). Warns once until the next take_all.
  void push(const AggregatedTimestamp& snapshot);
  // Everything stored, leaving the store empty; ends an overflow episode (and says how many
  // snapshots it lost).
  std::vector<AggregatedTimestamp> take_all();
  std::size_t size() const;

  // Memory a stored snapshot accounts for (records, quantile lists and name text).
  static std::size_t footprint(const AggregatedTimestamp& snapshot) noexcept;

 private:
  struct Entry {
    AggregatedTimestamp snapshot;
    std::size_t bytes;
  };

  const StoreLimits limits_;
  mutable std::mutex mu_;
  std::deque<Entry> entries_;      // guarded by mu_
  std::size_t bytes_ = 0;          // guarded by mu_
  std::uint64_t dropped_ = 0;      // guarded by mu_; snapshots lost in the current episode
};

// How counters are exposed: by default each sample is the amount of its interval; with
// `counter_totals` each is the running total since start under the name + "_total".
struct Exposition {
  bool counter_totals = false;
};

// The running total of every counter name seen so far, for the "_total" exposition. Owned by
// the backend thread; saturates instead of wrapping, which a scraper would read as a reset.
class CounterTotals {
 public:
  // Replaces each counter's interval amount in `snapshot` by its running total.
  void accumulate(AggregatedTimestamp& snapshot);

 private:
  std::map<std::string, std::uint64_t, std::less<>> totals_;
};

class Prometheus {
 public:
  using Config = backends::PrometheusConfig;
  using Error = InitError;
  static constexpr const char* kName = "Prometheus";

  // Resolves `listening_address` (first result only), binds, listens and starts the
  // endpoint on the calling coroutine's executor.
  static boost::asio::awaitable<metrics::Result<Prometheus, InitError>> init(Config config);
  static boost::asio::awaitable<metrics::Result<Prometheus, InitError>> init(Config config, StoreLimits limits);
  // Stores a copy for the next scrape. Never fails.
  boost::asio::awaitable<metrics::Result<void, InitError>> send(const AggregatedTimestamp& snapshot);

  // The socket address the endpoint listens on.
  const boost::asio::ip::tcp::endpoint& local_endpoint() const noexcept { return local_; }

  Prometheus(Prometheus&&) noexcept = default;
  Prometheus& operator=(Prometheus&& other) noexcept;
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;
  ~Prometheus();

 private:
  Prometheus(std::shared_ptr<SnapshotStore> aggregated, std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
             boost::asio::ip::tcp::endpoint local, std::optional<CounterTotals> totals)
      : aggregated_(std::move(aggregated)), acceptor_(std::move(acceptor)), local_(local), totals_(std::move(totals)) {}

  void close() noexcept;

  std::shared_ptr<SnapshotStore> aggregated_;
  // Shared with the accept task; closing it (when the instance goes) ends that task.
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  boost::asio::ip::tcp::endpoint local_;
  std::optional<CounterTotals> totals_;  // with counter_totals only
};

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// The Content-Type of every answer: the text exposition format, which scrapers require by name.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The answer to any request: status 200 and every unscraped snapshot, which leave the store.
Response serve_req(const Request& request, SnapshotStore& aggregated, Exposition exposition = {});

// The exposition text of the snapshots, in order.
std::string render_snapshots(const std::vector<AggregatedTimestamp>& snapshots, Exposition exposition = {});
// A valid exposition metric name: a numeric first character and every character outside
// [a-zA-Z0-9_:] become one "_" each; an empty name becomes "_".
std::string refactor_metric_name(std::string_view name);
// Shortest decimal that reads back to `quantile`, without exponent: 0.5, 0.999, 1.
std::string format_quantile(double quantile);

}  // namespace velmard::aggregator::backends::prometheus
