#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking velmard needs.
# Idempotent and non-interactive; run as root on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build git pkg-config clang
  libboost1.81-dev
  libyaml-cpp-dev libcli11-dev libspdlog-dev libfmt-dev
  libicu-dev
  libprotobuf-dev protobuf-compiler libsnappy-dev zlib1g-dev libssl-dev nodejs
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-pytest graphite-carbon python3-whisper prometheus
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# Debian starts packaged services on install; the tests run their own instances on loopback.
for svc in carbon-cache prometheus; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    systemctl stop "$svc" || true
  fi
done
# npm packages of the end-to-end peers (tests/package.json and its lockfile), installed again
# only when the lockfile changed.
tests_dir="$(cd "$(dirname "$0")/../tests" && pwd)"
if [ -f "$tests_dir/package-lock.json" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    apt-get install -y -q --no-install-recommends npm
  fi
  if ! cmp -s "$tests_dir/package-lock.json" "$tests_dir/node_modules/.velmard-lock" 2>/dev/null; then
    (cd "$tests_dir" && npm ci --no-audit --no-fund --ignore-scripts)
    cp "$tests_dir/package-lock.json" "$tests_dir/node_modules/.velmard-lock"
  fi
fi
exit 0
