#!/usr/bin/env bash
# The whole benchmark run: builds velmard in Release in its own build directory, runs every
# micro-benchmark, prints one table in which each figure stands next to its reference from the
# same run, then runs the collector end to end for 60 s at 4 x 2.5 M records/s and at rising
# rates up to the first loss (loss, where it shows, and CPU per million records), measures
# the daemon's idle CPU with 100 connected clients and the loss of a burst after idle. If
# bench/compare.sh exists (the side-by-side comparison with other statsd-style servers), it
# runs last, given the build directory. About five to ten minutes on a 15-core machine.
#
#   bench/run.sh                  # build in build-bench/, results in build-bench/bench-results/
#   VELMARD_BENCH_BUILD=/tmp/b bench/run.sh
#   VELMARD_BENCH_MIN_TIME=1 bench/run.sh   # longer runs per benchmark (seconds)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${VELMARD_BENCH_BUILD:-$root/build-bench}
jobs=${VELMARD_BENCH_JOBS:-$(nproc)}
min_time=${VELMARD_BENCH_MIN_TIME:-0.2}
results=$build/bench-results

benches=(metric_id_bench ring_buffer_bench processor_bench datagram_bench udp_receiver_bench
         udp_receive_group_bench dispatch_bench hdr_bench aggregate_bench backend_render_bench memory_bench)

launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
echo "== building (Release) in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" > /dev/null
ninja -C "$build" -j"$jobs" "${benches[@]}" velmard velmard-loadgen aggregator_scale aggregator_memory

mkdir -p "$results"
rm -f "$results"/*.json
for bench in "${benches[@]}"; do
  echo "== $bench"
  # Three repetitions each: on a shared machine the table reads the fastest of them.
  args=(--benchmark_min_time="$min_time" --benchmark_repetitions=3 --benchmark_out_format=json
        --benchmark_out="$results/$bench.json")
  if [[ $bench == dispatch_bench ]]; then
    # Its rows are ratios of one kind to another: the repetitions of every kind run shuffled
    # among each other, each after a warm-up, so that a burst of load elsewhere on the machine
    # falls on all kinds alike instead of on whichever ran at the time.
    args+=(--benchmark_repetitions=12 --benchmark_enable_random_interleaving=true
           --benchmark_min_warmup_time=0.05)
  fi
  "$build/bench/$bench" "${args[@]}" > "$results/$bench.txt" 2>&1 || echo "   $bench failed: see $results/$bench.txt"
done

echo
echo "== micro-benchmarks (ns per item unless stated; ratio = figure / reference)"
python3 "$here/bench_table.py" "$results"

echo
echo "== cost as the names grow: CPU per record on the receive path (datagrams through each input's handler,"
echo "   binary frames and statsd text, random order over all names), the tick's time, and a writer's longest"
echo "   pause in a tick against as long a time without one (medians of 5 ticks); ratios to 1,000 names"
"$build/bench/aggregator_scale" --sizes 1000,10000,100000,1000000 --ticks 5 || echo "   aggregator_scale failed"

echo
echo "== memory per name with 35-byte names once a tick has passed: 1 M counters, 1 M gauges, 10,000 timers"
for kind in counter gauge timer; do
  "$build/bench/aggregator_memory" --only "$kind" --names 1000000 --timers 10000 --name-length 35 2>/dev/null \
    | sed -n "s/^after the tick: /   $kind: /p" || echo "   aggregator_memory failed"
done

echo
echo "== collector with the shipped defaults: 4 clients into the in-process aggregator, 60 s at 4 x 2.5 M/s"
python3 "$here/e2e_throughput.py" --build-dir "$build" --modes in-process --clients 4 --seconds 60 \
  --rates 2500000 || echo "   end-to-end run failed"
echo
echo "== highest lossless rate: 4 clients at rising rates, 5 s each, up to the first loss"
python3 "$here/e2e_throughput.py" --build-dir "$build" --modes in-process --clients 4 --seconds 5 \
  --rates 3e6,4e6,4.5e6,5e6,6e6,8e6 --stop-at-loss || echo "   end-to-end run failed"

echo
echo "== idle CPU with 100 connected clients"
python3 "$here/idle_cpu.py" --build-dir "$build" --clients 100 --seconds 10 || echo "   idle CPU run failed"

echo
echo "== a burst after idle: 3 M records at 10 M/s from one client after 10 s idle, 100 idle clients beside it"
python3 "$here/burst_after_idle.py" --build-dir "$build" --idle 10 --records 3000000 --rate 1e7 \
  --idle-clients 100 || echo "   burst run failed"

if [[ -x "$here/compare.sh" ]]; then
  echo
  echo "== side-by-side comparison (bench/compare.sh)"
  "$here/compare.sh" "$build"
fi

echo
echo "== bench/run.sh took $((SECONDS / 60)) min $((SECONDS % 60)) s"
