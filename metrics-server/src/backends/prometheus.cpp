/*
 * Runs an HTTP endpoint on one event loop and feeds it from a queue of prepared snapshot blocks.
 * init() binds the socket and spawns accept_loop(), which spawns one serve_connection() task per
 * client. send() turns a snapshot into a block and pushes it into the SnapshotStore, from which
 * serve_req() takes or peeks blocks and renders them. After writing the answer, the connection
 * task must settle a draining take with served() or give_back(), because finish() waits on
 * unserved(). The tasks share the store, the acceptor and the connection list through shared
 * pointers, so they can outlive the Prometheus instance.
 */
#include "prometheus.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <exception>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <metrics/clock.h>
#include <metrics/host_port.h>
#include <metrics/log.h>

namespace velmard::aggregator::backends::prometheus {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// Makes co_await return the error code as a value instead of throwing it, so a failed read, write
// or accept is handled where it happens.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// After an accept failure that may pass (descriptor or memory exhaustion), wait this long.
constexpr std::chrono::seconds kAcceptBackoff{1};

std::string endpoint_text(const tcp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

// System errors are rebuilt from their errno value. Other categories, such as resolver or HTTP
// parser errors, have numbers with a meaning of their own, so only their text is carried over.
metrics::Error io_error(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return metrics::system_error(ec.value());
  return metrics::Error(ec.message());
}

// ----- HTTP endpoint -----

std::string request_debug_text(const Request& request) {
  // Beast stores the version as one number, so 11 is split into 1 and 1 for "HTTP/1.1".
  std::string text = fmt::format("{{\n  method: {},\n  uri: {},\n  version: HTTP/{}.{},\n  headers: {{\n",
                                 std::string_view(request.method_string()), std::string_view(request.target()),
                                 request.version() / 10, request.version() % 10);
  for (const auto& field : request) {
    // Header values come from the client; {:?} quotes and escapes them, so control characters or
    // line breaks cannot break up the log entry.
    fmt::format_to(std::back_inserter(text), "    {}: {:?},\n", std::string_view(field.name_string()),
                   std::string_view(field.value()));
  }
  fmt::format_to(std::back_inserter(text), "  }},\n  body: {} byte(s),\n}}", request.body().size());
  return text;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(std::time_t now) {
  // Fixed tables keep the names English whatever the locale. In the example above, tm_wday 0 gives
  // "Sun", tm_mon 10 gives "Nov" and tm_year 94 gives 1994.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ----- connection limits -----

// One accepted connection: its socket and the deadline of what it waits for now. Idle (no
// byte of a request yet) or busy (reading a request or writing its answer); a connection
// whose deadline passes is closed, which ends whatever it waits for.
class Connection {
 public:
  enum class State { Idle, Busy };

  // The timer takes the socket's executor, so the deadline handler runs on the same event loop as
  // the connection's task and needs no lock.
  explicit Connection(tcp::socket socket) : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  tcp::socket& socket() noexcept { return socket_; }
  State state() const noexcept { return state_; }
  // Restarted by every enter(), so for a busy connection it counts from the start of its current
  // read or write.
  std::chrono::steady_clock::time_point since() const noexcept { return since_; }

  // Enters `state` with `limit` to leave it.
  void enter(State state, std::chrono::steady_clock::duration limit, const std::shared_ptr<Connection>& self) {
    state_ = state;
    since_ = metrics::system_clock()->monotonic_now();
    const std::uint64_t generation = ++generation_;
    timer_.expires_after(limit);
    // The handler holds a weak pointer, so a pending deadline does not keep a finished connection
    // alive. `self` must therefore be the shared pointer that owns this object.
    timer_.async_wait([weak = std::weak_ptr<Connection>(self), generation](const error_code& ec) {
      // A handler already queued when the deadline moved belongs to an older generation.
      if (auto connection = weak.lock(); connection && !ec && connection->generation_ == generation) {
        connection->close();
      }
    });
  }

  // May be called again on a closed connection: the deadline, make_room() and the end of the task
  // can each get here first. Closing the socket makes the pending operation complete with an
  // error, which is how the task learns of it.
  void close() noexcept {
    error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
  }

 private:
  tcp::socket socket_;
  asio::steady_timer timer_;
  State state_ = State::Idle;
  std::chrono::steady_clock::time_point since_{};
  std::uint64_t generation_ = 0;
};

// The open connections of one endpoint, on the event loop's thread only. Holding at most
// max_connections: a new one beyond it closes the connection idle for longest, or, when
// none is idle, the one longest at its current request.
class Connections {
 public:
  explicit Connections(const ConnectionLimits& limits) : limits_(limits) {}

  const ConnectionLimits& limits() const noexcept { return limits_; }

  // Room is made before the new connection is appended, so the newcomer is not a candidate for
  // closing. The empty() test ends the loop even with a limit of 0.
  void add(const std::shared_ptr<Connection>& connection) {
    while (!open_.empty() && open_.size() >= limits_.max_connections) make_room();
    open_.push_back(connection);
  }
  // Does nothing if make_room() or an earlier call has already taken the connection out.
  void remove(const std::shared_ptr<Connection>& connection) { std::erase(open_, connection); }

 private:
  // Needs a non-empty list. An idle connection beats a busy one, and between equals the earlier
  // since() wins: with one busy since second 1 and two idle since seconds 5 and 10, the one idle
  // since 5 is closed. On a tie the one accepted first goes.
  void make_room() {
    auto victim = open_.begin();
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      const bool idle = (*it)->state() == Connection::State::Idle;
      const bool victim_idle = (*victim)->state() == Connection::State::Idle;
      if ((idle && !victim_idle) || (idle == victim_idle && (*it)->since() < (*victim)->since())) victim = it;
    }
    SPDLOG_DEBUG("Prometheus endpoint holds {} connection(s): closing the {} one open longest", open_.size(),
                 (*victim)->state() == Connection::State::Idle ? "idle" : "busy");
    (*victim)->close();
    open_.erase(victim);
  }

  const ConnectionLimits limits_;
  std::vector<std::shared_ptr<Connection>> open_;
};

// Serves the requests of one connection until the client closes it or asks to close it, a
// deadline passes, or the connection is closed to make room for a newer one. What a scrape
// took goes back to the store unless its answer was written whole.
asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection,
                                       std::shared_ptr<Connections> connections,
                                       std::shared_ptr<SnapshotStore> aggregated, Endpoint endpoint) {
  tcp::socket& socket = connection->socket();
  const ConnectionLimits& limits = connections->limits();
  // Kept across requests, because a read may fetch bytes of the next request along with the
  // current one.
  boost::beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    // Leftover bytes mean that the next request has already begun to arrive. Waiting for the
    // socket to become readable could then stall until the idle limit, although the data is here.
    if (buffer.size() == 0) {
      // Waiting for the first byte of a request. A fresh connection gets the request time
      // limit for it, a kept-alive one the idle limit.
      connection->enter(Connection::State::Idle, first ? limits.read_timeout : limits.idle_timeout, connection);
      // Waits for readability without consuming anything, so the state changes to Busy only when
      // there is something to read. A client's close also ends this wait, and the read below then
      // reports it.
      auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
      if (wait_ec) break;
    }
    first = false;
    // Starts a new limit for the whole request; the time spent waiting for its first byte is not
    // deducted.
    connection->enter(Connection::State::Busy, limits.read_timeout, connection);
    Request request;
    auto [read_ec, read_n] = co_await http::async_read(socket, buffer, request, kTuple);
    if (read_ec) break;  // the client went away, was too slow, or sent something that is not HTTP
    Scrape scrape = serve_req(request, *aggregated, endpoint);
    Response& response = scrape.response;
    response.version(request.version());
    // Set after the version, since whether a Connection header is needed to keep or close depends
    // on the HTTP version.
    response.keep_alive(request.keep_alive());
    response.set(http::field::date, http_date(metrics::system_clock()->wall_now().time_since_epoch().count()));
    response.prepare_payload();
    // Read before the HEAD branch moves the headers out of the response. True when the connection
    // cannot carry another answer, for example because the client asked to close it.
    const bool close = response.need_eof();
    // The answer must leave within the same limit: a client that does not read it is let go.
    connection->enter(Connection::State::Busy, limits.read_timeout, connection);
    error_code write_ec;
    if (request.method() == http::verb::head) {
      // The answer to HEAD carries the full answer's headers, its length included, but no body:
      // body bytes would be read as the start of the next answer on a kept connection.
      http::response<http::empty_body> head(std::move(response.base()));
      std::tie(write_ec, std::ignore) = co_await http::async_write(socket, head, kTuple);
    } else {
      std::tie(write_ec, std::ignore) = co_await http::async_write(socket, response, kTuple);
    }
    // For a 404 or 405 the list is empty, and served() then changes nothing.
    if (!write_ec && request.method() == http::verb::get) aggregated->served(scrape.served);
    if (write_ec && !scrape.taken.empty()) {
      SPDLOG_DEBUG("A scrape's answer could not be written ({}); its {} snapshot(s) are kept for the next scrape",
                   io_error(write_ec).chain(), scrape.taken.size());
      aggregated->give_back(std::move(scrape.taken));
    }
    if (write_ec || close) break;
  }
  // Errors are ignored because the socket may already be closed by its deadline or by make_room().
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  connection->close();
  connections->remove(connection);
}

// What a task that ended by an exception reports.
std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Tells errors that concern a single incoming connection or a temporary shortage from those that
// end the accept loop. EPROTO and EPERM are included because accept() can report a protocol error
// or a firewall refusal of one connection this way.
bool accept_error_passes(const error_code& ec) {
  if (ec == asio::error::connection_aborted) return true;
  if (ec.category() != boost::system::system_category()) return false;
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EPROTO || e == EPERM;
}

// Accepts connections until the acceptor is closed. Returns the error that stopped it, if any.
asio::awaitable<std::optional<metrics::Error>> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                                           std::shared_ptr<SnapshotStore> aggregated,
                                                           ConnectionLimits limits, Endpoint endpoint) {
  const auto executor = co_await asio::this_coro::executor;
  // Shared with every connection task, so the list stays valid for those still running after this
  // loop has ended.
  auto connections = std::make_shared<Connections>(limits);
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
    // Tested before the error code: closing the acceptor ends the pending accept with an error,
    // and that is the normal stop, not a failure. It also covers a close during the backoff, since
    // the next accept then fails and arrives here.
    if (!acceptor->is_open()) co_return std::nullopt;
    if (ec && accept_error_passes(ec)) {
      SPDLOG_WARN("Prometheus endpoint cannot accept a connection: {}", io_error(ec).chain());
      // Without the pause, a shortage of descriptors would make the loop spin, as the waiting
      // connection makes each new accept fail at once.
      asio::steady_timer backoff(executor, kAcceptBackoff);
      co_await backoff.async_wait(kTuple);
      continue;
    }
    if (ec) co_return io_error(ec).context("Unable to accept a connection");
    error_code remote_ec;
    const auto remote = socket.remote_endpoint(remote_ec);
    SPDLOG_DEBUG("Received a scrape request for metrics from {}",
                 remote_ec ? std::string("an unknown address") : endpoint_text(remote));
    auto connection = std::make_shared<Connection>(std::move(socket));
    connections->add(connection);
    // The completion handler repeats the close and removal for a task that ended by an exception
    // and so skipped its own last lines. Otherwise its entry would go on counting against the
    // connection limit. After a normal end both calls have no effect.
    asio::co_spawn(executor, serve_connection(connection, connections, aggregated, endpoint),
                   [connections, connection](std::exception_ptr failure) {
                     if (failure) SPDLOG_ERROR("Prometheus connection failed: {}", failure_text(failure));
                     connection->close();
                     connections->remove(connection);
                   });
  }
}

