#!/usr/bin/env bash
# Builds libmd5.so for the four Android ABIs with the NDK (presets
# android-x86, android-x86_64, android-arm64-v8a and android-armeabi-v7a,
# each in its own build/ folder) and lays them out for an app:
#   OUT/jniLibs/<abi>/libmd5.so
#   OUT/include/md5.h
# scripts/android-aar.py packs that folder into a Prefab AAR.
#
# usage: ANDROID_NDK=/path/to/android-ndk-r23c scripts/android-libs.sh OUT
#        scripts/android-libs.sh --linux-stand-ins OUT
# --linux-stand-ins builds the Linux builds of the same instruction sets
# instead (presets linux-x86, x86_64, linux-aarch64 and linux-armhf, without
# tests, in build/stand-in-<abi>), for trying the layout and the packing
# where there is no NDK; they are no Android libraries (they need glibc).
set -euo pipefail
cd "$(dirname "$0")/.."

stand_ins=no
if [ "${1:-}" = --linux-stand-ins ]; then
  stand_ins=yes
  shift
fi
if [ $# -ne 1 ]; then
  sed -n 's/^# usage: /usage: /p; s/^#        /       /p' "$0" >&2
  exit 2
fi
out=$1
if [ "$stand_ins" = no ] && [ ! -f "${ANDROID_NDK:-}/build/cmake/android.toolchain.cmake" ]; then
  echo "android-libs.sh: set ANDROID_NDK to the NDK's folder (r23c for API level 18)" >&2
  exit 2
fi

# ABI | Android preset | Linux stand-in preset
abis=(
  "x86|android-x86|linux-x86"
  "x86_64|android-x86_64|x86_64"
  "arm64-v8a|android-arm64-v8a|linux-aarch64"
  "armeabi-v7a|android-armeabi-v7a|linux-armhf"
)
jobs=${JOBS:-$(nproc)}
for entry in "${abis[@]}"; do
  IFS='|' read -r abi android linux <<< "$entry"
  if [ "$stand_ins" = yes ]; then
    build=build/stand-in-$abi
    cmake --preset "$linux" -B "$build" -DBUILD_TESTING=OFF > /dev/null
  else
    build=build/$android
    cmake --preset "$android" > /dev/null
  fi
  cmake --build "$build" --target md5 -j "$jobs" > /dev/null
  mkdir -p "$out/jniLibs/$abi"
  # On Linux libmd5.so is a link to the versioned file; Android's is the file.
  cp -L "$build/libmd5.so" "$out/jniLibs/$abi/libmd5.so"
  echo "$out/jniLibs/$abi/libmd5.so"
done
mkdir -p "$out/include"
cp include/md5.h "$out/include/md5.h"
