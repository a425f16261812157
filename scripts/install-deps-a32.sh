#!/usr/bin/env bash
# Installs what the 32-bit Arm hard-float build and its emulated test run need: the cross
# compiler, qemu in user mode, GoogleTest's sources and the armhf -dev packages (multiarch).
#
# link-grammar is the exception: its armhf build cannot be installed beside the x86-64 one (its
# minisat dependency is not multi-arch). With a folder as argument (the Makefile passes
# <a32 build folder>/sysroot), the armhf packages of the library and of what it links against are
# downloaded and unpacked there instead, a private library root that the build links against and
# the emulator runs with. Its dictionaries are architecture-independent data: the x86-64
# installation's serve both.
#
# Idempotent.
set -euo pipefail
sysroot="${1:+$(realpath -m "$1")}"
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

# The private library root for link-grammar.
sysroot_packages=(
  liblink-grammar5 liblink-grammar-dev libhunspell-1.7-0 libpcre2-8-0 libsqlite3-0
)
if [ -n "$sysroot" ]; then
  stamp="$sysroot/.packages"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "${sysroot_packages[*]}" ]; then
    # Only a folder this script made (or none, or an empty one) is ever replaced.
    if [ -d "$sysroot" ] && [ ! -f "$stamp" ] && [ -n "$(ls -A "$sysroot")" ]; then
      echo "install-deps-a32: $sysroot is not a library root made here; not touching it" >&2
      exit 1
    fi
    rm -rf "$sysroot"
    mkdir -p "$sysroot/debs"
    (
      cd "$sysroot/debs"
      for p in "${sysroot_packages[@]}"; do
        apt-get download -qq "$p:armhf" 2>/dev/null || { apt-get update -qq && apt-get download -qq "$p:armhf"; }
      done
      for deb in ./*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
    )
    rm -rf "$sysroot/debs"
    echo "${sysroot_packages[*]}" > "$stamp"
  fi
fi
