#!/usr/bin/env python3
"""Packs the Android builds and the header into an AAR with Prefab metadata,
in a local Maven repository, for Gradle's native dependencies.

usage: android-aar.py --libs DIR --repository REPO [--linux-stand-ins]

DIR is what scripts/android-libs.sh lays out: jniLibs/<abi>/libmd5.so for
some or all of the four Android ABIs, and built-with/<abi>.json, the record
that each ABI's build wrote (md5-build.json in its build folder): the
library's version, and the API level, NDK version and C++ runtime it was
built with. The AAR goes to REPO/local/md5/md5/<version>/md5-<version>.aar
beside its POM; an app takes it with `implementation("local.md5:md5:<version>")`
and that repository, with Prefab enabled (see docs/android.md).

Each library is checked before it is packed, and refused unless it is an
Android library of its ABI as its record describes it: an ELF shared object
of the ABI's class and machine, with the soname libmd5.so, needing
libc++_shared.so and no versioned library (libstdc++.so.6, libc.so.6), with
no symbol version of glibc or GCC's runtime libraries, and on the 64-bit
ABIs with every loadable segment aligned for 16 KiB pages; built by the NDK
for the shared C++ runtime, all ABIs by one NDK major version and of one
version of this library. The metadata (abi.json, the manifest's
minSdkVersion, the version) is taken from the records.

--linux-stand-ins packs the Linux builds that `android-libs.sh
--linux-stand-ins` lays out, for trying the layout where there is no NDK:
only their ELF class, machine, type and alignment are checked, each abi.json
gives the lowest API level of its ABI and NDK 0 (no NDK built them), and the
version is marked <version>-linux-stand-ins, so that the package never
passes for a release.

The archive holds the manifest, an empty classes.jar (which Gradle expects
in every AAR), META-INF/LICENSE and the prefab/ tree, in Prefab's schema 1,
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
LICENSE_NAME = "MIT"
# The interface passes std::string, so library and app share one runtime.
STL = "c++_shared"
STL_LIBRARY = "libc++_shared.so"
SONAME = "libmd5.so"
STAND_IN_MARK = "-linux-stand-ins"
# ABI: (ELF class (1: 32-bit, 2: 64-bit), ELF machine, lowest API level)
ABIS = {
    "x86": (1, 3, 18),
    "x86_64": (2, 62, 21),
    "armeabi-v7a": (1, 40, 18),
    "arm64-v8a": (2, 183, 21),
}
PAGE = 16384
FIXED_TIME = (1980, 1, 1, 0, 0, 0)
# Symbol versions that only glibc and GCC's runtime libraries (libstdc++,
# libgcc_s) define.
LINUX_VERSION = re.compile(r"^(GLIBC|GLIBCXX|CXXABI|GCC)_")
PT_LOAD, PT_DYNAMIC = 1, 2
DT_NEEDED, DT_STRTAB, DT_STRSZ, DT_SONAME = 1, 5, 10, 14
DT_VERNEED, DT_VERNEEDNUM = 0x6FFFFFFE, 0x6FFFFFFF


class ElfError(Exception):
    pass


class Elf:
    """The parts of a little-endian ELF file that tell what it is and what
    it needs at load time."""

    def __init__(self, data):
        self.data = data
        if len(data) < 64 or data[:4] != b"\x7fELF":
            raise ElfError("not an ELF file")
        self.elf_class = data[4]
        if self.elf_class not in (1, 2) or data[5] != 1:
            raise ElfError("not a little-endian ELF file")
        self.kind, self.machine = struct.unpack_from("<HH", data, 16)
        if self.elf_class == 2:
            table, = struct.unpack_from("<Q", data, 32)
            entry_size, count = struct.unpack_from("<HH", data, 54)
        else:
            table, = struct.unpack_from("<I", data, 28)
            entry_size, count = struct.unpack_from("<HH", data, 42)
        self.segments = []  # (type, offset, address, file size, alignment)
        for index in range(count):
            start = table + index * entry_size
            if start + entry_size > len(data):
                raise ElfError("program headers past the end of the file")
            if self.elf_class == 2:
                kind, _, offset, address, _, size, _, align = struct.unpack_from("<IIQQQQQQ", data, start)
            else:
                kind, offset, address, _, size, _, _, align = struct.unpack_from("<IIIIIIII", data, start)
            self.segments.append((kind, offset, address, size, align))

    def bits(self):
        return 64 if self.elf_class == 2 else 32

    def _word(self, offset, form):
        if offset < 0 or offset + struct.calcsize(form) > len(self.data):
            raise ElfError("the dynamic section points past the end of the file")
        return struct.unpack_from(form, self.data, offset)

    def _file_offset(self, address):
        for kind, offset, start, size, _ in self.segments:
            if kind == PT_LOAD and start <= address < start + size:
                return offset + address - start
        raise ElfError("the dynamic section points outside the loaded segments")

    def _string(self, strings, index):
        end = self.data.find(b"\0", strings + index)
        if end < 0:
            raise ElfError("a dynamic string runs past the end of the file")
        return self.data[strings + index:end].decode("utf-8", "replace")

    def dynamic(self):
        """(soname or None, needed libraries, symbol versions needed)."""
        segment = next((s for s in self.segments if s[0] == PT_DYNAMIC), None)
        if segment is None:
            raise ElfError("no dynamic section")
        form = "<qQ" if self.elf_class == 2 else "<iI"
        step = struct.calcsize(form)
        entries = []
        for offset in range(segment[1], segment[1] + segment[3], step):
            tag, value = self._word(offset, form)
            if tag == 0:
                break
            entries.append((tag, value))
        table = dict(entries)
        if DT_STRTAB not in table:
            raise ElfError("a dynamic section without strings")
        strings = self._file_offset(table[DT_STRTAB])
        soname = self._string(strings, table[DT_SONAME]) if DT_SONAME in table else None
        needed = [self._string(strings, value) for tag, value in entries if tag == DT_NEEDED]
        versions = []
        if DT_VERNEED in table:
            need = self._file_offset(table[DT_VERNEED])
            for _ in range(table.get(DT_VERNEEDNUM, 0)):
                _, count, _, aux, following = self._word(need, "<HHIII")
                entry = need + aux
                for _ in range(count):
                    _, _, _, name, after = self._word(entry, "<IHHII")
                    versions.append(self._string(strings, name))
                    entry += after
                need += following
        return soname, needed, versions


def library_problems(data, abi, android):
    """Why `data` is not a library for `abi` (an Android one unless
    `android` is false): a list, empty when there is nothing against it."""
    elf_class, machine, _ = ABIS[abi]
    try:
        elf = Elf(data)
        if elf.elf_class != elf_class:
            return ["a %d-bit ELF file, not %d-bit as %s" % (elf.bits(), 32 if elf_class == 1 else 64, abi)]
        if elf.machine != machine:
            return ["built for ELF machine %d, not %s's (%d)" % (elf.machine, abi, machine)]
        if elf.kind != 3:
            return ["not a shared object (ELF type %d)" % elf.kind]
        problems = []
        for kind, offset, address, _, align in elf.segments:
            if kind == PT_LOAD and elf_class == 2 and (align < PAGE or offset % PAGE != address % PAGE):
                problems.append("a loadable segment aligned to %d bytes, below %d (16 KiB pages)" % (align, PAGE))
                break
        if not android:
            return problems
        soname, needed, versions = elf.dynamic()
    except ElfError as error:
        return [str(error)]
    if soname != SONAME:
        problems.append("soname %s, not %s: an app linked against it would ask for a file the APK does not have"
                        % (soname, SONAME))
    if STL_LIBRARY not in needed:
        problems.append("does not need %s (needs %s): not built for the shared C++ runtime"
                        % (STL_LIBRARY, ", ".join(needed) or "nothing"))
    versioned = [name for name in needed if re.search(r"\.so\.[0-9]", name)]
    if versioned:
        problems.append("needs %s, which Android does not have" % ", ".join(versioned))
    linux_versions = sorted({name for name in versions if LINUX_VERSION.match(name)})
    if linux_versions:
        problems.append("needs symbol versions of glibc or GCC's runtime (%s)" % ", ".join(linux_versions))
    return problems


def record_problems(record, abi):
    """Why an ABI's build record does not describe an NDK build of `abi` for
    the shared C++ runtime."""
    if record.get("system") != "Android":
        return ["built for %s, not by the NDK for Android (--linux-stand-ins packs Linux builds as a test package)"
                % record.get("system")]
    problems = ["the build recorded no %s" % key for key in ("abi", "api", "ndk", "stl") if record.get(key) is None]
    if record.get("abi") not in (None, abi):
        problems.append("built for %s, found in %s's folder" % (record["abi"], abi))
    if record.get("stl") not in (None, STL):
        problems.append("built with the C++ runtime %s, not %s" % (record["stl"], STL))
    return problems


def agreement_problems(records):
    """What the ABIs' records must share and do not: Prefab takes one NDK
    version and one C++ runtime for a module, and one version of the
    library makes one package."""
    problems = []
    for key, what in (("version", "versions of this library"), ("ndk", "NDK major versions"), ("stl", "C++ runtimes")):
        values = {abi: record.get(key) for abi, record in records.items() if key in record}
        if len(set(map(str, values.values()))) > 1:
            problems.append("the ABIs were built with different %s: %s"
                            % (what, ", ".join("%s %s" % (abi, values[abi]) for abi in sorted(values))))
    return problems


def empty_jar():
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w"):
        pass
    return buffer.getvalue()


def to_json(value):
    return json.dumps(value, indent=2).encode() + b"\n"


def aar(libraries, metadata, version):
    """The archive's bytes, from {abi: library bytes} and {abi: abi.json}."""
    module = "prefab/modules/md5/"
    minimum = min(entry["api"] for entry in metadata.values())
    entries = {
        "AndroidManifest.xml": ('<?xml version="1.0" encoding="utf-8"?>\n'
                                '<manifest xmlns:android="http://schemas.android.com/apk/res/android"\n'
                                '    package="%s">\n'
                                '    <uses-sdk android:minSdkVersion="%d" />\n'
                                '</manifest>\n' % (PACKAGE, minimum)).encode(),
        "classes.jar": empty_jar(),
        "prefab/prefab.json": to_json({"schema_version": 1, "name": "md5", "version": version,
                                       "dependencies": []}),
        module + "module.json": to_json({"export_libraries": [], "library_name": "libmd5"}),
    }
    for name, path in (("META-INF/LICENSE", "LICENSE"), (module + "include/md5.h", "include/md5.h")):
        with open(os.path.join(ROOT, path), "rb") as handle:
            entries[name] = handle.read()
    for abi, data in libraries.items():
        folder = module + "libs/android.%s/" % abi
        entries[folder + "abi.json"] = to_json(metadata[abi])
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
            '  <licenses>\n'
            '    <license>\n'
            '      <name>%s</name>\n'
            '      <comments>META-INF/LICENSE in the AAR</comments>\n'
            '    </license>\n'
            '  </licenses>\n'
            '</project>\n' % (GROUP, ARTIFACT, version, LICENSE_NAME)).encode()