// The exception is looked at first, because `error` carries no result when the task threw. Neither
// one means that the acceptor was closed.
void log_endpoint_end(std::exception_ptr failure, const std::optional<metrics::Error>& error) {
  if (failure) {
    SPDLOG_INFO("Prometheus endpoint exited with error: {}", failure_text(failure));
  } else if (error) {
    SPDLOG_INFO("Prometheus endpoint exited with error: {}", error->chain());
  } else {
    SPDLOG_INFO("Prometheus endpoint terminated");
  }
}

metrics::Result<std::shared_ptr<tcp::acceptor>, InitError> bind_endpoint(const asio::any_io_executor& executor,
                                                                         const tcp::endpoint& address) {
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  auto fail = [&](const error_code& ec) {
    return metrics::Err(InitError{InitError::Kind::BindListeningAddress, endpoint_text(address), io_error(ec)});
  };
  error_code ec;
  if (acceptor->open(address.protocol(), ec); ec) return fail(ec);
  // Must come before bind(). It lets a restarted process bind the port while connections of the
  // previous one still linger in TIME_WAIT.
  if (acceptor->set_option(asio::socket_base::reuse_address(true), ec); ec) return fail(ec);
  if (acceptor->bind(address, ec); ec) return fail(ec);
  if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec);
  return acceptor;
}

}  // namespace

