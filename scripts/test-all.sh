#!/usr/bin/env bash
# Installs what the tests need (Debian packages, when missing), builds the
# library for x86-64 (with and without its x86 lanes, and unoptimised), for
# 32-bit x86 with the Android x86 ABI's flags, for big-endian s390x, for
# 64-bit ARM and for 32-bit ARM (presets x86_64, x86_64-no-lanes, debug,
# linux-x86, linux-s390x, linux-aarch64 and linux-armhf), and runs every
# test; all but the x86-64 ones run under qemu. The x86-64 suites also run
# under valgrind's memcheck, and with AddressSanitizer and
# UndefinedBehaviorSanitizer, ThreadSanitizer and libFuzzer (presets asan,
# tsan and fuzz).
# Usage: bash scripts/test-all.sh, as root or with sudo at hand; it takes
# half an hour or more on two cores and about 10 GiB of memory.
# FUZZ_SECONDS sets each fuzz target's run (60 s).
set -euo pipefail
. "$(dirname "$0")/help.sh"
cd "$(dirname "$0")/.."

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(cmake ninja-build g++ g++-multilib qemu-user
          googletest libgtest-dev libgtest-dev:i386 libssl-dev libssl-dev:i386
          libbenchmark-dev libsodium-dev libipsec-mb-dev pkg-config time python3
          clang libclang-rt-14-dev valgrind default-jdk-headless
          binutils-s390x-linux-gnu libc6-dev-s390x-cross libgcc-12-dev-s390x-cross
          libstdc++-12-dev-s390x-cross libgtest-dev:s390x
          binutils-aarch64-linux-gnu libc6-dev-arm64-cross libgcc-12-dev-arm64-cross
          libstdc++-12-dev-arm64-cross libgtest-dev:arm64 libssl-dev:arm64
          binutils-arm-linux-gnueabihf libc6-dev-armhf-cross libgcc-12-dev-armhf-cross
          libstdc++-12-dev-armhf-cross libgtest-dev:armhf libssl-dev:armhf)
for architecture in i386 s390x arm64 armhf; do
  if ! dpkg --print-foreign-architectures | grep -qx "$architecture"; then
    as_root dpkg --add-architecture "$architecture"
  fi
done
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
  cmake --preset "$1"
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "$1" -j "$jobs"
}

echo "== x86-64 (the lane tests and the benchmark also under qemu's Haswell and Nehalem)"
build_and_test x86_64

echo "== x86-64 without x86 lanes (MD5_NO_SSE2, MD5_NO_AVX2, MD5_NO_AVX512)"
build_and_test x86_64-no-lanes

echo "== x86-64 unoptimised (code that only inlining kept correct shows here)"
build_and_test debug

echo "== valgrind memcheck (x86-64 test suites; errors and definite leaks fail)"
# valgrind's CPU has AVX2 but no AVX-512: the lanes run at AVX2 and below.
# The stack test reads a finished thread's stack, which valgrind forbids.
for suite in md5_tests md5_oracle_tests md5_lanes_tests; do
  valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
    "build/x86_64/tests/$suite" --gtest_brief=1 --gtest_filter=-Stack.*
done

echo "== AddressSanitizer + UndefinedBehaviorSanitizer (clang)"
build_and_test asan

echo "== ThreadSanitizer (clang)"
build_and_test tsan

echo "== libFuzzer, ${FUZZ_SECONDS:=60} s per target, on top of the seed corpus"
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs" --target fuzz_digest fuzz_hex
for target in digest hex; do
  mkdir -p "build/fuzz/corpus-$target"
  "build/fuzz/fuzz/fuzz_$target" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 \
    "build/fuzz/corpus-$target" "fuzz/corpus/$target"
done

echo "== 32-bit x86 (Android x86 ABI flags, under qemu-i386)"
build_and_test linux-x86

echo "== big-endian s390x (clang cross build, under qemu-s390x; no OpenSSL there)"
build_and_test linux-s390x

# qemu-user 7.2 cannot start an ARM thread on a stack the C library
# allocates (a plain pthread_create with default attributes hangs under
# qemu-aarch64 and crashes under qemu-arm; one given its own stack runs), so
# these legs leave out the Threads suite; the TSan leg runs it natively.
echo "== 64-bit ARM (clang cross build, under qemu-aarch64; NEON lanes)"
build_and_test linux-aarch64

echo "== 32-bit ARM, armeabi-v7a's instructions: ARMv7-A, Thumb-2, NEON lanes (clang cross build, under qemu-arm)"
build_and_test linux-armhf
