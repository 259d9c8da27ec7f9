/*
 * Holds snapshots until a scrape fetches them and serves them over HTTP in the Prometheus text
 * format. send puts a snapshot, its counters optionally turned into running totals, into a bounded
 * SnapshotStore; a request empties that store and renders what it held. init binds the address and
 * starts accept_loop, which starts one serve_connection coroutine per client on the same executor.
 * The store is shared by the backend object and these coroutines, while Connections bounds how
 * many clients stay open. Closing the acceptor ends the accept loop; connections already open run
 * on by themselves.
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
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <metrics/host_port.h>
#include <metrics/log.h>

namespace velmard::aggregator::backends::prometheus {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// After an accept failure that may pass (descriptor or memory exhaustion), wait this long.
constexpr std::chrono::seconds kAcceptBackoff{1};

std::string endpoint_text(const tcp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

// Operating system codes are passed on by number; codes of other categories, such as the
// resolver's, keep just their message text.
metrics::Error io_error(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return metrics::system_error(ec.value());
  return metrics::Error(ec.message());
}

// ----- exposition text -----

bool is_numeric(UChar32 c) {
  if (c >= '0' && c <= '9') return true;
  // Below 0x80 the ten digits are the only numeric characters, so the Unicode lookup is needed for
  // the rest alone.
  if (c < 0x80) return false;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_name_char(UChar32 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

// Appends the exposition form of `name`. One "_" per character (scalar value) that does not
// match [a-zA-Z0-9_:]; a malformed UTF-8 sequence counts as one character.
void append_metric_name(std::string& out, std::string_view name) {
  // A sample line needs a name, so an unnamed metric is shown as "_".
  if (name.empty()) {
    out += '_';
    return;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  bool first = true;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves i past the whole character and makes c negative for malformed input, so i - start is
    // the byte length of what was read.
    U8_NEXT(bytes, i, length, c);
    // A leading digit is replaced, not prefixed: "9a.b" becomes "_a_b", while the digit in "a9"
    // stays.
    const bool keep = c >= 0 && is_name_char(c) && !(first && is_numeric(c));
    if (keep) {
      out.append(name.data() + start, static_cast<std::size_t>(i - start));
    } else {
      out += '_';
    }
    first = false;
  }
}

using Out = std::back_insert_iterator<std::string>;

// Out is passed by value, yet copies of a back_insert_iterator append to the same string.
void append_sample(Out out, std::string_view name, std::string_view suffix, std::uint64_t value, std::uint64_t ts) {
  fmt::format_to(out, "{}{} {} {}\n", name, suffix, value, ts);
}

void append_quantile(Out out, std::string_view name, std::string_view q, std::uint64_t value, std::uint64_t ts) {
  // Doubled braces are fmt's escape for literal ones; the line reads name{quantile="0.5"} 12
  // 1700000000000.
  fmt::format_to(out, "{}{{quantile=\"{}\"}} {} {}\n", name, q, value, ts);
}

void append_metric(std::string& body, std::string_view name, const AggregatedMetricKind& kind, std::uint64_t ts,
                   Exposition exposition) {
  Out out(body);
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, CounterValue>) {
          // The suffix goes into both the TYPE line and the sample, because the two names must
          // agree. With counter_totals, "hits" is shown as "hits_total" in both.
          const std::string_view suffix = exposition.counter_totals ? "_total" : "";
          fmt::format_to(out, "# TYPE {}{} counter\n", name, suffix);
          append_sample(out, name, suffix, value.value, ts);
        } else if constexpr (std::is_same_v<T, GaugeValue>) {
          fmt::format_to(out, "# TYPE {} gauge\n", name);
          append_sample(out, name, "", value.value, ts);
        } else {
          // Takes whatever is neither counter nor gauge. A new alternative in the variant lands
          // here and fails to compile unless it has the same fields as a timing.
          fmt::format_to(out, "# TYPE {} summary\n", name);
          append_sample(out, name, "_sum", value.sum, ts);
          append_sample(out, name, "_count", value.count, ts);
          // The maximum is shown as quantile 1 and the median as 0.5, ahead of the configured
          // quantiles.
          append_quantile(out, name, "1", value.max, ts);
          append_quantile(out, name, "0.5", value.median, ts);
          for (const auto& q : value.quantiles) append_quantile(out, name, format_quantile(q.quantile), q.value, ts);
        }
      },
      kind);
}

std::size_t metric_count(const std::vector<AggregatedTimestamp>& snapshots) {
  std::size_t count = 0;
  for (const auto& snapshot : snapshots) count += snapshot.data.size();
  return count;
}

// ----- HTTP endpoint -----

std::string request_debug_text(const Request& request) {
  // Beast holds the version as one number, so 11 prints as 1.1. Header values are printed with
  // {:?}, which quotes and escapes them, so control characters cannot break up the log entry; of
  // the body just the size is shown.
  std::string text = fmt::format("{{\n  method: {},\n  uri: {},\n  version: HTTP/{}.{},\n  headers: {{\n",
                                 std::string_view(request.method_string()), std::string_view(request.target()),
                                 request.version() / 10, request.version() % 10);
  for (const auto& field : request) {
    fmt::format_to(std::back_inserter(text), "    {}: {:?},\n", std::string_view(field.name_string()),
                   std::string_view(field.value()));
  }
  fmt::format_to(std::back_inserter(text), "  }},\n  body: {} byte(s),\n}}", request.body().size());
  return text;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(std::time_t now) {
  // HTTP dates need English names, and fixed tables keep them independent of the process locale.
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

  // The timer takes its executor from socket_, not from the moved-from parameter. This relies on
  // socket_ being declared before timer_.
  explicit Connection(tcp::socket socket) : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  tcp::socket& socket() noexcept { return socket_; }
  State state() const noexcept { return state_; }
  std::chrono::steady_clock::time_point since() const noexcept { return since_; }

  // Enters `state` with `limit` to leave it.
  void enter(State state, std::chrono::steady_clock::duration limit, const std::shared_ptr<Connection>& self) {
    state_ = state;
    since_ = std::chrono::steady_clock::now();
    // Moving the deadline cancels the earlier wait, whose handler then sees an error and does
    // nothing. The handler holds a weak pointer, so a pending timer does not keep a finished
    // connection alive.
    const std::uint64_t generation = ++generation_;
    timer_.expires_after(limit);
    timer_.async_wait([weak = std::weak_ptr<Connection>(self), generation](const error_code& ec) {
      // A handler already queued when the deadline moved belongs to an older generation.
      if (auto connection = weak.lock(); connection && !ec && connection->generation_ == generation) {
        connection->close();
      }
    });
  }

  // May be called more than once. Pending reads, writes and waits on the socket end with an error,
  // which takes serve_connection out of its loop.
  void close() noexcept {
    error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
  }

 private:
  tcp::socket socket_;
  asio::steady_timer timer_;
  State state_ = State::Idle;
  // When the current state was entered, not when the connection was accepted; make_room compares
  // these times.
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

  void add(const std::shared_ptr<Connection>& connection) {
    while (!open_.empty() && open_.size() >= limits_.max_connections) make_room();
    open_.push_back(connection);
  }
  // Does nothing when the connection is already gone from the list, as after make_room or a second
  // call from the completion handler.
  void remove(const std::shared_ptr<Connection>& connection) { std::erase(open_, connection); }

 private:
  void make_room() {
    auto victim = open_.begin();
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      const bool idle = (*it)->state() == Connection::State::Idle;
      const bool victim_idle = (*victim)->state() == Connection::State::Idle;
      // Idle beats busy, and within the same state the earlier time wins. With idle since 10, busy
      // since 2 and idle since 5, the victim moves from the first to the third; the busy one is
      // passed over although it is oldest.
      if ((idle && !victim_idle) || (idle == victim_idle && (*it)->since() < (*victim)->since())) victim = it;
    }
    SPDLOG_DEBUG("Prometheus endpoint holds {} connection(s): closing the {} one open longest", open_.size(),
                 (*victim)->state() == Connection::State::Idle ? "idle" : "busy");
    (*victim)->close();
    // This drops the list's reference alone; the coroutine serving the connection holds its own
    // and can still finish its clean-up.
    open_.erase(victim);
  }

  const ConnectionLimits limits_;
  std::vector<std::shared_ptr<Connection>> open_;
};

// Serves the requests of one connection until the client closes it or asks to close it, a
// deadline passes, or the connection is closed to make room for a newer one.
asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection,
                                       std::shared_ptr<Connections> connections,
                                       std::shared_ptr<SnapshotStore> aggregated, Exposition exposition) {
  // This reference and the next stay valid because the coroutine's own shared_ptr parameters keep
  // both objects alive.
  tcp::socket& socket = connection->socket();
  const ConnectionLimits& limits = connections->limits();
  boost::beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    // A client may send the next request before the current answer, and its bytes are then already
    // in the buffer. Waiting for the socket to become readable could then stall until the
    // deadline, so the wait is skipped.
    if (buffer.size() == 0) {
      // Waiting for the first byte of a request. A fresh connection gets the request time
      // limit for it, a kept-alive one the idle limit.
      connection->enter(Connection::State::Idle, first ? limits.read_timeout : limits.idle_timeout, connection);
      auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
      if (wait_ec) break;
    }
    first = false;
    connection->enter(Connection::State::Busy, limits.read_timeout, connection);
    Request request;
    auto [read_ec, read_n] = co_await http::async_read(socket, buffer, request, kTuple);
    if (read_ec) break;  // the client went away, was too slow, or sent something that is not HTTP
    Response response = serve_req(request, *aggregated, exposition);
    // The version goes first, since keep_alive picks its Connection header by version: staying
    // open is the default in HTTP/1.1 but must be stated in HTTP/1.0.
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    response.set(http::field::date, http_date(std::time(nullptr)));
    // Derives Content-Length from the body, so it has to come after the body is rendered and
    // before the HEAD branch takes the headers.
    response.prepare_payload();
    // Read now because the HEAD branch moves the headers out of response.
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
    if (write_ec || close) break;
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  connection->close();
  connections->remove(connection);
}

// What a task that ended by an exception reports.
std::string failure_text(std::exception_ptr failure) {
  // Needs a non-null failure, as rethrowing a null exception_ptr is undefined; the callers test it
  // first.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

bool accept_error_passes(const error_code& ec) {
  // The client gave up before its connection was accepted, which says nothing about the listening
  // socket.
  if (ec == asio::error::connection_aborted) return true;
  if (ec.category() != boost::system::system_category()) return false;
  const int e = ec.value();
  // Descriptor, buffer and memory shortages can clear up, and EPROTO and EPERM concern a single
  // connection. Other codes end the accept loop.
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EPROTO || e == EPERM;
}

// Accepts connections until the acceptor is closed. Returns the error that stopped it, if any.
asio::awaitable<std::optional<metrics::Error>> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                                           std::shared_ptr<SnapshotStore> aggregated,
                                                           ConnectionLimits limits, Exposition exposition) {
  const auto executor = co_await asio::this_coro::executor;
  // Shared with the connection coroutines, so the list outlives this loop for as long as one of
  // them runs.
  auto connections = std::make_shared<Connections>(limits);
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
    // Tested before ec: closing the acceptor makes the pending accept fail, and that counts as an
    // orderly end rather than an error.
    if (!acceptor->is_open()) co_return std::nullopt;
    if (ec && accept_error_passes(ec)) {
      SPDLOG_WARN("Prometheus endpoint cannot accept a connection: {}", io_error(ec).chain());
      // With descriptors exhausted, a new accept would fail at once, and without this pause the
      // loop would spin.
      asio::steady_timer backoff(executor, kAcceptBackoff);
      co_await backoff.async_wait(kTuple);
      continue;
    }
    if (ec) co_return io_error(ec).context("Unable to accept a connection");
    error_code remote_ec;
    // The client may be gone already, so the lookup can fail; the address is used for the log
    // alone.
    const auto remote = socket.remote_endpoint(remote_ec);
    SPDLOG_DEBUG("Received a scrape request for metrics from {}",
                 remote_ec ? std::string("an unknown address") : endpoint_text(remote));
    auto connection = std::make_shared<Connection>(std::move(socket));
    connections->add(connection);
    // The connection runs on its own, so the loop returns to accepting at once. The completion
    // handler repeats the close and removal because an exception skips the end of
    // serve_connection, and a connection left in the list would keep taking up a place.
    asio::co_spawn(executor, serve_connection(connection, connections, aggregated, exposition),
                   [connections, connection](std::exception_ptr failure) {
                     if (failure) SPDLOG_ERROR("Prometheus connection failed: {}", failure_text(failure));
                     connection->close();
                     connections->remove(connection);
                   });
  }
}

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
  // Has to be set before bind. It lets a restarted server take the address while old connections
  // to it linger in TIME_WAIT.
  if (acceptor->set_option(asio::socket_base::reuse_address(true), ec); ec) return fail(ec);
  if (acceptor->bind(address, ec); ec) return fail(ec);
  if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec);
  return acceptor;
}

}  // namespace

// ----- InitError -----

std::string InitError::message() const {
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
  // Negative limits become zero, which makes the deadline pass at once. A max_connections of 0 is
  // raised to 1 below, so there is room for the newest connection.
  const auto duration = [](Nanos value) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::max(value, Nanos::zero()));
  };
  return {duration(config.read_timeout), duration(config.idle_timeout),
          static_cast<std::size_t>(std::max<std::uint64_t>(config.max_connections, 1))};
}

// ----- SnapshotStore -----

std::size_t SnapshotStore::footprint(const AggregatedTimestamp& snapshot) noexcept {
  // An estimate: it counts the lengths of names and quantile lists, not the capacity their
  // containers may have reserved.
  std::size_t bytes = sizeof(AggregatedTimestamp) + snapshot.data.size() * sizeof(AggregatedMetric);
  for (const auto& metric : snapshot.data) {
    if (metric.metric_name) bytes += metric.metric_name->size();
    if (const auto* timing = std::get_if<TimingValue>(&metric.kind)) {
      bytes += timing->quantiles.size() * sizeof(QuantileValue);
    }
  }
  return bytes;
}

void SnapshotStore::push(const AggregatedTimestamp& snapshot) {
  // The copy and its size are made before the lock is taken. Storing the size with the entry
  // ensures that the amount later subtracted from bytes_ equals the amount added.
  Entry entry{snapshot, footprint(snapshot)};
  std::deque<Entry> dropped;  // destroyed outside the lock
  bool first_drop = false;
  std::size_t held = 0;
  {
    std::lock_guard lock(mu_);
    bytes_ += entry.bytes;
    entries_.push_back(std::move(entry));
    // The newest entry stays even if it alone exceeds max_bytes. With max_snapshots 3, a fourth
    // push drops the one at the front, which is the oldest.
    while (entries_.size() > 1 && (entries_.size() > limits_.max_snapshots || bytes_ > limits_.max_bytes)) {
      bytes_ -= entries_.front().bytes;
      dropped.push_back(std::move(entries_.front()));
      entries_.pop_front();
    }
    if (!dropped.empty()) {
      // True for the first loss since the last take_all, which resets dropped_. A long time
      // without scrapes thus gives one warning, not one per push.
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

std::vector<AggregatedTimestamp> SnapshotStore::take_all() {
  std::deque<Entry> taken;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    // A swap keeps the lock short; the snapshots are moved out afterwards. Entries, bytes_ and
    // dropped_ change under the same lock, so bytes_ stays the sum of what is held. A snapshot
    // goes to a single caller.
    taken.swap(entries_);
    bytes_ = 0;
    dropped = std::exchange(dropped_, 0);
  }
  if (dropped > 0) {
    SPDLOG_WARN("Prometheus endpoint dropped {} unscraped snapshot(s) since the previous scrape", dropped);
  }
  std::vector<AggregatedTimestamp> snapshots;
  snapshots.reserve(taken.size());
  for (auto& entry : taken) snapshots.push_back(std::move(entry.snapshot));
  return snapshots;
}

std::size_t SnapshotStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// ----- Prometheus -----

asio::awaitable<metrics::Result<Prometheus, InitError>> Prometheus::init(Config config) {
  return init(std::move(config), StoreLimits{});
}

asio::awaitable<metrics::Result<Prometheus, InitError>> Prometheus::init(Config config, StoreLimits limits) {
  auto aggregated = std::make_shared<SnapshotStore>(limits);
  const auto executor = co_await asio::this_coro::executor;
  const std::string& host = config.listening_address;

  const auto parts = metrics::split_host_port(host);
  if (!parts) {
    // Chooses the message by whether the text holds a colon at all, so "localhost" is told that
    // its port is missing.
    const bool has_port = host.find(':') != std::string::npos;
    co_return metrics::Err(InitError{InitError::Kind::LookupListeningAddress, host,
                                     metrics::Error(has_port ? "invalid socket address"
                                                             : "invalid socket address: the port is missing")});
  }
  tcp::resolver resolver(executor);
  auto [ec, results] = co_await resolver.async_resolve(parts->host, std::to_string(*parts->port),
                                                       tcp::resolver::numeric_service | tcp::resolver::passive,
                                                       kTuple);
  if (ec) co_return metrics::Err(InitError{InitError::Kind::LookupListeningAddress, host, io_error(ec)});
  if (results.empty()) co_return metrics::Err(InitError{InitError::Kind::NoListeningAddress, host, std::nullopt});

  // Listens on the first resolved address alone, even if the name has several.
  const tcp::endpoint address = results.begin()->endpoint();
  SPDLOG_DEBUG("Going to bind to {}", endpoint_text(address));
  auto acceptor = bind_endpoint(executor, address);
  if (!acceptor) co_return metrics::Err(std::move(acceptor).error());
  error_code local_ec;
  // Asks the socket itself, because a configured port of 0 lets the system choose one. If that
  // fails, the requested address is kept.
  tcp::endpoint local = (*acceptor)->local_endpoint(local_ec);
  if (local_ec) local = address;

  // The loop shares the acceptor and the store with the object returned below. The "_total" suffix
  // and the running totals both follow config.counter_totals, so they are switched on together.
  asio::co_spawn(executor, accept_loop(*acceptor, aggregated, ConnectionLimits::from(config), Exposition{config.counter_totals}),
                 [](std::exception_ptr failure, std::optional<metrics::Error> error) {
                   log_endpoint_end(failure, error);
                 });
  std::optional<CounterTotals> totals;
  if (config.counter_totals) totals.emplace();
  co_return Prometheus(std::move(aggregated), std::move(*acceptor), local, std::move(totals));
}

asio::awaitable<metrics::Result<void, InitError>> Prometheus::send(const AggregatedTimestamp& snapshot) {
  if (totals_) {
    // The caller's snapshot is const, and accumulate overwrites counter values, so it works on a
    // copy.
    AggregatedTimestamp with_totals = snapshot;
    totals_->accumulate(with_totals);
    aggregated_->push(with_totals);
  } else {
    aggregated_->push(snapshot);
  }
  co_return metrics::Result<void, InitError>{};
}

// Replaces the count of one interval by the sum so far: intervals of 5 and 3 are stored as 5 and
// 8. Gauges and timings pass unchanged, and metrics without a name share one total.
void CounterTotals::accumulate(AggregatedTimestamp& snapshot) {
  for (auto& metric : snapshot.data) {
    auto* counter = std::get_if<CounterValue>(&metric.kind);
    if (counter == nullptr) continue;
    const std::string_view name = metric.metric_name ? std::string_view(*metric.metric_name) : std::string_view();
    auto it = totals_.find(name);
    if (it == totals_.end()) it = totals_.emplace(std::string(name), 0).first;
    // What can still be added before overflow. A total that reaches the maximum stays there
    // instead of wrapping round to a small number.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - it->second;
    it->second += std::min(counter->value, room);
    counter->value = it->second;
  }
}

Prometheus& Prometheus::operator=(Prometheus&& other) noexcept {
  if (this != &other) {
    // Closes the acceptor held so far, or its accept loop would go on serving the old store. The
    // move leaves other without an acceptor, so its destructor closes nothing.
    close();
    aggregated_ = std::move(other.aggregated_);
    acceptor_ = std::move(other.acceptor_);
    local_ = other.local_;
    totals_ = std::move(other.totals_);
  }
  return *this;
}

Prometheus::~Prometheus() { close(); }

void Prometheus::close() noexcept {
  if (!acceptor_) return;
  error_code ignored;
  // The accept loop holds a reference too, so letting go of the pointer would not stop it; the
  // explicit close does. A second call finds no acceptor and returns.
  acceptor_->close(ignored);
  acceptor_.reset();
}

// ----- request handling and rendering -----

Response serve_req(const Request& request, SnapshotStore& aggregated, Exposition exposition) {
  std::vector<AggregatedTimestamp> taken = aggregated.take_all();
  // Checked first so that the request text is not built when debug logging is off.
  if (spdlog::should_log(spdlog::level::debug)) {
    SPDLOG_DEBUG("Received a request {}; going to send {} metric(s)", request_debug_text(request),
                 metric_count(taken));
  }
  Response response(http::status::ok, request.version());
  response.set(http::field::content_type, kContentType);
  response.body() = render_snapshots(taken, exposition);
  return response;
}

std::string render_snapshots(const std::vector<AggregatedTimestamp>& snapshots, Exposition exposition) {
  std::string body;
  body.reserve(metric_count(snapshots) * 96);
  std::string name;
  for (const auto& snapshot : snapshots) {
    // The text format wants milliseconds: 1700000000 becomes 1700000000000.
    const std::uint64_t ts = snapshot.timestamp * 1000;
    for (const auto& metric : snapshot.data) {
      name.clear();
      append_metric_name(name, metric.metric_name ? std::string_view(*metric.metric_name) : std::string_view());
      append_metric(body, name, metric.kind, ts, exposition);
    }
  }
  return body;
}

std::string refactor_metric_name(std::string_view name) {
  std::string out;
  // Output is at most one character per input byte, since kept characters are ASCII and a replaced
  // sequence shrinks to "_". The extra one covers the empty name.
  out.reserve(name.size() + 1);
  append_metric_name(out, name);
  return out;
}

std::string format_quantile(double quantile) {
  // Very small doubles need more than 300 characters in fixed notation, so the buffer is far
  // larger than the usual "0.99" requires.
  char buffer[512];
  auto [end, ec] = std::to_chars(std::begin(buffer), std::end(buffer), quantile, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", quantile);
  return std::string(buffer, end);
}

}  // namespace velmard::aggregator::backends::prometheus
