#pragma once
// Prometheus: serves the snapshots to scrapers over HTTP, in the Prometheus text exposition
// format or OpenMetrics (prometheus_exposition.h), as the scraper's Accept header asks.
//
// Two modes. Draining (the default): every snapshot delivered since the last scrape is kept
// and handed out once, each sample with its snapshot's timestamp, to the GET that asks first;
// the snapshots are given up only once the answer has been written, and kept for the next
// scrape otherwise. Cumulative: the backend keeps the running state (SeriesBook) and every
// scrape reads it without taking anything, so that any number of scrapers see the same
// values. Only GET and HEAD of the metrics path are served (HEAD never takes); other paths
// get 404 and other methods 405, neither touching the snapshots.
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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <metrics/mutex.h>
#include <metrics/error.h>
#include <metrics/result.h>

#include <metrics_server/aggregator/snapshot.h>
#include <metrics_server/backends/prometheus_exposition.h>
#include <metrics_server/backends/prometheus_keep.h>
#include <metrics_server/backends/prometheus_series.h>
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

// The prepared snapshots not yet scraped (draining), or the latest state (cumulative), in
// arrival order. Thread-safe; the lock is held only to append, swap or copy the list of
// pointers, never while rendering.
class SnapshotStore {
 public:
  explicit SnapshotStore(StoreLimits limits = {}, bool cumulative = false) : limits_(limits), cumulative_(cumulative) {}
  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;

  // Draining: appends, and drops the oldest while either limit is exceeded (the newest is
  // always kept), warning once until the next take. Cumulative: replaces what is held.
  void push(Block block);
  // What a scrape serves. Draining: everything, leaving the store empty (give it back if
  // the answer does not go out, or say it was served); ends an overflow episode. Until then
  // the scrape holds it in flight. Cumulative: the state, kept.
  std::vector<Block> take_all();
  // What a scrape would serve, left in place (HEAD).
  std::vector<Block> peek() const;
  // Puts back what a scrape took and could not deliver, before anything that came since,
  // within the limits (the oldest go first).
  void give_back(std::vector<Block> blocks);
  std::size_t size() const;
  bool cumulative() const noexcept { return cumulative_; }
  // A scrape wrote `blocks` out whole: draining, they are no longer in flight; cumulative, the
  // state they hold counts as served.
  void served(const std::vector<Block>& blocks);
  // Whether something delivered was not served yet: unscraped snapshots or a scrape's still
  // in flight (draining), or a state newer than the last one served (cumulative).
  bool unserved() const;
  // Draining, at the stop: everything not served, what scrapes hold in flight first, in
  // arrival order, leaving the store empty. Cumulative: nothing (the book holds the state).
  std::vector<Block> take_unserved();

  // Memory a stored block accounts for (records, quantile and bucket lists, label text).
  static std::size_t footprint(const PreparedBlock& block) noexcept;

 private:
  struct Entry {
    Block block;
    std::size_t bytes;
  };
  // Drops the oldest entries beyond the limits; returns them (to be destroyed unlocked).
  std::deque<Entry> trim() REQUIRES(mu_);
  // The scrape that took `blocks` has settled them.
  void settle(const std::vector<Block>& blocks) REQUIRES(mu_);

  const StoreLimits limits_;
  const bool cumulative_;
  mutable metrics::Mutex mu_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);
  // Draining: what each scrape took and has not settled (served or given back), oldest first.
  std::vector<std::vector<Block>> in_flight_ GUARDED_BY(mu_);
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
  std::uint64_t dropped_ GUARDED_BY(mu_) = 0;         // snapshots lost in the current episode
  bool latest_served_ GUARDED_BY(mu_) = true;         // cumulative only
};

// What the endpoint serves and how.
struct Endpoint {
  std::string metrics_path = "/metrics";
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
  // Prepares the snapshot (SeriesBook) and stores it for the next scrape. Never fails.
  boost::asio::awaitable<metrics::Result<void, InitError>> send(const AggregatedTimestamp& snapshot);
  // At the orderly stop, after the last snapshot: keeps the endpoint open until a scrape has
  // served what was delivered, at most `stop_linger`, then keeps what was not served (and the
  // running totals) for the next process on the same address (prometheus_keep.h), or says
  // what is lost.
  boost::asio::awaitable<void> finish();

  // The socket address the endpoint listens on.
  const boost::asio::ip::tcp::endpoint& local_endpoint() const noexcept { return local_; }

  Prometheus(Prometheus&&) noexcept = default;
  Prometheus& operator=(Prometheus&& other) noexcept;
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;
  ~Prometheus();

 private:
  Prometheus(std::shared_ptr<SnapshotStore> aggregated, std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
             boost::asio::ip::tcp::endpoint local, std::unique_ptr<SeriesBook> book, Nanos stop_linger,
             std::optional<KeepPlace> keep)
      : aggregated_(std::move(aggregated)),
        acceptor_(std::move(acceptor)),
        local_(local),
        book_(std::move(book)),
        stop_linger_(stop_linger),
        keep_(std::move(keep)) {}

  void close() noexcept;

  std::shared_ptr<SnapshotStore> aggregated_;
  // Shared with the accept task; closing it (when the instance goes) ends that task.
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  boost::asio::ip::tcp::endpoint local_;
  std::unique_ptr<SeriesBook> book_;
  Nanos stop_linger_;
  std::optional<KeepPlace> keep_;  // none: nothing is kept across a restart
};

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// One scrape: the answer to `request` with what it serves, which the caller gives back to
// the store (give_back) when the answer could not be written. GET and HEAD of the metrics
// path are answered with the exposition (HEAD takes nothing); other paths 404, other
// methods of the metrics path 405, both without touching the store.
struct Scrape {
  Response response;
  std::vector<Block> taken;   // draining GET: what the store gave up
  std::vector<Block> served;  // GET: what the answer holds
};
Scrape serve_req(const Request& request, SnapshotStore& aggregated, const Endpoint& endpoint = {});

// The exposition of `snapshots` prepared by one fresh SeriesBook with `options` (tests,
// benchmarks).
std::string render_snapshots(const std::vector<AggregatedTimestamp>& snapshots, const SeriesOptions& options = {},
                             Format format = Format::Text);

}  // namespace velmard::aggregator::backends::prometheus
