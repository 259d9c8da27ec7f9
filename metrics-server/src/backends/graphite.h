#pragma once
// GraphiteBackend: delivers every snapshot to carbon as plaintext lines over one TCP
// connection ("path value timestamp\n"). A snapshot is rendered in pieces of about
// kGraphiteChunkBytes, each written before the next is rendered, so that rendering takes a
// bounded buffer whatever the snapshot's size (2 M names of 1 KiB would be 2 GiB as one text).
//
// An AsyncBackend: the instance and its socket live on the "Graphite" backend thread's event
// loop. A failed write is reported to the runner, which drops the instance (closing the
// connection) and later initialises a new one.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <metrics/error.h>
#include <metrics/result.h>
#include <metrics/tagged_name.h>

#include <metrics_server/aggregator/snapshot.h>
#include <metrics_server/daemon/config.h>

namespace velmard::aggregator::backends::graphite {

struct Error {
  enum class Kind { AddressResolution, NoAddress, Connection, ConnectionTimeout, Write, WriteTimeout };

  Kind kind = Kind::AddressResolution;
  std::string address;                  // the configured address, or the socket address connected to
  Nanos timeout{};                      // the limit that was reached (time-out kinds)
  std::optional<metrics::Error> cause;  // I/O error, or the elapsed deadline

  std::string message() const;
  metrics::Error to_error() const { return metrics::Error(message(), cause); }
};

class GraphiteBackend {
 public:
  using Config = backends::GraphiteConfig;
  using Error = graphite::Error;
  static constexpr const char* kName = "Graphite";

  // Resolves `address` (first result only) and connects within `connection_timeout`.
  static boost::asio::awaitable<metrics::Result<GraphiteBackend, Error>> init(Config config);
  // Writes all lines of the snapshot, piece after piece, all within `send_timeout`. A piece
  // that fails leaves the earlier ones written: sent again, they overwrite the same points
  // with the same values.
  boost::asio::awaitable<metrics::Result<void, Error>> send(const AggregatedTimestamp& snapshot);

  GraphiteBackend(GraphiteBackend&&) noexcept = default;
  GraphiteBackend& operator=(GraphiteBackend&&) noexcept = default;
  GraphiteBackend(const GraphiteBackend&) = delete;
  GraphiteBackend& operator=(const GraphiteBackend&) = delete;

 private:
  GraphiteBackend(boost::asio::ip::tcp::socket stream, std::string prefix, ConfiguredTags constant_tags,
                  Nanos send_timeout, boost::asio::ip::tcp::endpoint address)
      : stream_(std::move(stream)),
        prefix_(std::move(prefix)),
        constant_tags_(std::move(constant_tags)),
        send_timeout_(send_timeout),
        address_(address) {}

  boost::asio::ip::tcp::socket stream_;
  std::string prefix_;  // configured prefix + ".", or empty
  ConfiguredTags constant_tags_;
  Nanos send_timeout_;
  boost::asio::ip::tcp::endpoint address_;
};

inline constexpr std::size_t kGraphiteChunkBytes = 256 * 1024;

// Renders the lines of one snapshot in pieces: each holds whole lines, the lines of whole
// metrics, and is at most `chunk_bytes` plus the lines of one metric (a timer's statistics).
// Reads `snapshot`, which must outlive it.
class SnapshotLines {
 public:
  SnapshotLines(const AggregatedTimestamp& snapshot, std::string_view prefix,
                std::span<const metrics::OwnedTag> constant_tags = {}, std::size_t chunk_bytes = kGraphiteChunkBytes);
  // The next piece, valid until the next call; empty once every line was rendered.
  std::string_view next();

 private:
  const AggregatedTimestamp& snapshot_;
  std::string_view prefix_;
  std::span<const metrics::OwnedTag> constant_tags_;
  std::size_t chunk_bytes_;
  std::size_t next_metric_ = 0;
  std::string piece_;
};

// The bytes sent for one snapshot; `prefix` already ends with its ".". A tagged metric is a
// tagged series, prefix + name + suffix + ";k=v..." with its tags and the constant tags merged
// in key order (the metric's own value wins). A space, tab, CR or LF in a path becomes "_",
// so a metric name can never add fields or lines to the stream.
std::string format_snapshot(const AggregatedTimestamp& snapshot, std::string_view prefix,
                            std::span<const metrics::OwnedTag> constant_tags = {});
// Shortest decimal that reads back to `value`, never with an exponent: 95, 99.9, 1500000.5.
std::string format_float(double value);
// "127.0.0.1:2003", "[::1]:2003".
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& endpoint);
// "30s", "1.5s", "500ms".
std::string timeout_text(Nanos timeout);

}  // namespace velmard::aggregator::backends::graphite
