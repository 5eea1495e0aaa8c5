#!/usr/bin/env python3
"""Packs the Android builds and the header into an AAR with Prefab metadata,
in a local Maven repository, for Gradle's native dependencies.

usage: android-aar.py --libs DIR --ndk MAJOR --repository REPO

DIR holds jniLibs/<abi>/libmd5.so for some or all of the four Android ABIs,
as scripts/android-libs.sh lays them out. The AAR goes to
REPO/local/md5/md5/<version>/md5-<version>.aar beside its POM; an app takes
it with `implementation("local.md5:md5:<version>")` and that repository,
with Prefab enabled (see docs/android.md).

Each library is checked before it is packed: an ELF shared object of its
ABI's class and machine, and on the 64-bit ABIs with every loadable segment
aligned for 16 KiB pages. The API level of each ABI is the one its preset
builds for; MAJOR is the NDK's major version (23 for r23c), or it is read
from $ANDROID_NDK/source.properties. The archive holds the manifest, an
empty classes.jar (which Gradle expects in every AAR) and the prefab/ tree,
and nothing else; its entries carry a fixed time, so the same inputs give
the same bytes.
"""
import argparse
import io
import json
import os
import re
import struct
import sys
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GROUP = "local.md5"
ARTIFACT = "md5"
PACKAGE = "local.md5.prefab"
STL = "c++_shared"
# ABI: (ELF class (1: 32-bit, 2: 64-bit), ELF machine, API level of its preset)
ABIS = {
    "x86": (1, 3, 18),
    "x86_64": (2, 62, 21),
    "armeabi-v7a": (1, 40, 18),
    "arm64-v8a": (2, 183, 21),
}
PAGE = 16384
FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def elf_problem(data, abi):
    """Why `data` is not a shared object for `abi`, or None."""
    elf_class, machine, _ = ABIS[abi]
    if len(data) < 64 or data[:4] != b"\x7fELF":
        return "not an ELF file"
    if data[4] != elf_class or data[5] != 1:
        return "not a little-endian %d-bit ELF file" % (32 if elf_class == 1 else 64)
    kind, found = struct.unpack_from("<HH", data, 16)
    if found != machine:
        return "built for ELF machine %d, not %s's (%d)" % (found, abi, machine)
    if kind != 3:
        return "not a shared object (ELF type %d)" % kind
    if elf_class == 2:
        table, = struct.unpack_from("<Q", data, 32)
        entry_size, count = struct.unpack_from("<HH", data, 54)
    else:
        table, = struct.unpack_from("<I", data, 28)
        entry_size, count = struct.unpack_from("<HH", data, 42)
    for index in range(count):
        start = table + index * entry_size
        if start + entry_size > len(data):
            return "program headers past the end of the file"
        if elf_class == 2:
            segment, _, offset, address, _, _, _, align = struct.unpack_from("<IIQQQQQQ", data, start)
        else:
            segment, offset, address, _, _, _, _, align = struct.unpack_from("<IIIIIIII", data, start)
        if segment == 1 and elf_class == 2 and (align < PAGE or offset % PAGE != address % PAGE):
            return "a loadable segment aligned to %d bytes, below %d (16 KiB pages)" % (align, PAGE)
    return None


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as handle:
        return re.search(r"project\(md5 VERSION ([0-9.]+)", handle.read()).group(1)


def ndk_major(given):
    if given:
        return given
    ndk = os.environ.get("ANDROID_NDK")
    if ndk and os.path.exists(os.path.join(ndk, "source.properties")):
        with open(os.path.join(ndk, "source.properties")) as handle:
            revision = re.search(r"Pkg\.Revision\s*=\s*(\d+)", handle.read())
        if revision:
            return int(revision.group(1))
    sys.exit("android-aar.py: give --ndk MAJOR, or ANDROID_NDK with its source.properties")


def empty_jar():
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w"):
        pass
    return buffer.getvalue()


def aar(libraries, ndk, version):
    """The archive's bytes, from {abi: library bytes}."""
    module = "prefab/modules/md5/"
    minimum = min(ABIS[abi][2] for abi in libraries)
    entries = {
        "AndroidManifest.xml": ('<?xml version="1.0" encoding="utf-8"?>\n'
                                '<manifest xmlns:android="http://schemas.android.com/apk/res/android"\n'
                                '    package="%s">\n'
                                '    <uses-sdk android:minSdkVersion="%d" />\n'
                                '</manifest>\n' % (PACKAGE, minimum)).encode(),
        "classes.jar": empty_jar(),
        "prefab/prefab.json": json.dumps({"schema_version": 2, "name": "md5", "version": version,
                                          "dependencies": []}, indent=2).encode() + b"\n",
        module + "module.json": json.dumps({"export_libraries": [], "library_name": "libmd5"}, indent=2).encode() + b"\n",
    }
    with open(os.path.join(ROOT, "include", "md5.h"), "rb") as handle:
        entries[module + "include/md5.h"] = handle.read()
    for abi, data in libraries.items():
        folder = module + "libs/android.%s/" % abi
        entries[folder + "abi.json"] = json.dumps({"abi": abi, "api": ABIS[abi][2], "ndk": ndk, "stl": STL,
                                                   "static": False}, indent=2).encode() + b"\n"
        entries[folder + "libmd5.so"] = data
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in sorted(entries):
            info = zipfile.ZipInfo(name, FIXED_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, entries[name])
    return buffer.getvalue()


def pom(version):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<project xmlns="http://maven.apache.org/POM/4.0.0">\n'
            '  <modelVersion>4.0.0</modelVersion>\n'
            '  <groupId>%s</groupId>\n'
            '  <artifactId>%s</artifactId>\n'
            '  <version>%s</version>\n'
            '  <packaging>aar</packaging>\n'
            '</project>\n' % (GROUP, ARTIFACT, version)).encode()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--libs", required=True, help="the folder that holds jniLibs/<abi>/libmd5.so")
    parser.add_argument("--ndk", type=int, help="the NDK's major version")
    parser.add_argument("--repository", required=True, help="the local Maven repository to write to")
    args = parser.parse_args()

    jni_libs = os.path.join(args.libs, "jniLibs")
    found = sorted(os.listdir(jni_libs)) if os.path.isdir(jni_libs) else []
    unknown = [abi for abi in found if abi not in ABIS]
    if unknown or not found:
        sys.exit("android-aar.py: %s must hold folders of the ABIs %s only, and at least one; found %s"
                 % (jni_libs, ", ".join(sorted(ABIS)), found))
    libraries = {}
    for abi in found:
        path = os.path.join(jni_libs, abi, "libmd5.so")
        if not os.path.isfile(path):
            sys.exit("android-aar.py: no %s" % path)
        with open(path, "rb") as handle:
            data = handle.read()
        problem = elf_problem(data, abi)
        if problem:
            sys.exit("android-aar.py: %s: %s" % (path, problem))
        libraries[abi] = data

    version = project_version()
    folder = os.path.join(args.repository, *GROUP.split("."), ARTIFACT, version)
    os.makedirs(folder, exist_ok=True)
    base = os.path.join(folder, "%s-%s" % (ARTIFACT, version))
    with open(base + ".aar", "wb") as handle:
        handle.write(aar(libraries, ndk_major(args.ndk), version))
    with open(base + ".pom", "wb") as handle:
        handle.write(pom(version))
    print(base + ".aar: " + ", ".join(found))


if __name__ == "__main__":
    main()
