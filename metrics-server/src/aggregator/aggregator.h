#pragma once
// Interface sketch, owned by the aggregator component (dataset/): the shared Aggregator.
//
//   class Aggregator {
//    public:
//     static std::shared_ptr<Aggregator> with_gauge_lifetime(std::vector<std::uint16_t> percentiles,
//                                                            Nanos gauge_lifetime);
//     void dispatch(const metrics::CollectedMetric& metric) noexcept;   // any thread, hot path
//   };
//
// and a SyncSink view of a shared Aggregator for the collector:
//   struct AggregatorSink { using Error = ...; std::shared_ptr<Aggregator> aggregator; send; flush; };
