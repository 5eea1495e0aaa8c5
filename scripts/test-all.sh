#!/usr/bin/env bash
# Installs what the tests need (Debian packages, when missing), builds the
# library for x86-64 and for 32-bit x86 with the Android x86 ABI's flags
# (presets x86_64 and linux-x86), and runs every test; the 32-bit tests run
# under qemu-i386.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(cmake ninja-build g++ g++-multilib qemu-user
          googletest libgtest-dev libgtest-dev:i386 libssl-dev libssl-dev:i386
          libbenchmark-dev libsodium-dev pkg-config)
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

jobs=$(nproc)
for preset in x86_64 linux-x86; do
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
