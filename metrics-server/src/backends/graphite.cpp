/*
 * Sends aggregated snapshots to Graphite over one TCP connection, as text lines of path, value and
 * timestamp. GraphiteBackend::init resolves the address, connects under a timeout and keeps the
 * socket; send then has SnapshotLines format the metrics piece by piece and writes each piece
 * before asking for the next, because they share one buffer. LineWriter turns a metric into its
 * lines, and append_path builds the series path. Network failures come back as Error values that
 * carry the address and, for timeouts, the limit that ran out.
 */
#include "graphite.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <system_error>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <metrics/host_port.h>
#include <metrics/log.h>

namespace velmard::aggregator::backends::graphite {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Completions hand back the error code in a tuple instead of throwing. In the races against a
// timer below, a failed operation therefore finishes the race at once with its own error, rather
// than leaving the timer to report a timeout.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// System errors read "ECONNREFUSED: Connection refused"; resolver errors keep their own text.
metrics::Error io_cause(const boost::system::error_code& ec) {
  // Only these two categories hold errno values. Resolver categories number their errors
  // differently, so passing their value to system_error would name an unrelated error.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return metrics::system_error(ec.value());
  }
  return metrics::Error(ec.message());
}

metrics::Error elapsed() { return metrics::Error("deadline has elapsed"); }