// ----- InitError -----

std::string InitError::message() const {
  // Without a default case the compiler can warn about a new Kind that has no text. The return
  // after the switch serves only values outside the enum.
  switch (kind) {
    case Kind::LookupListeningAddress:
      return "Unable to lookup a listening address " + host;
    case Kind::NoListeningAddress:
      return "The address " + host + " doesn't contain any associated socket addresses";
    case Kind::BindListeningAddress:
      return "Unable to listen on " + host;
  }
  return "Prometheus endpoint error";
}

// ----- ConnectionLimits -----

ConnectionLimits ConnectionLimits::from(const PrometheusConfig& config) noexcept {
  // Negative times become zero, a deadline that passes at once, and a connection limit of 0
  // becomes 1.
  const auto duration = [](Nanos value) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::max(value, Nanos::zero()));
  };
  return {duration(config.read_timeout), duration(config.idle_timeout),
          static_cast<std::size_t>(std::max<std::uint64_t>(config.max_connections, 1))};
}

// ----- SnapshotStore -----

std::size_t SnapshotStore::footprint(const PreparedBlock& block) noexcept {
  // Two series, one with 3 quantiles and one with 10 bucket counts, give the block, two
  // PreparedSeries, three QuantileValues and 80 bytes. Entry stores the result, so trim()
  // subtracts exactly what was added.
  std::size_t bytes = sizeof(PreparedBlock) + block.series.size() * sizeof(PreparedSeries);
  for (const auto& series : block.series) {
    bytes += series.quantiles.size() * sizeof(QuantileValue);
    if (series.bucket_counts) bytes += series.bucket_counts->size() * sizeof(std::uint64_t);
  }
  return bytes;
}

