#!/usr/bin/env bash
# Installs what the 32-bit Arm hard-float build and its emulated test run need: the cross
# compiler, qemu in user mode, GoogleTest's sources and the armhf -dev packages (multiarch).
# Idempotent.
set -euo pipefail
cd "$(dirname "$0")"
bash ./install-deps.sh

packages=(
  g++-arm-linux-gnueabihf qemu-user googletest libstdc++6:armhf
  uuid-dev:armhf libedit-dev:armhf libssl-dev:armhf
)

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  [ "$(id -u)" -eq 0 ] || { echo "install-deps-a32: run as root to add the armhf architecture" >&2; exit 1; }
  dpkg --add-architecture armhf
  apt-get update -qq
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "install-deps-a32: missing packages: ${missing[*]}" >&2; exit 1; }
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
