#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each one: first over its seed corpus in fuzz/corpus/<target>/, then fuzzing from it.
#   bash fuzz/run.sh                       # every target, 300 s each
#   bash fuzz/run.sh --time 900 config     # chosen targets, chosen time
#   bash fuzz/run.sh --ci                  # corpus replay and 25 s per target, two at a time
#   bash fuzz/run.sh --merge ...           # afterwards, adds the inputs that found new
#                                          # coverage to fuzz/corpus/<target>/
# A crash, a hang (an input taking more than 10 s) or an input needing more than 2 GiB fails
# the run; the input is kept in $BUILD_DIR/fuzz-findings/<target>/ and replays with
#   $BUILD_DIR/fuzz/fuzz_<target> <file>
# Once mended, the input goes into the seed corpus and its case into the unit tests.
# With --ci only the seed corpora gate the run: a fault that the short fuzzing finds anew is
# reported and kept the same way, but does not fail CI, so a landing never hinges on luck.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/run-parallel.sh

build_dir=${BUILD_DIR:-build-fuzz}
seconds=300
parallel=1
merge=0
ci=0
targets=()
while (($#)); do
  case $1 in
    --ci) seconds=${FUZZ_SECONDS:-25}; parallel=${FUZZ_PARALLEL:-2}; ci=1 ;;
    --time) seconds=$2; shift ;;
    --parallel) parallel=$2; shift ;;
    --merge) merge=1 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
if ((${#targets[@]} == 0)); then
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi

cc=${FUZZ_CC:-$(command -v clang-14 || command -v clang)}
cxx=${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++)}
mkdir -p "$build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=AsanUbsan -DVELMARD_FUZZ=ON -DVELMARD_BENCHMARKS=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" ${CMAKE_ARGS:-} > "$build_dir/configure.log" \
  || { cat "$build_dir/configure.log"; exit 1; }
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target $(printf 'fuzz_%s ' "${targets[@]}")

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
work=$build_dir/fuzz-work
findings=$build_dir/fuzz-findings
mkdir -p "$work" "$findings"

# One target: replay the seeds, then fuzz into a working corpus that starts from them.
fuzz_one() {
  local name=$1 binary=$build_dir/fuzz/fuzz_$1 seeds=fuzz/corpus/$1 log=$work/$1.log
  local dict=() corpus=$work/$1
  [[ -f fuzz/$1.dict ]] && dict=(-dict="fuzz/$1.dict")
  mkdir -p "$corpus" "$findings/$1"
  if ! "$binary" -runs=0 "$seeds" > "$log.replay" 2>&1; then
    echo "$name: the seed corpus fails"; tail -30 "$log.replay"; return 1
  fi
  local status=0
  "$binary" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/$1/" "$corpus" "$seeds" > "$log" 2>&1 || status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if ((status != 0)); then
    echo "$name: FOUND A FAULT after ${runs:-?} executions (input in $findings/$1/)"
    grep -E "^==[0-9]+==ERROR|SUMMARY|fuzz check failed|ALARM|out-of-memory|runtime error" "$log" | head -5
    if ((ci)); then
      echo "$name: a new finding, reported and not failing CI: mend it and add it to fuzz/corpus/$1/"
      return 0
    fi
    return 1
  fi
  echo "$name: ${runs:-?} executions in ${seconds} s, no fault; $(ls "$corpus" | wc -l) inputs in the working corpus"
  if ((merge)); then
    "$binary" -merge=1 "$seeds" "$corpus" > "$log.merge" 2>&1
    echo "$name: seed corpus now $(ls "$seeds" | wc -l) inputs"
  fi
}

failed=0
run_parallel "$parallel" fuzz_one "${targets[@]}" || failed=1
if ((failed)); then
  echo "fuzzing found faults; see above"
  exit 1
fi
echo "fuzzing: no fault in ${#targets[@]} targets"
