#!/usr/bin/env bash
# Makes the Debian packages from a configured build tree (CMAKE_INSTALL_PREFIX=/usr) and uses
# them, and only them, as a packager and a database developer would:
#   - velmard (daemon, shared client library, copyright) and velmard-dev (header, static
#     archive, development link, pkg-config and CMake files, copyright), binaries stripped;
#   - both unpacked into a staging root (dpkg-deb -x: the machine's own /usr, its dpkg
#     database and its services stay untouched) whose pkg-config and CMake files name nothing
#     outside the two packages;
#   - the example client built from the staging root alone, through pkg-config (shared and
#     --static) and the CMake package (shared, static, a shared-object plugin with the
#     archive inside); the static forms load nothing but the C library, the shared ones only
#     the client library besides;
#   - every form run against the packaged daemon, whose CSV output must show their metrics.
#   bash .ci/check-install.sh build-release
set -euo pipefail
build=$(realpath "$1")
source_dir=$(pwd)
work=$build/install-check
rm -rf "$work" && mkdir -p "$work"
stage=$work/root

fail() {
  echo "check-install: $*" >&2
  exit 1
}

# The packages.
(cd "$build" && rm -f velmard*.deb && cpack -G DEB >/dev/null)
runtime=$(ls "$build"/velmard_*.deb)
dev=$(ls "$build"/velmard-dev_*.deb)
for deb in "$runtime" "$dev"; do
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print "  " $1, $6}'
  dpkg-deb -x "$deb" "$stage"
done
contents() { dpkg-deb -c "$1" | awk '{print $6}'; }
for want in ./usr/bin/velmard ./usr/share/doc/velmard/copyright; do
  contents "$runtime" | grep -qx "$want" || fail "velmard lacks $want"
done
contents "$runtime" | grep -q '/libvelmard_client\.so\.1$' || fail "velmard lacks the shared client library"
contents "$runtime" | grep -qE '\.(h|a|pc)$|/libvelmard_client\.so$|/cmake/' && fail "development files in velmard"
for want in ./usr/include/velmard_client.h ./usr/share/doc/velmard-dev/copyright; do
  contents "$dev" | grep -qx "$want" || fail "velmard-dev lacks $want"
done
for want in '/libvelmard_client\.a$' '/libvelmard_client\.so$' '/velmard-client\.pc$' '/velmard-client-config\.cmake$'; do
  contents "$dev" | grep -qE "$want" || fail "velmard-dev lacks $want"
done
dpkg-deb -f "$dev" Depends | grep -qx "velmard (= $(dpkg-deb -f "$runtime" Version))" ||
  fail "velmard-dev must depend on its own velmard"
libdir=$(dirname "$(find "$stage" -name 'libvelmard_client.so.1')")
for binary in "$stage/usr/bin/velmard" "$libdir/libvelmard_client.so.1"; do
  file -L "$binary" | grep -q ', stripped' || fail "$binary is not stripped"
done
if grep -rqE 'spdlog|fmt|stdc\+\+|Threads|find_dependency' "$libdir/pkgconfig" "$libdir/cmake"; then
  fail "the development files need more than the two packages: $(grep -rlE 'spdlog|fmt|stdc\+\+|Threads' "$libdir")"
fi

# Only the C library (and the loader) at run time, plus `also` when given.
only_libc() {
  local binary=$1 also=${2:-}
  echo "ldd $(basename "$binary"):"
  LD_LIBRARY_PATH=$libdir ldd "$binary" | sed 's/^/  /'
  local extra
  extra=$(LD_LIBRARY_PATH=$libdir ldd "$binary" | awk '{print $1}' |
          grep -vE "^(linux-vdso\.so\.1|libc\.so\.6|/lib64/ld-linux-x86-64\.so\.2${also:+|$also})$" || true)
  [[ -z $extra ]] || fail "$(basename "$binary") loads $extra"
}

# Through pkg-config, as shown in the example's header, with the staging root's files only.
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_PATH=
echo "pkg-config --libs: $(pkg-config --libs velmard-client)"
echo "pkg-config --static --libs: $(pkg-config --static --libs velmard-client)"
cc -std=c11 -Wall -Wextra -Werror examples/client/velmard_example.c \
  $(pkg-config --cflags --libs velmard-client) -o "$work/example-pc-shared"
cc -std=c11 -Wall -Wextra -Werror examples/client/velmard_example.c \
  $(pkg-config --cflags --libs --static velmard-client) -o "$work/example-pc-static"
only_libc "$work/example-pc-shared" 'libvelmard_client\.so\.1'
only_libc "$work/example-pc-static"
# Through the CMake package, found in the staging root and nowhere else.
cmake -S examples/client -B "$work/cmake-example" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_FIND_ROOT_PATH="$stage" -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY -DCMAKE_PREFIX_PATH=/usr \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/cmake-example" >/dev/null
only_libc "$work/cmake-example/velmard-example" 'libvelmard_client\.so\.1'
only_libc "$work/cmake-example/velmard-example-static"
plugin=$work/cmake-example/libvelmard_example_plugin.so
only_libc "$plugin"

# The packaged daemon, with a configuration of its own in the work directory.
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
# Values of example.commits in the CSV files so far.
commits() { cat "$work"/csv/* 2>/dev/null | grep -c 'example.commits' || true; }
wait_for "grep -q '@$name' /proc/net/unix"
for example in example-pc-shared example-pc-static cmake-example/velmard-example \
               cmake-example/velmard-example-static; do
  before=$(commits)
  LD_LIBRARY_PATH=$libdir "$work/$example" "@$name"
  wait_for "(( \$(commits) > before ))"
done
python3 -c 'import ctypes, sys; sys.exit(ctypes.CDLL(sys.argv[1]).velmard_example_report(sys.argv[2].encode()))' \
  "$plugin" "@$name"
kill -TERM $daemon && wait $daemon
trap - EXIT
grep -q "Terminating normally" "$work/velmard.log"
cd "$source_dir"
echo "check-install: both packages install, build and run the example in every form"
