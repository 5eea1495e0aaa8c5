#!/usr/bin/env python3
"""Configures the project with a toolchain file whose optimised build types
carry no -O level (tests/toolchains/release-without-optimisation.cmake) and
checks two things the build decides at configure time:
- the library's compile commands carry the level of their build type, and
  only the user's own where the user set one;
- an Android build's md5-build.json holds what the NDK's toolchain told the
  build (the NDK's version read from its source.properties), as
  scripts/android-aar.py takes it.

usage: check_configure.py --cmake CMAKE --generator GENERATOR --source DIR --version VERSION --work DIR
VERSION is the project's version, which the record must carry.
"""
import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

failures = []


def configure(args, build, settings):
    command = [args.cmake, "-S", args.source, "-B", build, "-G", args.generator,
               "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(args.source, "tests", "toolchains",
                                                        "release-without-optimisation.cmake"),
               "-DBUILD_TESTING=OFF", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"]
    command += ["-D%s=%s" % setting for setting in settings]
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0:
        failures.append("configure with %s failed:\n%s" % (settings, run.stdout + run.stderr))
    return run.returncode == 0


def library_levels(build):
    """{source file: [-O flags]} for the library's own sources."""
    with open(os.path.join(build, "compile_commands.json")) as handle:
        commands = json.load(handle)
    return {entry["file"]: [flag for flag in shlex.split(entry["command"]) if re.fullmatch(r"-O([0-9sgz]|fast)?", flag)]
            for entry in commands if "md5_objects" in entry["command"]}


def main():
    parser = argparse.ArgumentParser()
    for option in ("--cmake", "--generator", "--source", "--version", "--work"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    build = os.path.join(args.work, "build")

    # build type | settings beyond the toolchain's | the -O flags expected
    # (one build folder for all rows: a row resets what an earlier one set)
    rows = [
        ("Release", [], ["-O3"]),
        ("Release", [("CMAKE_CXX_FLAGS_RELEASE", "-DNDEBUG -Os")], ["-Os"]),
        ("Release", [("CMAKE_CXX_FLAGS_RELEASE", "-DNDEBUG"), ("CMAKE_CXX_FLAGS", "-O1")], ["-O1"]),
        ("RelWithDebInfo", [("CMAKE_CXX_FLAGS", "")], ["-O2"]),
        ("MinSizeRel", [], ["-Os"]),
        ("Debug", [], []),
    ]
    for build_type, settings, expected in rows:
        if not configure(args, build, [("CMAKE_BUILD_TYPE", build_type)] + settings):
            continue
        levels = library_levels(build)
        if not levels:
            failures.append("no compile command of the library's sources")
        for source, found in sorted(levels.items()):
            if found != expected:
                failures.append("%s %s: %s carries %s, expected %s" % (build_type, settings, source, found, expected))
                break

    # An Android build as the NDK's toolchain describes it to the project.
    ndk = os.path.join(args.work, "android-ndk-r23c")
    os.makedirs(ndk)
    with open(os.path.join(ndk, "source.properties"), "w") as handle:
        handle.write("Pkg.Desc = Android NDK\nPkg.Revision = 23.2.8568313\n")
    version = args.version
    android = {"CMAKE_BUILD_TYPE": "Release", "ANDROID": "ON", "ANDROID_NDK": ndk, "ANDROID_ABI": "x86",
               "ANDROID_PLATFORM_LEVEL": "19", "ANDROID_STL": "c++_shared"}
    # settings | what md5-build.json must hold
    records = [
        (android, {"version": version, "system": "Android", "abi": "x86", "api": 19, "ndk": 23,
                   "ndk_revision": "23.2.8568313", "stl": "c++_shared"}),
        (dict(android, ANDROID_NDK=os.path.join(args.work, "no-ndk"), ANDROID_STL=""),
         {"version": version, "system": "Android", "abi": "x86", "api": 19, "ndk": None,
          "ndk_revision": None, "stl": None}),
    ]
    android_build = os.path.join(args.work, "android")
    for settings, expected in records:
        if configure(args, android_build, sorted(settings.items())):
            with open(os.path.join(android_build, "md5-build.json")) as handle:
                found = json.load(handle)
            if found != expected:
                failures.append("md5-build.json for %s: %s, expected %s" % (settings, found, expected))

    for failure in failures:
        print("FAIL:", failure)
    if failures:
        sys.exit(1)
    print("optimisation levels and the Android build record as expected")


if __name__ == "__main__":
    main()