std::deque<SnapshotStore::Entry> SnapshotStore::trim() {
  std::deque<Entry> dropped;
  // With a limit of 64 MiB and entries of 30, 30 and 10 MiB, the total of 70 drops the first and
  // stops at 40. A single entry stays even if it alone exceeds the byte limit.
  while (entries_.size() > 1 && (entries_.size() > limits_.max_snapshots || bytes_ > limits_.max_bytes)) {
    bytes_ -= entries_.front().bytes;
    dropped.push_back(std::move(entries_.front()));
    entries_.pop_front();
  }
  return dropped;
}

void SnapshotStore::push(Block block) {
  Entry entry{block, block ? footprint(*block) : 0};
  std::deque<Entry> dropped;  // destroyed outside the lock
  bool first_drop = false;
  std::size_t held = 0;
  {
    const metrics::MutexLock lock(mu_);
    // At most one entry is held in this mode, so the limits and the drop count play no part. The
    // new state has not been scraped yet, whatever happened to the old one.
    if (cumulative_) {
      dropped.swap(entries_);
      bytes_ = 0;
      latest_served_ = false;
    }
    bytes_ += entry.bytes;
    entries_.push_back(std::move(entry));
    if (cumulative_) return;
    dropped = trim();
    if (!dropped.empty()) {
      // Must be read before the count is raised: zero means that this is the first loss since
      // take_all() last reset it, which limits the warning to one per episode.
      first_drop = dropped_ == 0;
      dropped_ += dropped.size();
    }
    held = entries_.size();
  }
  if (first_drop) {
    SPDLOG_WARN("Prometheus endpoint is not scraped: keeping only the newest {} snapshot(s) (at most {} snapshots, "
                "{} bytes); older ones are dropped until the next scrape",
                held, limits_.max_snapshots, limits_.max_bytes);
  }
}

