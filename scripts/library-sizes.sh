#!/usr/bin/env bash
# Prints what the shared library loads (text and data, as llvm-size counts
# them; a file's own size depends on the linker's page alignment, 64 KiB on
# aarch64 Linux) for each Android ABI's instruction set, built by clang as
# the NDK builds it (Linux builds stand in here, from the presets that the
# tests run: the Android x86 ABI's flags; armeabi-v7a's Thumb-2 with NEON),
# with every lane set and with none (-DMD5_NO_<set>=ON for each). Needs
# clang, Debian's llvm-14 (llvm-size) and the cross packages that
# scripts/test-all.sh installs.
# Usage: scripts/library-sizes.sh (prints a Markdown table; builds eight
# libraries in a scratch folder, which it removes).
set -euo pipefail
. "$(dirname "$0")/help.sh"
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# name | preset | lane sets of the architecture
abis=(
  "x86|linux-x86|SSE2 AVX2 AVX512"
  "x86_64|x86_64|SSE2 AVX2 AVX512"
  "arm64-v8a|linux-aarch64|NEON"
  "armeabi-v7a|linux-armhf|NEON"
)
printf '| ABI | every lane set (bytes) | no lanes (bytes) |\n|---|---|---|\n'
for abi in "${abis[@]}"; do
  IFS='|' read -r name preset sets <<< "$abi"
  sizes=()
  for variant in all none; do
    options=()
    if [ "$variant" = none ]; then
      for set in $sets; do options+=("-DMD5_NO_$set=ON"); done
    fi
    build="$scratch/$name-$variant"
    CXX=clang++ cmake --preset "$preset" -B "$build" -DBUILD_TESTING=OFF "${options[@]}" > /dev/null
    cmake --build "$build" --target md5 > /dev/null
    library=$(find "$build" -maxdepth 1 -name 'libmd5.so.*.*.*' | head -1)
    sizes+=("$(llvm-size-14 "$library" | awk 'NR == 2 { print $1 + $2 }')")
  done
  printf '| %s | %s | %s |\n' "$name" "${sizes[0]}" "${sizes[1]}"
done
