#!/usr/bin/env bash
# Installs the dependencies, builds velmard with its tests and runs every test.
#   bash scripts/test.sh                 # optimised build in build/
#   BUILD_TYPE=AsanUbsan BUILD_DIR=build-asan CMAKE_ARGS=-DVELMARD_BENCHMARKS=OFF bash scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_type=${BUILD_TYPE:-RelWithDebInfo}
build_dir=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" ${CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$jobs"
# The suites wait on conditions with generous deadlines, so they tolerate running side by side.
ctest --test-dir "$build_dir" -j "$jobs" --output-on-failure --timeout 900
