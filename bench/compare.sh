#!/usr/bin/env bash
# The side-by-side comparison: the same UDP load offered to velmard (statsd text and its own
# binary frames), netdata's statsd server and collectd's statsd plugin, counted by one Graphite
# listener (bench/compare.py). Installs netdata and collectd-core from Debian when missing (no
# service is started: each runs in the foreground on loopback ports of its own for the run).
#
#   bench/compare.sh [BUILD_DIR]          # default build-bench/, built in Release if needed
#   VELMARD_COMPARE_ARGS="--seconds 6 --rates 1e6,5e6,10e6,0 --threads 8" bench/compare.sh
# Eight sender threads by default, so that at full speed the senders offer more than velmard
# takes and the servers, not the senders, set the delivered rate. CPU per million is compared
# at the offered rates that neither server lost (1 and 3 M/s for netdata's counters), where
# each server's CPU time is divided by what it took in whole.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build-bench}

missing=()
for p in netdata collectd-core; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if (( ${#missing[@]} > 0 )); then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" > /dev/null
fi

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
fi
ninja -C "$build" -j"${VELMARD_BENCH_JOBS:-$(nproc)}" velmard velmard-udp-blast > /dev/null

# shellcheck disable=SC2086
python3 "$here/compare.py" --build-dir "$build" --json "$build/compare.json" \
  ${VELMARD_COMPARE_ARGS:---seconds 3 --rates 1e6,3e6,10e6,0 --threads 8}