std::vector<Block> SnapshotStore::take_all() {
  // Called before the lock is taken, since peek() locks the same mutex. The mode is const and can
  // be read without it.
  if (cumulative_) return peek();
  std::deque<Entry> taken;
  std::uint64_t dropped = 0;
  {
    const metrics::MutexLock lock(mu_);
    taken.swap(entries_);
    bytes_ = 0;
    dropped = std::exchange(dropped_, 0);
    // Recorded under the same lock as the swap, so unserved() cannot see a moment in which the
    // blocks are neither held nor in flight. An empty take is not recorded, because settle()
    // recognises a flight by its first block.
    if (!taken.empty()) {
      std::vector<Block>& flight = in_flight_.emplace_back();
      flight.reserve(taken.size());
      for (const auto& entry : taken) flight.push_back(entry.block);
    }
  }
  if (dropped > 0) {
    SPDLOG_WARN("Prometheus endpoint dropped {} unscraped snapshot(s) since the previous scrape", dropped);
  }
  std::vector<Block> blocks;
  blocks.reserve(taken.size());
  for (auto& entry : taken) blocks.push_back(std::move(entry.block));
  return blocks;
}

// A flight is found by its first block alone, so callers must pass the blocks in the order
// take_all() returned them. If no flight matches, for instance after take_unserved() cleared them,
// nothing happens.
void SnapshotStore::settle(const std::vector<Block>& blocks) {
  if (blocks.empty()) return;
  const auto flight = std::find_if(in_flight_.begin(), in_flight_.end(), [&](const std::vector<Block>& taken) {
    return !taken.empty() && taken.front() == blocks.front();
  });
  if (flight != in_flight_.end()) in_flight_.erase(flight);
}

std::vector<Block> SnapshotStore::take_unserved() {
  if (cumulative_) return {};
  std::vector<Block> blocks;
  std::deque<Entry> held;
  {
    const metrics::MutexLock lock(mu_);
    // Flights come first because their blocks were taken out before the ones still held had become
    // the oldest.
    for (auto& flight : in_flight_) {
      for (auto& block : flight) blocks.push_back(std::move(block));
    }
    in_flight_.clear();
    held.swap(entries_);
    bytes_ = 0;
  }
  for (auto& entry : held) blocks.push_back(std::move(entry.block));
  return blocks;
}

std::vector<Block> SnapshotStore::peek() const {
  const metrics::MutexLock lock(mu_);
  std::vector<Block> blocks;
  blocks.reserve(entries_.size());
  for (const auto& entry : entries_) blocks.push_back(entry.block);
  return blocks;
}

void SnapshotStore::give_back(std::vector<Block> blocks) {
  if (cumulative_) return;
  // Declared before the lock, so it is destroyed after the unlock and the dropped blocks are freed
  // without holding up other callers.
  std::deque<Entry> dropped;
  const metrics::MutexLock lock(mu_);
  settle(blocks);
  // Going backwards with push_front restores the order: with A, B given back and C held, B goes in
  // first and then A, giving A, B, C. The size is computed before the block is moved away.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    const std::size_t bytes = *it ? footprint(**it) : 0;
    bytes_ += bytes;
    entries_.push_front({std::move(*it), bytes});
  }
  dropped = trim();
  // Not logged here; the next take_all() reports these with the rest of the episode.
  dropped_ += dropped.size();
}

void SnapshotStore::served(const std::vector<Block>& blocks) {
  const metrics::MutexLock lock(mu_);
  if (!cumulative_) return settle(blocks);
  // Compares with the state held now. If a push() replaced it while the answer was being written,
  // the new state stays unserved.
  if (!entries_.empty() && std::find(blocks.begin(), blocks.end(), entries_.back().block) != blocks.end()) {
    latest_served_ = true;
  }
}

bool SnapshotStore::unserved() const {
  const metrics::MutexLock lock(mu_);
  // Blocks in flight count as unserved until their answer is written, so finish() does not stop in
  // the middle of a scrape.
  return cumulative_ ? !latest_served_ : !entries_.empty() || !in_flight_.empty();
}

std::size_t SnapshotStore::size() const {
  const metrics::MutexLock lock(mu_);
  return entries_.size();
}

