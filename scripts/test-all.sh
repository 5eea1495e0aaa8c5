#!/usr/bin/env bash
# Installs what the tests need (Debian packages, when missing), builds the
# library for x86-64 and for 32-bit x86 with the Android x86 ABI's flags, and
# runs every test; the 32-bit tests run under qemu-i386.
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
build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== x86-64"
build_and_test build/x86_64
echo "== 32-bit x86 (Android x86 ABI flags, under qemu-i386)"
build_and_test build/x86 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/linux-x86-android-abi.cmake"
