#!/usr/bin/env python3
"""Packs this build's library into a Prefab AAR with scripts/android-aar.py,
as it would pack an NDK build of the same ABI, and checks the archive: its
entries and nothing else, each JSON file's fields, the header and the
library as they were given. Then packs ELF files made up for the four ABIs,
to check every ABI's metadata, and libraries the packer must refuse.

usage: check_aar.py --packer scripts/android-aar.py --library libmd5.so --abi ABI --work DIR
"""
import argparse
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# ABI: (ELF class, ELF machine, API level)
ABIS = {"x86": (1, 3, 18), "x86_64": (2, 62, 21), "armeabi-v7a": (1, 40, 18), "arm64-v8a": (2, 183, 21)}
NDK = 23
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def elf(elf_class, machine, alignments, kind=3):
    """A little-endian ELF file of that class and machine whose program
    headers are LOAD segments with these alignments, at offsets and
    addresses that agree modulo each."""
    if elf_class == 2:
        header, entry = 64, 56
        data = bytearray(b"\x7fELF" + bytes([2, 1, 1]) + bytes(9))
        data += struct.pack("<HHIQQQIHHHHHH", kind, machine, 1, 0, header, 0, 0, header, entry,
                            len(alignments), 64, 0, 0)
        for index, align in enumerate(alignments):
            data += struct.pack("<IIQQQQQQ", 1, 5, index * align, index * align, index * align, 16, 16, align)
    else:
        header, entry = 52, 32
        data = bytearray(b"\x7fELF" + bytes([1, 1, 1]) + bytes(9))
        data += struct.pack("<HHIIIIIHHHHHH", kind, machine, 1, 0, header, 0, 0, header, entry,
                            len(alignments), 40, 0, 0)
        for index, align in enumerate(alignments):
            data += struct.pack("<IIIIIIII", 1, index * align, index * align, index * align, 16, 16, 5, align)
    return bytes(data)


def pack(packer, work, libraries):
    """Runs the packer on {abi: bytes}; (exit status, output, aar path)."""
    shutil.rmtree(work, ignore_errors=True)
    for abi, data in libraries.items():
        os.makedirs(os.path.join(work, "libs", "jniLibs", abi))
        with open(os.path.join(work, "libs", "jniLibs", abi, "libmd5.so"), "wb") as handle:
            handle.write(data)
    run = subprocess.run([sys.executable, packer, "--libs", os.path.join(work, "libs"), "--ndk", str(NDK),
                          "--repository", os.path.join(work, "repo")], capture_output=True, text=True)
    version = next(line for line in open(os.path.join(ROOT, "CMakeLists.txt"))
                   if line.startswith("project(md5")).split()[2]
    folder = os.path.join(work, "repo", "local", "md5", "md5", version)
    return run.returncode, run.stdout + run.stderr, os.path.join(folder, "md5-%s.aar" % version), version


def check_archive(path, version, libraries):
    """The archive holds what an AAR with these libraries must, and no more."""
    module = "prefab/modules/md5/"
    expected = {"AndroidManifest.xml", "classes.jar", "prefab/prefab.json", module + "module.json",
                module + "include/md5.h"}
    for abi in libraries:
        expected |= {module + "libs/android.%s/abi.json" % abi, module + "libs/android.%s/libmd5.so" % abi}
    with zipfile.ZipFile(path) as archive:
        names = set(archive.namelist())
        check(names == expected, "entries: extra %s, missing %s" % (sorted(names - expected),
                                                                      sorted(expected - names)))
        if names != expected:
            return
        read = lambda name: json.loads(archive.read(name))
        check(read("prefab/prefab.json") == {"schema_version": 2, "name": "md5", "version": version,
                                             "dependencies": []}, "prefab.json")
        check(read(module + "module.json") == {"export_libraries": [], "library_name": "libmd5"},
              "module.json")
        with open(os.path.join(ROOT, "include", "md5.h"), "rb") as handle:
            check(archive.read(module + "include/md5.h") == handle.read(), "the header differs")
        for abi, data in libraries.items():
            folder = module + "libs/android.%s/" % abi
            check(read(folder + "abi.json") == {"abi": abi, "api": ABIS[abi][2], "ndk": NDK,
                                                "stl": "c++_shared", "static": False}, abi + " abi.json")
            check(archive.read(folder + "libmd5.so") == data, abi + ": the library differs")
        minimum = min(ABIS[abi][2] for abi in libraries)
        manifest = archive.read("AndroidManifest.xml").decode()
        check('android:minSdkVersion="%d"' % minimum in manifest, "manifest: " + manifest)
        with zipfile.ZipFile(io.BytesIO(archive.read("classes.jar"))) as jar:
            check(jar.namelist() == [], "classes.jar is not empty")
    check(os.path.exists(path[:-len(".aar")] + ".pom"), "no POM beside the AAR")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--packer", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--abi", required=True, choices=sorted(ABIS))
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    with open(args.library, "rb") as handle:
        built = handle.read()

    # This build, as its ABI's library.
    status, output, path, version = pack(args.packer, args.work, {args.abi: built})
    check(status == 0, "this build refused: " + output)
    if status == 0:
        check_archive(path, version, {args.abi: built})
        with open(path, "rb") as handle:
            first = handle.read()
        pack(args.packer, args.work, {args.abi: built})
        with open(path, "rb") as handle:
            check(handle.read() == first, "packing twice gave different bytes")

    # All four ABIs at once, from made-up libraries aligned as they must be.
    made_up = {abi: elf(elf_class, machine, [16384, 16384]) for abi, (elf_class, machine, _) in ABIS.items()}
    status, output, path, version = pack(args.packer, args.work, made_up)
    check(status == 0, "four ABIs refused: " + output)
    if status == 0:
        check_archive(path, version, made_up)

    # What the packer refuses, and the reason it gives.
    # This build under the other ABI of its word size.
    other = next(abi for abi in ABIS if abi != args.abi and ABIS[abi][0] == ABIS[args.abi][0])
    refused = [
        ({other: built}, "ELF machine"),
        ({"x86_64": elf(2, 62, [16384, 4096])}, "16 KiB"),
        ({"arm64-v8a": elf(2, 183, [4096])}, "16 KiB"),
        ({"x86": elf(2, 3, [16384])}, "32-bit"),
        ({"x86": elf(1, 3, [4096], kind=2)}, "not a shared object"),
        ({"armeabi-v7a": b"not a library"}, "not an ELF"),
        ({"mips": elf(1, 8, [4096])}, "ABIs"),
    ]
    for libraries, reason in refused:
        status, output, _, _ = pack(args.packer, args.work, libraries)
        check(status != 0 and reason in output, "%s: %s not refused for '%s': %s"
              % (sorted(libraries), "packed" if status == 0 else "", reason, output.strip()))
    # The 32-bit ABIs have no 16 KiB requirement.
    status, output, _, _ = pack(args.packer, args.work, {"x86": elf(1, 3, [4096]),
                                                         "armeabi-v7a": elf(1, 40, [4096])})
    check(status == 0, "32-bit ABIs with 4 KiB segments refused: " + output)

    for failure in failures:
        print("FAIL:", failure)
    if failures:
        sys.exit(1)
    print("AAR layout and metadata as expected for %s and for the four ABIs" % args.abi)


if __name__ == "__main__":
    main()