// Carbon never writes to us, so a connection that reads as readable has been closed (or reset)
// by carbon. Written to anyway, the first snapshot would vanish into a socket that only answers
// with a reset; noticed here, it stays with the runner for the next connection.
std::optional<metrics::Error> closed_by_peer(tcp::socket& stream) {
  char byte = 0;
  // MSG_PEEK leaves a received byte in the stream and MSG_DONTWAIT keeps the call from blocking
  // the thread. A healthy idle connection gives -1 with EAGAIN; 0 means an orderly close.
  const ssize_t n = ::recv(stream.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return metrics::Error("the connection was closed by the server");
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return metrics::system_error(errno);
  return std::nullopt;
}

asio::awaitable<metrics::Result<tcp::endpoint, Error>> resolve_first(const std::string& address) {
  const auto parts = metrics::split_host_port(address);
  if (!parts) {
    co_return metrics::Err(Error{Error::Kind::AddressResolution, address, {}, metrics::Error("invalid socket address")});
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // The port is already a number, so numeric_service spares a lookup of service names.
  auto [ec, results] = co_await resolver.async_resolve(parts->host, std::to_string(*parts->port),
                                                       tcp::resolver::numeric_service, kTuple);
  if (ec) co_return metrics::Err(Error{Error::Kind::AddressResolution, address, {}, io_cause(ec)});
  if (results.empty()) co_return metrics::Err(Error{Error::Kind::NoAddress, address, {}, std::nullopt});
  // Only the first address is used; if connecting to it fails, the host's other addresses are not
  // tried.
  co_return results.begin()->endpoint();
}

asio::awaitable<metrics::Result<tcp::socket, Error>> connect(const tcp::endpoint& endpoint, Nanos timeout) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer timer(executor, timeout);
  // Whichever finishes first cancels the other: index 0 is the connect, index 1 the timer. The
  // index has to be checked before std::get<0>, which throws when the timer won.
  auto outcome = co_await (socket.async_connect(endpoint, kTuple) || timer.async_wait(kTuple));
  const std::string where = socket_address_text(endpoint);
  if (outcome.index() == 1) co_return metrics::Err(Error{Error::Kind::ConnectionTimeout, where, timeout, elapsed()});
  if (auto [ec] = std::get<0>(outcome); ec) co_return metrics::Err(Error{Error::Kind::Connection, where, {}, io_cause(ec)});
  co_return std::move(socket);
}

// prefix + name + suffix, then the tags in Graphite's tagged-series syntax (";k=v", keys in
// order): a statistic's suffix belongs to the series name, before the tags.
void append_path(std::string& out, std::string_view prefix, const metrics::TaggedName& name, std::string_view suffix,
                 std::span<const metrics::OwnedTag> constant_tags) {
  // `out` may already hold finished lines, so the whitespace clean-up must begin at this path;
  // from 0 it would turn their separators and line ends into underscores. Prefix "app.", name "db
  // time", suffix ".max" and tag env=prod give "app.db_time.max;env=prod".
  const auto start = out.size();
  out += prefix;
  out += name.name();
  out += suffix;
  metrics::for_each_tag(name, constant_tags, [&out](const metrics::Tag& tag) {
    out += ';';
    out += tag.key;
    out += '=';
    out += tag.value;
  });
  for (auto i = start; i < out.size(); ++i) {
    const char c = out[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') out[i] = '_';
  }
}

// Visitor for a metric's value: std::visit picks the overload by kind, and a kind without a
// matching overload does not compile. Text is appended to `out`, which the caller owns.
struct LineWriter {
  std::string& out;
  std::string_view prefix;
  metrics::TaggedName name;
  std::span<const metrics::OwnedTag> constant_tags;
  std::uint64_t ts;

  // Writes one complete line: with prefix "app.", name "hits", value 3 and timestamp 1700000000 it
  // appends "app.hits 3 1700000000" and a line feed. Floating-point values take format_float,
  // because "{}" would switch to an exponent for large ones such as 1e+20.
  template <class V>
  void line(std::string_view suffix, const V& value) const {
    append_path(out, prefix, name, suffix, constant_tags);
    out += ' ';
    if constexpr (std::is_floating_point_v<V>) {
      out += format_float(value);
    } else {
      fmt::format_to(std::back_inserter(out), "{}", value);
    }
    fmt::format_to(std::back_inserter(out), " {}\n", ts);
  }

  void operator()(const CounterValue& c) const { line("", c.value); }
  void operator()(const GaugeValue& g) const { line("", g.value); }
  // One timer becomes seven lines plus one per quantile, so two quantiles make nine. A quantile
  // whose percent() is 99.9 gets the suffix ".percentile_99.9".
  void operator()(const TimingValue& t) const {
    line(".mean", t.mean);
    line(".std", t.std);
    line(".max", t.max);
    line(".min", t.min);
    line(".sum", t.sum);
    line(".count", t.count);
    line(".median", t.median);
    for (const auto& q : t.quantiles) line(".percentile_" + format_float(q.percent()), q.value);
  }
};

}  // namespace

// Only the two timeout kinds read `timeout`; the other errors built here leave it empty. The
// underlying cause is not part of this text.
std::string Error::message() const {
  switch (kind) {
    case Kind::AddressResolution: return "Failed to resolve " + address;
    case Kind::NoAddress: return "No IP address resolved for " + address;
    case Kind::Connection: return "Can't connect to graphite at " + address;
    case Kind::ConnectionTimeout: return "Can't connect to graphite at " + address + " in " + timeout_text(timeout);
    case Kind::Write: return "Unable to send data to graphite at " + address;
    case Kind::WriteTimeout: return "Unable to send data to graphite at " + address + " in " + timeout_text(timeout);
  }
  return "Graphite error";
}

std::string format_float(double value) {
  // Fixed notation needs up to 327 characters for the doubles nearest zero, so 400 hold every
  // value. Without a precision, to_chars writes the shortest digits that read back the same: 1.0
  // becomes "1".
  std::array<char, 400> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer.data(), end);
}

std::string socket_address_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // IPv6 addresses contain colons themselves, so brackets keep the port apart, as in "[::1]:2003".
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string timeout_text(Nanos timeout) {
  // A negative timeout counts as 0 and reads "0ms"; cast directly, it would become a huge unsigned
  // number. 1,500,000,000 ns reads "1.5s" and 250,000,000 ns "250ms".
  const auto ns = static_cast<std::uint64_t>(timeout.count() < 0 ? 0 : timeout.count());
  const auto scaled = [](std::uint64_t value, std::uint64_t unit, const char* suffix) {
    return format_float(static_cast<double>(value) / static_cast<double>(unit)) + suffix;
  };
  if (ns >= 1'000'000'000) return scaled(ns, 1'000'000'000, "s");
  return scaled(ns, 1'000'000, "ms");
}

