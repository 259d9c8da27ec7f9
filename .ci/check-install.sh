#!/usr/bin/env bash
# Installs a configured build tree (CMAKE_INSTALL_PREFIX=/usr) into a staging directory and
# uses it as a packager and a database developer would:
#   - the example client built through pkg-config, and through the CMake package together
#     with a shared-object plugin that links the static library;
#   - both run against the installed daemon, whose CSV output must show their metrics;
#   - the Debian package made from the same tree, with its file list.
#   bash .ci/check-install.sh build-release
set -euo pipefail
build=$(realpath "$1")
work=$build/install-check
rm -rf "$work" && mkdir -p "$work"
stage=$work/stage

DESTDIR=$stage cmake --install "$build" >/dev/null
pc_dir=$(dirname "$(find "$stage" -name velmard-client.pc)")

# Through pkg-config, as shown in the example's header.
export PKG_CONFIG_PATH=$pc_dir
cc -std=c11 -Wall -Wextra -Werror examples/client/velmard_example.c \
  $(pkg-config --cflags --libs velmard-client) -o "$work/velmard-example"
# Through the CMake package: the program and a plugin with the static library inside.
cmake -S examples/client -B "$work/cmake-example" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$stage/usr" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/cmake-example" >/dev/null
plugin=$work/cmake-example/libvelmard_example_plugin.so
if readelf -d "$plugin" | grep -q velmard_client; then
  echo "the plugin should hold the static client library, not load the shared one" >&2
  exit 1
fi

# The installed daemon, with a configuration of its own in the work directory.
name=velmard-ci-install-$$
mkdir -p "$work/csv" "$work/cache"
cat > "$work/config.yaml" <<YAML
verbosity: info
collection:
  bind_addr: "@$name"
  queue_path: /$name
  known_metrics_directory: $stage/etc/velmard/known_metrics/
  cache_directory: $work/cache
  send_interval: 100ms
aggregation:
  send_interval: 1s
  backends:
    - csv:
      directory: $work/csv
      ovra_instance: ci
YAML
"$stage/usr/bin/velmard" --check-config --config "$work/config.yaml" >/dev/null
"$stage/usr/bin/velmard" --config "$work/config.yaml" > "$work/velmard.log" 2>&1 &
daemon=$!
trap 'kill -TERM $daemon 2>/dev/null || true; wait $daemon 2>/dev/null || true' EXIT

# Waits up to a minute for a condition, so that a loaded machine does not fail the check.
wait_for() {
  local deadline=$((SECONDS + 60))
  until eval "$1"; do
    if (( SECONDS > deadline )); then
      echo "timed out waiting for: $1" >&2
      cat "$work/velmard.log" >&2
      exit 1
    fi
    sleep 0.2
  done
}
wait_for "grep -q '@$name' /proc/net/unix"
LD_LIBRARY_PATH="$(dirname "$(find "$stage" -name 'libvelmard_client.so.1')")" "$work/velmard-example" "@$name"
python3 -c 'import ctypes, sys; sys.exit(ctypes.CDLL(sys.argv[1]).velmard_example_report(sys.argv[2].encode()))' \
  "$plugin" "@$name"
wait_for "grep -rqs 'example.commits' '$work/csv'"
kill -TERM $daemon && wait $daemon
trap - EXIT
grep -q "Terminating normally" "$work/velmard.log"

# The Debian package from the same build.
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/velmard_*.deb)
echo "$deb:"
dpkg-deb -c "$deb" | awk '{print $1, $6}'
