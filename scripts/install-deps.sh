#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  uuid-dev uthash-dev libedit-dev libssl-dev openssl ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcaf-dev
  libsqlite3-dev
  clang libclang-rt-14-dev
  mold
)
# mold: the linker of every build (much faster than the default one for the test programs).
# nlohmann-json3-dev: only the JSON reader benchmark's baseline; never linked into quor.
# libcaf-dev: only the scheduler benchmark's baseline; never linked into quor.
# libsqlite3-dev: only the chunk store benchmark's baseline; never linked into quor.

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
