#!/usr/bin/env python3
"""Checks scripts/android-aar.py. This build, a Linux library, packs only as
a test package (--linux-stand-ins), whose archive and POM are checked entry
by entry, and is refused as an Android library for each thing that makes it
a Linux one. ELF files made up for the four ABIs, with the dynamic sections
of NDK builds and the records their builds would write, pack into one AAR
whose metadata comes from those records; changed one fault at a time, each
is refused with its reason.

usage: check_aar.py --packer scripts/android-aar.py --library libmd5.so
                    --record md5-build.json --version VERSION --abi ABI --work DIR
VERSION is the build's project(VERSION), which the package must carry.
"""
import argparse
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# ABI: (ELF class, ELF machine, lowest API level)
ABIS = {"x86": (1, 3, 18), "x86_64": (2, 62, 21), "armeabi-v7a": (1, 40, 18), "arm64-v8a": (2, 183, 21)}
PAGE = 16384
ANDROID_NEEDED = ("libc++_shared.so", "libm.so", "libdl.so", "libc.so")
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def elf(elf_class, machine, alignments=(PAGE, PAGE), kind=3, soname="libmd5.so", needed=ANDROID_NEEDED,
        versions=()):
    """A little-endian ELF file of that class and machine. Its LOAD segments
    have these alignments (the first holds the whole file at address 0, the
    others start at their alignment's multiples) and its dynamic section
    names the soname, the needed libraries and the symbol versions needed,
    [(library, [version names])], as an NDK build's would."""
    wide = elf_class == 2
    header, entry = (64, 56) if wide else (52, 32)
    count = len(alignments) + 1
    strings = bytearray(b"\0")
    offsets = {}

    def string(text):
        if text not in offsets:
            offsets[text] = len(strings)
            strings.extend(text.encode() + b"\0")
        return offsets[text]

    for name in list(needed) + [soname] + [name for library, names in versions for name in [library] + names]:
        if name is not None:
            string(name)
    string_start = header + count * entry
    version_start = (string_start + len(strings) + 7) // 8 * 8
    version_needs = bytearray()
    for index, (library, names) in enumerate(versions):
        following = 16 + 16 * len(names) if index + 1 < len(versions) else 0
        version_needs += struct.pack("<HHIII", 1, len(names), string(library), 16, following)
        for position, name in enumerate(names):
            version_needs += struct.pack("<IHHII", 0, 0, 0, string(name), 16 if position + 1 < len(names) else 0)
    dynamic_start = version_start + len(version_needs)
    tags = [(1, string(name)) for name in needed]
    if soname is not None:
        tags.append((14, string(soname)))
    tags += [(5, string_start), (10, len(strings))]
    if versions:
        tags += [(0x6FFFFFFE, version_start), (0x6FFFFFFF, len(versions))]
    tags.append((0, 0))
    dynamic = b"".join(struct.pack("<qQ" if wide else "<iI", tag, value) for tag, value in tags)
    size = dynamic_start + len(dynamic)

    segments = [(1, 0, size, alignments[0])]
    segments += [(1, index * align, 0, align) for index, align in enumerate(alignments) if index > 0]
    segments.append((2, dynamic_start, len(dynamic), 8))
    data = bytearray(b"\x7fELF" + bytes([elf_class, 1, 1]) + bytes(9))
    if wide:
        data += struct.pack("<HHIQQQIHHHHHH", kind, machine, 1, 0, header, 0, 0, header, entry, count, 64, 0, 0)
        for kind_of, start, length, align in segments:
            data += struct.pack("<IIQQQQQQ", kind_of, 6, start, start, start, length, length, align)
    else:
        data += struct.pack("<HHIIIIIHHHHHH", kind, machine, 1, 0, header, 0, 0, header, entry, count, 40, 0, 0)
        for kind_of, start, length, align in segments:
            data += struct.pack("<IIIIIIII", kind_of, start, start, start, length, length, 6, align)
    data += strings
    data += bytes(version_start - len(data)) + version_needs + dynamic
    return bytes(data)


def android_library(abi, **changes):
    elf_class, machine, _ = ABIS[abi]
    return elf(elf_class, machine, **changes)


def record(version, abi, **changes):
    """What an NDK r23c build of `abi` writes into md5-build.json."""
    written = {"version": version, "system": "Android", "abi": abi, "api": ABIS[abi][2], "ndk": 23,
               "ndk_revision": "23.2.8568313", "stl": "c++_shared"}
    written.update(changes)
    return written


