#!/bin/sh
# Runs scripts/android-libs.sh where it must stop before building anything,
# and checks its exit status, what it says and that it wrote nothing: --help,
# wrong arguments, and NDKs that cannot build the API level asked for (a
# made-up NDK folder: the toolchain file's place and the source.properties
# that the script reads its version from).
#   android_libs_test.sh SCRIPT WORK
set -u
script=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
failures=0

fake_ndk() {
  mkdir -p "$work/ndk-$1/build/cmake"
  : > "$work/ndk-$1/build/cmake/android.toolchain.cmake"
  printf 'Pkg.Desc = Android NDK\nPkg.Revision = %s\n' "$1" > "$work/ndk-$1/source.properties"
  echo "$work/ndk-$1"
}

# status | what it must say | ANDROID_NDK (a made-up NDK's revision, a folder, or none) | arguments
while IFS='|' read -r status message ndk arguments; do
  case $ndk in
    none) ndk_folder= ;;
    /*) ndk_folder=$ndk ;;
    *) ndk_folder=$(fake_ndk "$ndk") ;;
  esac
  rm -rf "$work/out"
  # shellcheck disable=SC2086 # the arguments are split on purpose
  output=$(cd "$work" && ANDROID_NDK=$ndk_folder bash "$script" $arguments 2>&1)
  found=$?
  if [ "$found" != "$status" ] || ! printf '%s\n' "$output" | grep -qF -- "$message"; then
    echo "FAIL: android-libs.sh $arguments (NDK $ndk): status $found, expected $status with '$message':"
    printf '%s\n' "$output"
    failures=$((failures + 1))
  fi
  if [ -e "$work/out" ] || [ -e "$work/--help" ]; then
    echo "FAIL: android-libs.sh $arguments (NDK $ndk) wrote $(ls -d "$work/out" "$work/--help" 2>/dev/null)"
    failures=$((failures + 1))
  fi
done <<'TABLE'
0|--api LEVEL is the lowest API level|none|--help
0|usage: ANDROID_NDK=|none|-h out
2|builds API level 21 and later, not 18|26.1.10909125|out
2|builds API level 21 and later, not 19|27.2.12479018|--api 19 out
2|builds API level 19 and later, not 18|25.2.9519653|out
2|builds API level 19 and later, not 18|24.0.8215888|--api 18 out
2|set ANDROID_NDK|none|out
2|is no NDK: it has no source.properties|/nonexistent|out
2|runs from API level 18; --api 17 is below it|23.2.8568313|--api 17 out
2|--api takes an API level|none|--api x out
2|usage:|none|--linux-stand-ins --api 21 out
2|usage:|none|
2|unknown option --ndk|none|--ndk 23 out
TABLE

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "android-libs.sh stopped before building wherever it must"