// ----- Prometheus -----

asio::awaitable<metrics::Result<Prometheus, InitError>> Prometheus::init(Config config) {
  return init(std::move(config), StoreLimits{});
}

asio::awaitable<metrics::Result<Prometheus, InitError>> Prometheus::init(Config config, StoreLimits limits) {
  auto aggregated = std::make_shared<SnapshotStore>(limits, config.cumulative);
  const auto executor = co_await asio::this_coro::executor;
  const std::string& host = config.listening_address;

  const auto parts = metrics::split_host_port(host);
  if (!parts) {
    // Only chooses the wording of the error; an address without any colon cannot contain a port.
    const bool has_port = host.find(':') != std::string::npos;
    co_return metrics::Err(InitError{InitError::Kind::LookupListeningAddress, host,
                                     metrics::Error(has_port ? "invalid socket address"
                                                             : "invalid socket address: the port is missing")});
  }
  tcp::resolver resolver(executor);
  // The port is passed as a number, so no service name is looked up, and passive asks for an
  // address suitable for binding.
  auto [ec, results] = co_await resolver.async_resolve(parts->host, std::to_string(*parts->port),
                                                       tcp::resolver::numeric_service | tcp::resolver::passive,
                                                       kTuple);
  if (ec) co_return metrics::Err(InitError{InitError::Kind::LookupListeningAddress, host, io_error(ec)});
  if (results.empty()) co_return metrics::Err(InitError{InitError::Kind::NoListeningAddress, host, std::nullopt});

  const tcp::endpoint address = results.begin()->endpoint();
  SPDLOG_DEBUG("Going to bind to {}", endpoint_text(address));
  auto acceptor = bind_endpoint(executor, address);
  if (!acceptor) co_return metrics::Err(std::move(acceptor).error());
  error_code local_ec;
  // Asks the socket for its real address, which matters with port 0, where the system picks a free
  // port at bind().
  tcp::endpoint local = (*acceptor)->local_endpoint(local_ec);
  if (local_ec) local = address;

  auto book = std::make_unique<SeriesBook>(SeriesOptions::from(config));
  auto keep = KeepPlace::from(config);
  // Runs after the bind has succeeded and before the accept task starts, so no scrape is answered
  // before it returns. Clients connecting meanwhile wait in the listen backlog.
  if (keep) revive(*keep, *book, *aggregated, *metrics::system_clock());
  asio::co_spawn(executor,
                 accept_loop(*acceptor, aggregated, ConnectionLimits::from(config), Endpoint{config.metrics_path}),
                 [](std::exception_ptr failure, std::optional<metrics::Error> error) {
                   log_endpoint_end(failure, error);
                 });
  co_return Prometheus(std::move(aggregated), std::move(*acceptor), local, std::move(book), config.stop_linger,
                       std::move(keep));
}

asio::awaitable<void> Prometheus::finish() {
  const metrics::ClockPtr& clock = metrics::system_clock();  // the real wait below runs on it
  const bool lingered = aggregated_->unserved();
  if (lingered) {
    const auto deadline = clock->monotonic_now() + stop_linger_;
    SPDLOG_INFO("Prometheus endpoint stays open for at most {} until its last snapshots are scraped",
                format_duration(stop_linger_));
    asio::steady_timer poll(co_await asio::this_coro::executor);
    // The store has no notification, so it is polled every 20 ms. Each wait hands the event loop
    // back to the accept and connection tasks, without which no scrape could be served here.
    while (aggregated_->unserved() && clock->monotonic_now() < deadline) {
      poll.expires_after(std::chrono::milliseconds(20));
      co_await poll.async_wait(kTuple);
    }
  }
  const bool unserved = aggregated_->unserved();
  if (lingered && !unserved) SPDLOG_INFO("Prometheus endpoint served its last snapshots");
  // Done even when everything was scraped, since the book's running totals are to be carried over
  // as well.
  if (keep_) {
    close();  // no scrape may take what goes into the file
    keep(*keep_, *book_, *aggregated_, *clock, stop_linger_);
  } else if (unserved) {
    SPDLOG_WARN("Prometheus endpoint closes with what its last {} held unscraped ({} snapshot(s))",
                format_duration(stop_linger_), aggregated_->cumulative() ? 1 : aggregated_->size());
  }
}