SnapshotLines::SnapshotLines(const AggregatedTimestamp& snapshot, std::string_view prefix,
                             std::span<const metrics::OwnedTag> constant_tags, std::size_t chunk_bytes)
    : snapshot_(snapshot), prefix_(prefix), constant_tags_(constant_tags), chunk_bytes_(chunk_bytes) {}

// Returns the next run of whole metrics, or an empty view once none are left. The view points into
// piece_, so the following call invalidates it.
std::string_view SnapshotLines::next() {
  piece_.clear();
  // The size is checked between metrics, so a piece can exceed the limit by part of its last
  // metric: with a limit of 100 and 40 bytes per metric it stops at 120. chunk_bytes_ must be
  // above 0, or the first piece is already empty and reads as the end.
  while (next_metric_ < snapshot_.data.size() && piece_.size() < chunk_bytes_) {
    const auto& metric = snapshot_.data[next_metric_++];
    const LineWriter writer{piece_, prefix_, metrics::TaggedName(*metric.metric_name), constant_tags_,
                            snapshot_.timestamp};
    std::visit(writer, metric.kind);
  }
  return piece_;
}

std::string format_snapshot(const AggregatedTimestamp& snapshot, std::string_view prefix,
                            std::span<const metrics::OwnedTag> constant_tags) {
  std::string out;
  SnapshotLines lines(snapshot, prefix, constant_tags);
  for (auto piece = lines.next(); !piece.empty(); piece = lines.next()) out += piece;
  return out;
}

asio::awaitable<metrics::Result<GraphiteBackend, Error>> GraphiteBackend::init(Config config) {
  SPDLOG_DEBUG("Initializing connection to graphite at {}", config.address);
  auto endpoint = co_await resolve_first(config.address);
  if (!endpoint) co_return metrics::Err(std::move(endpoint).error());
  auto socket = co_await connect(*endpoint, config.connection_timeout);
  if (!socket) co_return metrics::Err(std::move(socket).error());
  SPDLOG_INFO("Connection graphite at {} established", socket_address_text(*endpoint));
  // The dot joins the prefix to the metric name: "app" becomes "app.", while no prefix adds
  // nothing.
  std::string prefix = config.prefix ? *config.prefix + "." : std::string();
  co_return GraphiteBackend(std::move(*socket), std::move(prefix), std::move(config.constant_tags), config.send_timeout,
                            *endpoint);
}

asio::awaitable<metrics::Result<void, Error>> GraphiteBackend::send(const AggregatedTimestamp& snapshot) {
  SnapshotLines lines(snapshot, prefix_, constant_tags_);
  auto piece = lines.next();
  // A snapshot without metrics succeeds before the socket is looked at, so a closed connection
  // goes unnoticed here.
  if (piece.empty()) co_return metrics::Result<void, Error>{};
  const std::string where = socket_address_text(address_);
  if (auto closed = closed_by_peer(stream_)) {
    co_return metrics::Err(Error{Error::Kind::Write, where, {}, std::move(*closed)});
  }
  // One deadline for the whole snapshot, as for a single write.
  asio::steady_timer timer(stream_.get_executor(), send_timeout_);
  // The timer keeps its expiry from piece to piece: with a limit of 5 s, a first piece that takes
  // 3 s leaves 2 s for the rest. async_write does not copy `piece`, so next() may run only after
  // the write has finished.
  for (; !piece.empty(); piece = lines.next()) {
    auto outcome = co_await (asio::async_write(stream_, asio::buffer(piece), kTuple) || timer.async_wait(kTuple));
    // On a timeout or a write error, earlier pieces and part of this one may already have been
    // sent, so the stream can stop in the middle of a line.
    if (outcome.index() == 1) co_return metrics::Err(Error{Error::Kind::WriteTimeout, where, send_timeout_, elapsed()});
    if (auto [ec, written] = std::get<0>(outcome); ec) {
      co_return metrics::Err(Error{Error::Kind::Write, where, {}, io_cause(ec)});
    }
  }
  co_return metrics::Result<void, Error>{};
}

}  // namespace velmard::aggregator::backends::graphite
