#!/usr/bin/env bash
# Builds the concurrency tests with ThreadSanitizer and runs them: the doorbell, dispatch into
# the data set from many threads, queue processing while queues are added and removed, the
# collector's receiver and registry, the UDP sink's page pool and its sender threads, and the
# channels and threads between the aggregator and its backends. Any report fails the run.
#   bash scripts/tsan.sh               # in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/run-parallel.sh

build_dir=${BUILD_DIR:-build-tsan}
jobs=${JOBS:-$(nproc)}
tests=(
  metrics_bounded_queue_test
  metrics_shared_name_test
  metrics_doorbell_test
  metrics_name_arena_test
  metrics_rate_limited_log_test
  ipc_spsc_processor_test
  metrics_collector_ipc_channel_test
  metrics_collector_metrics_map_test
  metrics_collector_ipc_receiver_test
  velmard_server_aggregator_dataset_dataset_test
  velmard_server_aggregator_udp_input_test
  velmard_server_aggregator_udp_receive_group_test
  velmard_server_aggregator_aggregation_task_test
  velmard_server_collector_udp_sink_test
  velmard_server_collector_worker_test
  velmard_server_backends_runner_test
  velmard_server_backends_snapshot_channel_test
  velmard_server_backends_push_stats_test
)

mkdir -p "$build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Tsan -DVELMARD_BENCHMARKS=OFF ${CMAKE_ARGS:-} \
  > "$build_dir/configure.log" || { cat "$build_dir/configure.log"; exit 1; }
cmake --build "$build_dir" -j "$jobs" --target "${tests[@]}"

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$PWD/scripts/tsan.supp}
logs=$build_dir/tsan-logs
mkdir -p "$logs"
run_one() {
  local binary
  # The file behind the target's name (stale copies from an older layout may lie elsewhere).
  binary=$build_dir/$(ninja -C "$build_dir" -t query "$1" | sed -n '3s/^ *//p')
  if [[ ! -x $binary ]]; then echo "$1: not built"; return 1; fi
  if "$binary" --gtest_brief=1 > "$logs/$1.log" 2>&1; then
    echo "$1: clean"
  else
    echo "$1: FAILED"; grep -E "WARNING: ThreadSanitizer|SUMMARY|FAILED" "$logs/$1.log" | head -10
    return 1
  fi
}
failed=0
run_parallel "$jobs" run_one "${tests[@]}" || failed=1
if ((failed)); then
  echo "ThreadSanitizer: failures above; logs in $logs"
  exit 1
fi
echo "ThreadSanitizer: ${#tests[@]} test programs clean"