def read_inputs(folder, stand_ins):
    """({abi: library bytes}, {abi: record}) from `folder`, or exits with
    every reason it is refused."""
    jni_libs = os.path.join(folder, "jniLibs")
    if not os.path.isdir(jni_libs):
        sys.exit("android-aar.py: %s is no folder; give --libs the OUT folder of android-libs.sh"
                 % jni_libs)
    found = sorted(os.listdir(jni_libs)) if os.path.isdir(jni_libs) else []
    unknown = [abi for abi in found if abi not in ABIS]
    if unknown or not found:
        sys.exit("android-aar.py: %s must hold folders of the ABIs %s only, and at least one; found %s"
                 % (jni_libs, ", ".join(sorted(ABIS)), found))
    libraries, records, refusals = {}, {}, []
    for abi in found:
        path = os.path.join(jni_libs, abi, "libmd5.so")
        record_path = os.path.join(folder, "built-with", abi + ".json")
        if not os.path.isfile(path):
            refusals.append("no %s" % path)
            continue
        if not os.path.isfile(record_path):
            refusals.append("no %s: the record of what %s was built with" % (record_path, abi))
            continue
        with open(path, "rb") as handle:
            libraries[abi] = handle.read()
        with open(record_path) as handle:
            try:
                records[abi] = json.load(handle)
            except ValueError as error:
                refusals.append("%s: %s" % (record_path, error))
                continue
        if not isinstance(records[abi].get("version"), str):
            refusals.append("%s: no version of this library" % record_path)
            del records[abi]
            continue
        problems = library_problems(libraries[abi], abi, android=not stand_ins)
        if not stand_ins:
            problems += record_problems(records[abi], abi)
        refusals += ["%s: %s" % (path, problem) for problem in problems]
    refusals += agreement_problems(records)
    if refusals:
        sys.exit("android-aar.py: refused:\n  " + "\n  ".join(refusals))
    return libraries, records


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                     usage=argparse.SUPPRESS)
    parser.add_argument("--libs", required=True, help="the folder that android-libs.sh wrote")
    parser.add_argument("--repository", required=True, help="the local Maven repository to write to")
    parser.add_argument("--linux-stand-ins", action="store_true",
                        help="pack Linux builds as a test package (never a release)")
    args = parser.parse_args()

    libraries, records = read_inputs(args.libs, args.linux_stand_ins)
    version = next(iter(records.values()))["version"]
    if args.linux_stand_ins:
        metadata = {abi: {"abi": abi, "api": ABIS[abi][2], "ndk": 0, "stl": STL} for abi in libraries}
        maven_version = version + STAND_IN_MARK
    else:
        metadata = {abi: {key: record[key] for key in ("abi", "api", "ndk", "stl")}
                    for abi, record in records.items()}
        maven_version = version
    folder = os.path.join(args.repository, *GROUP.split("."), ARTIFACT, maven_version)
    os.makedirs(folder, exist_ok=True)
    base = os.path.join(folder, "%s-%s" % (ARTIFACT, maven_version))
    with open(base + ".aar", "wb") as handle:
        handle.write(aar(libraries, metadata, version))
    with open(base + ".pom", "wb") as handle:
        handle.write(pom(maven_version))
    print(base + ".aar: " + ", ".join(sorted(libraries)))


if __name__ == "__main__":
    main()
