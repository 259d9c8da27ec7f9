#!/usr/bin/env bash
# Installs the dependencies, builds velmard and runs it on examples/demo.yaml together with a
# demo client that writes sample counters, gauges and timings. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target velmard velmard-demo-client

mkdir -p demo-output/csv demo-output/cache
build/metrics-server/velmard --config examples/demo.yaml &
daemon=$!
cleanup() {
  kill "${client:-}" 2>/dev/null || true
  kill -TERM "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
}
trap cleanup EXIT INT TERM

# Wait for the collector's socket before the client connects.
for _ in $(seq 1 100); do
  grep -q '@velmard-demo' /proc/net/unix 2>/dev/null && break
  sleep 0.1
done
build/bench/velmard-demo-client --address @velmard-demo &
client=$!

cat <<MSG

velmard is running (pid $daemon) with a demo client feeding it (pid $client).
  Prometheus endpoint:  curl http://127.0.0.1:29898/metrics
  CSV files:            ls demo-output/csv/   (new rows every 5 seconds)
Press Ctrl-C to stop.

MSG
wait "$daemon"
