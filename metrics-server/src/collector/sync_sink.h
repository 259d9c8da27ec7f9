#pragma once
// SyncSink: a destination for collected metrics, used by the collector's worker thread.
//
// Owned and called by one thread. Implementations: UdpSyncSink (udp_sink.h), the shared
// Aggregator (in-process aggregation; send never fails, flush does nothing), and the two
// adapters below. Templates, so the worker's per-record call is direct (hot path: send).
//
//   concept: metrics::Result<void, typename S::Error> send(const metrics::CollectedMetric&);
//            metrics::Result<void, typename S::Error> flush();

#include <chrono>
#include <concepts>
#include <utility>

#include <metrics/collected_metric.h>
#include <metrics/result.h>

namespace velmard {

template <class S>
concept SyncSink = requires(S& s, const metrics::CollectedMetric& m) {
  typename S::Error;
  { s.send(m) } -> std::same_as<metrics::Result<void, typename S::Error>>;
  { s.flush() } -> std::same_as<metrics::Result<void, typename S::Error>>;
};

// After a flush at an orderly stop: waits until a sink that sends in the background
// (UdpSyncSink::wait_sent) has sent what it was handed, or `deadline` passes. Other sinks
// are done at once.
template <class S>
void settle(S& sink, std::chrono::steady_clock::time_point deadline) {
  if constexpr (requires { sink.wait_sent(deadline); }) sink.wait_sent(deadline);
}

// sink1, then (only if sink1 accepted the record) sink2; the first error is returned.
template <SyncSink S1, SyncSink S2>
  requires std::same_as<typename S1::Error, typename S2::Error>
class Combine {
 public:
  using Error = typename S1::Error;
  Combine(S1 sink1, S2 sink2) : sink1_(std::move(sink1)), sink2_(std::move(sink2)) {}

  metrics::Result<void, Error> send(const metrics::CollectedMetric& item) {
    if (auto r = sink1_.send(item); !r) return r;
    return sink2_.send(item);
  }
  metrics::Result<void, Error> flush() {
    if (auto r = sink1_.flush(); !r) return r;
    return sink2_.flush();
  }
  void wait_sent(std::chrono::steady_clock::time_point deadline) {
    settle(sink1_, deadline);
    settle(sink2_, deadline);
  }

 private:
  S1 sink1_;
  S2 sink2_;
};

// Converts the inner sink's errors with `mapper` into the outer error type E.
template <SyncSink Inner, class E, class Mapper>
class SinkMapErr {
 public:
  using Error = E;
  SinkMapErr(Inner inner, Mapper mapper) : inner_(std::move(inner)), mapper_(std::move(mapper)) {}

  metrics::Result<void, Error> send(const metrics::CollectedMetric& item) { return map(inner_.send(item)); }
  metrics::Result<void, Error> flush() { return map(inner_.flush()); }
  void wait_sent(std::chrono::steady_clock::time_point deadline) { settle(inner_, deadline); }

 private:
  metrics::Result<void, Error> map(metrics::Result<void, typename Inner::Error> r) {
    if (r) return {};
    return metrics::Err(mapper_(std::move(r).error()));
  }
  Inner inner_;
  Mapper mapper_;
};

}  // namespace velmard
