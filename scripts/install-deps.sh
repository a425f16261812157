#!/usr/bin/env bash
# Installs the Debian packages of the named lists in scripts/packages/ (one package a line, "#"
# starts a comment): `build` (the program and its tests; the default), `bench` (benchmarks only),
# `fuzz` (fuzz targets only). Idempotent: packages already present are left alone.
set -euo pipefail
cd "$(dirname "$0")"

lists=("$@")
[ ${#lists[@]} -gt 0 ] || lists=(build)

packages=()
for list in "${lists[@]}"; do
  file="packages/$list.txt"
  if [ ! -f "$file" ]; then
    echo "install-deps: no package list $file" >&2
    exit 1
  fi
  while read -r line; do
    line="${line%%#*}"
    for p in $line; do packages+=("$p"); done
  done < "$file"
done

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
