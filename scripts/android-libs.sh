#!/usr/bin/env bash
# Builds libmd5.so for the four Android ABIs with the NDK (presets
# android-x86, android-x86_64, android-arm64-v8a and android-armeabi-v7a,
# each in its own build/ folder) and lays them out for an app:
#   OUT/jniLibs/<abi>/libmd5.so
#   OUT/built-with/<abi>.json   what the build used: version, API level, NDK, C++ runtime
#   OUT/include/md5.h
# scripts/android-aar.py packs that folder into a Prefab AAR.
#
# usage: ANDROID_NDK=/path/to/android-ndk-r23c scripts/android-libs.sh [--api LEVEL] OUT
#        scripts/android-libs.sh --linux-stand-ins OUT
#
# --api LEVEL is the lowest API level the app runs on, 18 by default; the
# 64-bit ABIs start at 21 whatever it is. An NDK that cannot build LEVEL is
# refused (r24 and r25 build 19 and later, r26 and later 21 and later, where
# they would raise the level by themselves), and so is a build whose
# toolchain settled on another level than the one asked for.
# --linux-stand-ins builds the Linux builds of the same instruction sets
# instead (presets linux-x86, x86_64, linux-aarch64 and linux-armhf, without
# tests, in build/stand-in-<abi>), for trying the layout and the packing
# where there is no NDK; they are no Android libraries (they need glibc),
# and android-aar.py packs them only as a test package.
set -euo pipefail

usage() {
  sed -n 's/^# usage: /usage: /p; s/^#        /       /p' "$0"
}
# The comment at the top of this file, without its marks.
help() {
  sed -n '2,/^set /{/^set /d; s/^# \{0,1\}//; p}' "$0"
}
stand_ins=no
api=18
api_given=no
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) help; exit 0 ;;
    --linux-stand-ins) stand_ins=yes; shift ;;
    --api)
      if [ $# -lt 2 ] || ! [[ $2 =~ ^[1-9][0-9]*$ ]]; then
        echo "android-libs.sh: --api takes an API level, such as 21" >&2
        exit 2
      fi
      if [ "$2" -lt 18 ]; then
        echo "android-libs.sh: the library runs from API level 18; --api $2 is below it" >&2
        exit 2
      fi
      api=$2; api_given=yes; shift 2 ;;
    -*) echo "android-libs.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -ne 1 ] || { [ "$stand_ins" = yes ] && [ "$api_given" = yes ]; }; then
  usage >&2
  exit 2
fi
out=$1
case $out in /*) ;; *) out=$PWD/$out ;; esac
cd "$(dirname "$0")/.."

ndk_major=
if [ "$stand_ins" = no ]; then
  ndk=${ANDROID_NDK:-}
  if [ -z "$ndk" ]; then
    echo "android-libs.sh: set ANDROID_NDK to the NDK's folder (r23c for API level 18)" >&2
    exit 2
  fi
  if [ ! -f "$ndk/build/cmake/android.toolchain.cmake" ] || [ ! -f "$ndk/source.properties" ]; then
    echo "android-libs.sh: ANDROID_NDK=$ndk is no NDK: it has no source.properties or build/cmake/android.toolchain.cmake" >&2
    exit 2
  fi
  revision=$(sed -n 's/^Pkg\.Revision *= *\([0-9][0-9.]*\).*/\1/p' "$ndk/source.properties")
  ndk_major=${revision%%.*}
  if [ -z "$ndk_major" ]; then
    echo "android-libs.sh: no Pkg.Revision in $ndk/source.properties" >&2
    exit 2
  fi
  # The lowest API level each NDK builds for, from its release notes.
  if [ "$ndk_major" -le 23 ]; then lowest=16
  elif [ "$ndk_major" -le 25 ]; then lowest=19
  else lowest=21
  fi
  if [ "$api" -lt "$lowest" ]; then
    echo "android-libs.sh: NDK r$ndk_major ($revision) builds API level $lowest and later, not $api:" \
      "use NDK r23c for API level 18, or give --api $lowest and raise the app's minSdk to match" >&2
    exit 2
  fi
fi

# ABI | Android preset | Linux stand-in preset | lowest API level of the ABI
abis=(
  "x86|android-x86|linux-x86|18"
  "x86_64|android-x86_64|x86_64|21"
  "arm64-v8a|android-arm64-v8a|linux-aarch64|21"
  "armeabi-v7a|android-armeabi-v7a|linux-armhf|18"
)
jobs=${JOBS:-$(nproc)}
mkdir -p "$out/built-with" "$out/include"
for entry in "${abis[@]}"; do
  IFS='|' read -r abi android linux abi_lowest <<< "$entry"
  if [ "$stand_ins" = yes ]; then
    build=build/stand-in-$abi
    cmake --preset "$linux" -B "$build" -DBUILD_TESTING=OFF > /dev/null
  else
    build=build/$android
    level=$(( api > abi_lowest ? api : abi_lowest ))
    cmake --preset "$android" -DANDROID_PLATFORM="android-$level" > /dev/null
    # The toolchain raises a level it does not support; then the library
    # would not load where the app's minSdk promises.
    if ! grep -q "\"api\": $level,\$" "$build/md5-build.json" \
       || ! grep -q "\"ndk\": $ndk_major,\$" "$build/md5-build.json"; then
      echo "android-libs.sh: $abi was not built for API level $level by NDK r$ndk_major:" \
        "$build/md5-build.json says" >&2
      cat "$build/md5-build.json" >&2
      exit 1
    fi
  fi
  cmake --build "$build" --target md5 -j "$jobs" > /dev/null
  mkdir -p "$out/jniLibs/$abi"
  # On Linux libmd5.so is a link to the versioned file; Android's is the file.
  cp -L "$build/libmd5.so" "$out/jniLibs/$abi/libmd5.so"
  cp "$build/md5-build.json" "$out/built-with/$abi.json"
  echo "$out/jniLibs/$abi/libmd5.so"
done
cp include/md5.h "$out/include/md5.h"
