# Sourced by scripts that run independent jobs side by side.
# run_parallel <jobs> <function> <item>...: calls `<function> <item>` for every item, at most
# <jobs> at a time; fails when any call failed, after all have ended.
run_parallel() {
  local jobs=$1 fn=$2 failed=0 running=0
  shift 2
  for item in "$@"; do
    "$fn" "$item" &
    running=$((running + 1))
    if ((running >= jobs)); then
      wait -n || failed=1
      running=$((running - 1))
    fi
  done
  while ((running > 0)); do
    wait -n || failed=1
    running=$((running - 1))
  done
  return "$failed"
}
