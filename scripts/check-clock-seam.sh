#!/usr/bin/env bash
# Fails when code outside the clock seam (metrics/src/clock.*), the tests and the benchmarks
# reads a clock itself: tests drive time through metrics::Clock, and a direct read is a timer
# they cannot move. Prints each offending line.
#   bash scripts/check-clock-seam.sh
set -euo pipefail
cd "$(dirname "$0")/.."

pattern='(system_clock|steady_clock|high_resolution_clock|utc_clock|file_clock)::now|\bclock_gettime[[:space:]]*\(|\bgettimeofday[[:space:]]*\(|\btime[[:space:]]*\([[:space:]]*(nullptr|NULL|0)[[:space:]]*\)'
found=$(git ls-files -- '*.h' '*.cpp' '*.c' |
  grep -vE '^(bench|fuzz|tests|examples)/|/tests/|^metrics/src/clock\.(h|cpp)$' |
  xargs grep -nE "$pattern" || true)
if [[ -n "$found" ]]; then
  echo "clock reads outside metrics/src/clock.cpp; take a metrics::ClockPtr instead:" >&2
  echo "$found" >&2
  exit 1
fi
echo "clock seam: no direct clock reads outside metrics/src/clock.cpp"
