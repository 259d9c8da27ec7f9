#pragma once
// The two backend interfaces that the backend runner drives (aggregator/processing).
//
// An AsyncBackend runs on its own single-threaded Asio event loop (io_context run by the
// backend's thread); a SyncBackend blocks its thread. Each has a configuration record, an
// error type convertible to metrics::Error (display text = log message, optional cause) and a
// fixed display name. Instances are confined to their backend thread.
//
//   struct MyBackend {
//     using Config = ...; using Error = ...;             // Error::to_error() -> metrics::Error
//     static constexpr const char* kName = "Graphite";
//     // async:
//     static boost::asio::awaitable<metrics::Result<MyBackend, Error>> init(Config);
//     boost::asio::awaitable<metrics::Result<void, Error>> send(const AggregatedTimestamp&);
//     // sync:
//     static metrics::Result<MyBackend, Error> init(Config);
//     metrics::Result<void, Error> send(const AggregatedTimestamp&);
//   };
// Backends are held by value (or by unique_ptr inside them); dropping one releases its
// connections, files and servers.
//
// Optional members the runner uses when present (runner.h):
//   boost::asio::awaitable<void> finish();  // async: the channel closed at the orderly stop and
//                                           // every snapshot was sent; last work before the
//                                           // event loop goes (it must end by itself in time)
//   bool Error::retryable() const;          // false: the peer refused this snapshot for good,
//                                           // a push backend drops it instead of keeping it
//   Config::backlog_bytes                   // > 0: a push backend, keeping a backlog
//                                           // (backlog.h) while its peer is down
//   send(const AggregatedTimestamp&, std::size_t& delivered)
//                                           // async push backend: sends from metric
//                                           // `delivered` on and moves it past what the peer
//                                           // accepted, so a retry resumes there

#include <concepts>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <metrics/error.h>
#include <metrics/result.h>

#include <metrics_server/aggregator/snapshot.h>

namespace velmard::aggregator::backends {

template <class E>
concept BackendError = requires(const E& e) {
  { e.to_error() } -> std::convertible_to<metrics::Error>;
};

template <class B>
concept AsyncBackend = std::movable<B> && BackendError<typename B::Error> &&
    requires(B& b, typename B::Config config, const AggregatedTimestamp& snapshot) {
      { B::kName } -> std::convertible_to<std::string>;
      { B::init(std::move(config)) } -> std::same_as<boost::asio::awaitable<metrics::Result<B, typename B::Error>>>;
      { b.send(snapshot) } -> std::same_as<boost::asio::awaitable<metrics::Result<void, typename B::Error>>>;
    };

template <class B>
concept SyncBackend = std::movable<B> && BackendError<typename B::Error> &&
    requires(B& b, typename B::Config config, const AggregatedTimestamp& snapshot) {
      { B::kName } -> std::convertible_to<std::string>;
      { B::init(std::move(config)) } -> std::same_as<metrics::Result<B, typename B::Error>>;
      { b.send(snapshot) } -> std::same_as<metrics::Result<void, typename B::Error>>;
    };

}  // namespace velmard::aggregator::backends
