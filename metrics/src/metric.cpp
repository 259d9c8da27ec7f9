/*
 * Formats metric values and durations as diagnostic text, using integer arithmetic throughout so
 * that no digit is rounded away.
 */
#include "metric.h"

#include <fmt/format.h>

namespace metrics {
namespace {

// Whole part and fraction, with trailing zeros of the fraction removed: 1500000 / 1e6 -> "1.5".
std::string scaled(std::uint64_t value, std::uint64_t unit, const char* suffix) {
  const std::uint64_t whole = value / unit;
  std::uint64_t frac = value % unit;
  // Besides dropping the point from whole values, this return keeps the zero-stripping loop below
  // from running forever on 0.
  if (frac == 0) return fmt::format("{}{}", whole, suffix);
  int digits = 0;
  // Counts the decimal places of the unit, which must be a power of ten. The count then pads the
  // fraction: 1050000 over 1000000 leaves 50000 with 6 places, stripped to 5 with 2, hence "1.05".
  for (std::uint64_t u = unit; u > 1; u /= 10) ++digits;
  while (frac % 10 == 0) {
    frac /= 10;
    --digits;
  }
  return fmt::format("{}.{:0{}}{}", whole, frac, digits, suffix);
}

}  // namespace

std::string Duration::to_string() const {
  // Units are chosen without rounding up, so 999999999 ns prints as "999.999999ms".
  if (nanos >= 1'000'000'000) return scaled(nanos, 1'000'000'000, "s");
  if (nanos >= 1'000'000) return scaled(nanos, 1'000'000, "ms");
  if (nanos >= 1'000) return scaled(nanos, 1'000, "µs");
  return fmt::format("{}ns", nanos);
}

std::string MetricKind::to_string() const {
  switch (tag) {
    case Counter: return fmt::format("Counter {{ add: {} }}", payload);
    case Gauge: return fmt::format("Gauge {{ value: {} }}", payload);
    case GaugeAdd: return fmt::format("GaugeAdd {{ add: {} }}", payload);
    case GaugeSub: return fmt::format("GaugeSub {{ sub: {} }}", payload);
    case Timing: return fmt::format("Timing {{ value: {} }}", Duration{payload}.to_string());
    default: return fmt::format("Invalid {{ tag: {}, payload: {} }}", tag, payload);
  }
}

}  // namespace metrics
