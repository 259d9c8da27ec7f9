#pragma once
// The records that every part of velmard passes around.
//
// Metric is the 24-byte record a database process writes into its shared-memory queue; its
// layout is a byte-level contract with those processes (checked at compile time below).
// All types here are plain values, safe to copy between threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>

namespace metrics {

// Identifier of a metric name, derived by MetricId::from_name (metric_id.h).
struct MetricId {
  std::uint64_t value = 0;

  static MetricId from_name(std::string_view name) noexcept;

  friend bool operator==(MetricId, MetricId) = default;
  std::string to_string() const { return std::to_string(value); }
};

// Duration carried by a timing sample.
struct Duration {
  std::uint64_t nanos = 0;
  friend bool operator==(Duration, Duration) = default;
  // "1.5s", "250ms", "3µs", "7ns": the largest unit in which it is at least one.
  std::string to_string() const;
};

// Tagged value of 16 bytes: a full 64-bit tag word, then one 64-bit payload.
struct MetricKind {
  enum Tag : std::uint64_t { Counter = 0, Gauge = 1, GaugeAdd = 2, GaugeSub = 3, Timing = 4 };

  std::uint64_t tag = Counter;
  std::uint64_t payload = 0;

  static constexpr MetricKind counter(std::uint64_t add) noexcept { return {Counter, add}; }
  static constexpr MetricKind gauge(std::uint64_t value) noexcept { return {Gauge, value}; }
  static constexpr MetricKind gauge_add(std::uint64_t add) noexcept { return {GaugeAdd, add}; }
  static constexpr MetricKind gauge_sub(std::uint64_t sub) noexcept { return {GaugeSub, sub}; }
  static constexpr MetricKind timing(Duration d) noexcept { return {Timing, d.nanos}; }

  // Tags 5 and above (any bit set above bit 2, or 5 to 7) never come from a valid producer.
  constexpr bool is_valid() const noexcept { return tag <= Timing; }

  friend bool operator==(MetricKind, MetricKind) = default;
  // Diagnostic text: "Counter { add: 5 }", "Timing { value: 1.5ms }".
  std::string to_string() const;
};

// The record in a client's shared-memory queue.
struct Metric {
  MetricId id;
  MetricKind kind;
  friend bool operator==(const Metric&, const Metric&) = default;
};

static_assert(sizeof(MetricKind) == 16 && alignof(MetricKind) == 8);
static_assert(offsetof(MetricKind, tag) == 0 && offsetof(MetricKind, payload) == 8);
static_assert(sizeof(Metric) == 24 && alignof(Metric) == 8);
static_assert(offsetof(Metric, id) == 0 && offsetof(Metric, kind) == 8);
static_assert(std::is_trivially_copyable_v<Metric> && std::is_standard_layout_v<Metric>);

// A name registration sent by a client after the handshake.
struct Meta {
  std::string name;
  MetricId id;
  friend bool operator==(const Meta&, const Meta&) = default;
};

}  // namespace metrics
