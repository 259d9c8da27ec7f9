#!/usr/bin/env bash
# Builds the Debian packages of velmard from this tree: an optimised build of the daemon and the
# client library alone (no tests, no benchmarks, so no GoogleTest or Python needed), installed
# under /usr and packed by CPack's DEB generator into build-deb/velmard_<version>_<arch>.deb
# (daemon and shared client library) and build-deb/velmard-dev_<version>_<arch>.deb (header,
# static archive, pkg-config and CMake files).
#   bash scripts/package-deb.sh
#   sudo apt install ./build-deb/velmard_*.deb     # creates the user velmard, starts the service
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build-deb}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF -DVELMARD_BENCHMARKS=OFF ${CMAKE_ARGS:-}
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}"
(cd "$build_dir" && cpack -G DEB)
ls "$build_dir"/velmard_*.deb "$build_dir"/velmard-dev_*.deb