asio::awaitable<metrics::Result<void, InitError>> Prometheus::send(const AggregatedTimestamp& snapshot) {
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  const auto now_s = static_cast<std::uint64_t>(
      std::max<std::int64_t>(metrics::system_clock()->wall_now().time_since_epoch().count(), 0));
  // The block is prepared before push() takes the lock, so scrapes are not held up by it.
  aggregated_->push(book_->prepare(snapshot, now_s));
  co_return metrics::Result<void, InitError>{};
}

Prometheus& Prometheus::operator=(Prometheus&& other) noexcept {
  if (this != &other) {
    // The accept task shares the old acceptor, so merely replacing the pointer would leave that
    // socket listening and its task running.
    close();
    aggregated_ = std::move(other.aggregated_);
    acceptor_ = std::move(other.acceptor_);
    local_ = other.local_;
    book_ = std::move(other.book_);
    stop_linger_ = other.stop_linger_;
    keep_ = std::move(other.keep_);
  }
  return *this;
}

Prometheus::~Prometheus() { close(); }

// Ends the accept task but leaves open connections to finish on their own. The pointer is null
// after a close or a move, so a second call and the destructor of a moved-from instance do
// nothing.
void Prometheus::close() noexcept {
  if (!acceptor_) return;
  error_code ignored;
  acceptor_->close(ignored);
  acceptor_.reset();
}

// ----- request handling and rendering -----

Scrape serve_req(const Request& request, SnapshotStore& aggregated, const Endpoint& endpoint) {
  Scrape scrape{Response(http::status::ok, request.version()), {}, {}};
  Response& response = scrape.response;
  std::string_view target = request.target();
  // "/metrics?x=1" is compared as "/metrics"; without a '?' find() returns npos and the whole
  // target stays.
  target = target.substr(0, target.find('?'));
  const bool get = request.method() == http::verb::get, head = request.method() == http::verb::head;
  if (target != endpoint.metrics_path || (!get && !head)) {
    // The path decides first: POST to the metrics path gets 405, while POST to another path gets
    // 404.
    const bool found = target == endpoint.metrics_path;
    SPDLOG_DEBUG("Received a request {}; answered {}", request_debug_text(request), found ? 405 : 404);
    response.result(found ? http::status::method_not_allowed : http::status::not_found);
    if (found) response.set(http::field::allow, "GET, HEAD");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = found ? "Only GET and HEAD are served here\n" : "Metrics are served at " + endpoint.metrics_path + "\n";
    return scrape;
  }
  // A request without an Accept header passes an empty value.
  const Format format = negotiate(request[http::field::accept]);
  std::vector<Block> blocks = head ? aggregated.peek() : aggregated.take_all();
  // Skips the walk over all blocks when the count would not be logged.
  if (spdlog::should_log(spdlog::level::debug)) {
    std::size_t count = 0;
    for (const auto& block : blocks) count += block ? block->series.size() : 0;
    SPDLOG_DEBUG("Received a request {}; going to send {} metric(s)", request_debug_text(request), count);
  }
  response.set(http::field::content_type, content_type(format));
  response.body() = render(blocks, format);
  // Copied before the next line moves the list away. Cumulative blocks were not removed from the
  // store, so there is nothing to give back.
  if (!head && !aggregated.cumulative()) scrape.taken = blocks;
  if (!head) scrape.served = std::move(blocks);
  return scrape;
}

std::string render_snapshots(const std::vector<AggregatedTimestamp>& snapshots, const SeriesOptions& options,
                             Format format) {
  SeriesBook book(options);
  std::vector<Block> blocks;
  // Counts 1, 2, 3 instead of reading the clock, so the same snapshots are prepared with the same
  // times on every run.
  std::uint64_t now_s = 1;
  for (const auto& snapshot : snapshots) blocks.push_back(book.prepare(snapshot, now_s++));
  // In cumulative mode each block is the whole running state, so only the last one is rendered, as
  // a scrape would see it.
  if (options.cumulative && !blocks.empty()) blocks.erase(blocks.begin(), blocks.end() - 1);
  return render(blocks, format);
}

}  // namespace velmard::aggregator::backends::prometheus