def pack(packer, work, libraries, records, stand_ins=False):
    """Runs the packer on {abi: bytes} and {abi: record}; (exit status,
    output)."""
    shutil.rmtree(work, ignore_errors=True)
    for abi, data in libraries.items():
        os.makedirs(os.path.join(work, "libs", "jniLibs", abi))
        with open(os.path.join(work, "libs", "jniLibs", abi, "libmd5.so"), "wb") as handle:
            handle.write(data)
    os.makedirs(os.path.join(work, "libs", "built-with"), exist_ok=True)
    for abi, written in records.items():
        with open(os.path.join(work, "libs", "built-with", abi + ".json"), "w") as handle:
            json.dump(written, handle)
    command = [sys.executable, packer, "--libs", os.path.join(work, "libs"), "--repository",
               os.path.join(work, "repo")] + (["--linux-stand-ins"] if stand_ins else [])
    run = subprocess.run(command, capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr


def package_path(work, maven_version):
    return os.path.join(work, "repo", "local", "md5", "md5", maven_version, "md5-%s" % maven_version)


def check_package(work, maven_version, version, libraries, metadata):
    """The archive holds what an AAR with these libraries and abi.json files
    must, and no more; the POM names the version and the licence."""
    base = package_path(work, maven_version)
    module = "prefab/modules/md5/"
    expected = {"AndroidManifest.xml", "classes.jar", "META-INF/LICENSE", "prefab/prefab.json",
                module + "module.json", module + "include/md5.h"}
    for abi in libraries:
        expected |= {module + "libs/android.%s/abi.json" % abi, module + "libs/android.%s/libmd5.so" % abi}
    if not os.path.exists(base + ".aar"):
        check(False, "no %s.aar" % base)
        return
    with zipfile.ZipFile(base + ".aar") as archive:
        names = set(archive.namelist())
        check(names == expected, "entries: extra %s, missing %s" % (sorted(names - expected),
                                                                      sorted(expected - names)))
        if names != expected:
            return
        read = lambda name: json.loads(archive.read(name))
        # Schema 1, which every Prefab version reads: no key that it lacks.
        check(read("prefab/prefab.json") == {"schema_version": 1, "name": "md5", "version": version,
                                             "dependencies": []}, "prefab.json")
        check(read(module + "module.json") == {"export_libraries": [], "library_name": "libmd5"},
              "module.json")
        for entry, source in (("META-INF/LICENSE", "LICENSE"), (module + "include/md5.h", "include/md5.h")):
            with open(os.path.join(ROOT, source), "rb") as handle:
                check(archive.read(entry) == handle.read(), entry + " differs from " + source)
        for abi, data in libraries.items():
            folder = module + "libs/android.%s/" % abi
            check(read(folder + "abi.json") == metadata[abi],
                  "%s abi.json: %s, expected %s" % (abi, read(folder + "abi.json"), metadata[abi]))
            check(archive.read(folder + "libmd5.so") == data, abi + ": the library differs")
        minimum = min(entry["api"] for entry in metadata.values())
        manifest = archive.read("AndroidManifest.xml").decode()
        check('android:minSdkVersion="%d"' % minimum in manifest, "manifest: " + manifest)
        with zipfile.ZipFile(io.BytesIO(archive.read("classes.jar"))) as jar:
            check(jar.namelist() == [], "classes.jar is not empty")
    if not os.path.exists(base + ".pom"):
        check(False, "no POM beside the AAR")
        return
    maven = "{http://maven.apache.org/POM/4.0.0}"
    project = ElementTree.parse(base + ".pom").getroot()
    check(project.findtext(maven + "version") == maven_version, "POM version " + str(project.findtext(maven + "version")))
    check(project.findtext("%slicenses/%slicense/%sname" % (maven, maven, maven)) == "MIT", "POM licence")


def main():
    parser = argparse.ArgumentParser()
    for option in ("--packer", "--library", "--record", "--version", "--work"):
        parser.add_argument(option, required=True)
    parser.add_argument("--abi", required=True, choices=sorted(ABIS))
    args = parser.parse_args()
    with open(args.library, "rb") as handle:
        built = handle.read()
    with open(args.record) as handle:
        built_record = json.load(handle)
    version = args.version
    check(built_record.get("version") == version, "this build's record: %s" % built_record)

    # This build, a Linux library, packs only as a test package, marked so.
    status, output = pack(args.packer, args.work, {args.abi: built}, {args.abi: built_record}, stand_ins=True)
    check(status == 0, "this build refused as a stand-in: " + output)
    stand_in_version = version + "-linux-stand-ins"
    if status == 0:
        check_package(args.work, stand_in_version, version, {args.abi: built},
                      {args.abi: {"abi": args.abi, "api": ABIS[args.abi][2], "ndk": 0, "stl": "c++_shared"}})
        with open(package_path(args.work, stand_in_version) + ".aar", "rb") as handle:
            first = handle.read()
        pack(args.packer, args.work, {args.abi: built}, {args.abi: built_record}, stand_ins=True)
        with open(package_path(args.work, stand_in_version) + ".aar", "rb") as handle:
            check(handle.read() == first, "packing twice gave different bytes")

    # ... and never as an Android library: each Linux trait is named.
    status, output = pack(args.packer, args.work, {args.abi: built}, {args.abi: built_record})
    check(status != 0, "this Linux build packed as an Android library")
    for reason in ("soname libmd5.so.", "does not need libc++_shared.so", "libstdc++.so.6",
                   "symbol versions of glibc or GCC's runtime (", "GLIBC_2.", "built for Linux"):
        check(reason in output, "this build refused without '%s': %s" % (reason, output))

    # Four NDK builds; their records, not fixed values, give the metadata
    # (API level 19: the 32-bit ABIs built by an NDK without API level 18).
    made_up = {abi: android_library(abi) for abi in ABIS}
    records = {abi: record(version, abi, api=max(19, ABIS[abi][2]), ndk=25, ndk_revision="25.2.9519653")
               for abi in ABIS}
    status, output = pack(args.packer, args.work, made_up, records)
    check(status == 0, "four ABIs refused: " + output)
    if status == 0:
        check_package(args.work, version, version, made_up,
                      {abi: {"abi": abi, "api": records[abi]["api"], "ndk": 25, "stl": "c++_shared"}
                       for abi in ABIS})
    # The 32-bit ABIs have no 16 KiB requirement.
    status, output = pack(args.packer, args.work,
                          {abi: android_library(abi, alignments=(4096,)) for abi in ("x86", "armeabi-v7a")},
                          {abi: record(version, abi) for abi in ("x86", "armeabi-v7a")})
    check(status == 0, "32-bit ABIs with 4 KiB segments refused: " + output)

    # What the packer refuses, and the reason it gives: one fault each.
    # This build under the other ABI of its word size, as a stand-in.
    other = next(abi for abi in ABIS if abi != args.abi and ABIS[abi][0] == ABIS[args.abi][0])
    good = lambda abi: record(version, abi)
    refused = [
        ({other: built}, {other: built_record}, True, "ELF machine"),
        ({"x86_64": android_library("x86_64", alignments=(PAGE, 4096))}, {"x86_64": good("x86_64")}, False, "16 KiB"),
        ({"arm64-v8a": android_library("arm64-v8a", alignments=(4096,))}, {"arm64-v8a": good("arm64-v8a")},
         False, "16 KiB"),
        ({"x86": elf(2, 3)}, {"x86": good("x86")}, False, "not 32-bit"),
        ({"x86": android_library("x86", kind=2)}, {"x86": good("x86")}, False, "not a shared object"),
        ({"armeabi-v7a": b"not a library"}, {"armeabi-v7a": good("armeabi-v7a")}, False, "not an ELF"),
        ({"mips": elf(1, 8)}, {"mips": good("x86")}, False, "ABIs"),
        ({"x86": android_library("x86", soname="libmd5.so.1")}, {"x86": good("x86")}, False,
         "soname libmd5.so.1, not libmd5.so"),
        ({"x86": android_library("x86", soname=None)}, {"x86": good("x86")}, False, "soname None"),
        ({"x86": android_library("x86", versions=[("libc.so", ["LIBC"]), ("libc.so.6", ["GLIBC_2.4"])])},
         {"x86": good("x86")}, False, "runtime (GLIBC_2.4)"),
        ({"arm64-v8a": android_library("arm64-v8a", needed=("libc.so",))}, {"arm64-v8a": good("arm64-v8a")},
         False, "does not need libc++_shared.so"),
        ({"x86_64": android_library("x86_64", needed=ANDROID_NEEDED + ("libstdc++.so.6",))},
         {"x86_64": good("x86_64")}, False, "needs libstdc++.so.6"),
        ({"x86": android_library("x86")}, {}, False, "the record of what x86 was built with"),
        ({"x86": android_library("x86")}, {"x86": good("x86_64")}, False, "built for x86_64, found in x86's"),
        ({"x86": android_library("x86")}, {"x86": record(version, "x86", stl="c++_static")}, False,
         "C++ runtime c++_static"),
        ({"x86": android_library("x86")}, {"x86": record(version, "x86", api=None)}, False, "recorded no api"),
        ({"x86": android_library("x86")}, {"x86": record(version, "x86", ndk=None)}, False, "recorded no ndk"),
        ({"x86": android_library("x86")}, {"x86": {"version": version, "system": "Linux"}}, False,
         "built for Linux"),
        ({"x86": android_library("x86")}, {"x86": {"system": "Android"}}, False, "no version of this library"),
        ({abi: android_library(abi) for abi in ("x86", "arm64-v8a")},
         {"x86": good("x86"), "arm64-v8a": record(version, "arm64-v8a", ndk=25)}, False,
         "different NDK major versions: arm64-v8a 25, x86 23"),
        ({abi: android_library(abi) for abi in ("x86", "arm64-v8a")},
         {"x86": good("x86"), "arm64-v8a": record(version + ".1", "arm64-v8a")}, False,
         "different versions of this library"),
    ]
    for libraries, records, stand_ins, reason in refused:
        status, output = pack(args.packer, args.work, libraries, records, stand_ins)
        check(status != 0 and reason in output, "%s: %s not refused for '%s': %s"
              % (sorted(libraries), "packed" if status == 0 else "", reason, output.strip()))

    for failure in failures:
        print("FAIL:", failure)
    if failures:
        sys.exit(1)
    print("AAR layout and metadata as expected for %s as a stand-in and for the four ABIs; every fault refused"
          % args.abi)


if __name__ == "__main__":
    main()
