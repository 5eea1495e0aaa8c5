#!/usr/bin/env python3
"""Models the block loops of the compression function and the SIMD lane
kernels with llvm-mca, for CPUs that cannot be timed here.

usage: lane_model.py --target TRIPLE [--flags "..."] --cpu CPU [--cpu CPU]...

Builds, with clang and the library's own code generation flags (-O3,
-DNDEBUG, position-independent code and the hardening options), the scalar
compression function (a multi-block call of md5_detail::compress) and each
lane kernel of the target's instruction sets, takes each one's block loop
from the assembly (the loop whose backward branch spans the most
instructions), and asks llvm-mca for its throughput. Prints cycles per
block for each loop and scheduling model: per call, and per lane-block (a
call block divided by the kernel's lanes); and how many rotations the loop
holds (64 for a scalar loop that rotates in one instruction per step).

llvm-mca is given the loop alone, so it must be told the instruction set
the compiler wrote: Thumb-2 code is read with a thumbv7a triple, which the
script takes from the assembly. Any message llvm-mca gives about the input
(a parse error drops the instruction and still exits 0) stops the script;
only an instruction that a CPU's model has no figures for (AVX-512 on Zen 3)
leaves that CPU's cell empty.

LLVM gives several CPUs one scheduling model (Cortex-A72 and A76 that of
the A57, Goldmont and Tremont that of Silvermont), and models without any
(the ARM A7 and A53 for AArch32) are refused. The model is named by its
resources, as llvm-mca lists them ("A57UnitB" ... -> "A57 model"), and the
CPUs that share a model and give the same figures share a column.

These are models of steady state with warm caches, not measurements. Needs
clang and Debian's llvm-14 (llvm-mca-14), and for cross targets the cross
headers that scripts/test-all.sh installs.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCALAR = """
#include "compress.h"
void scalar_blocks(std::uint32_t* state, const unsigned char* data, std::size_t blocks)
{
    md5_detail::compress(state, data, blocks);
}
"""
# The objects' flags in CMakeLists.txt, for a Release build.
LIBRARY_FLAGS = ["-std=c++14", "-O3", "-DNDEBUG", "-fPIC", "-fvisibility=hidden",
                 "-fvisibility-inlines-hidden", "-fno-semantic-interposition",
                 "-fstack-protector-strong", "-D_FORTIFY_SOURCE=2"]
X86_KERNELS = [("src/digest/lanes/sse2.cpp", "compress_sse2_x%d", 4),
               ("src/digest/lanes/avx2.cpp", "compress_avx2_x%d", 8),
               ("src/digest/lanes/avx512.cpp", "compress_avx512_x%d", 16)]
NEON_KERNELS = [("src/digest/lanes/neon.cpp", "compress_neon_x%d", 4)]
# (architecture pattern, [(source, function name pattern, lanes)]).
KERNELS = [(r"x86_64|i[3-6]86", X86_KERNELS),
           (r"aarch64", NEON_KERNELS),
           (r"arm|thumb", NEON_KERNELS)]
# What llvm-mca's resource prefixes abbreviate.
MODEL_NAMES = {"SLM": "Silvermont", "HW": "Haswell", "SKX": "Skylake-AVX512", "SKL": "Skylake",
               "ICX": "Ice Lake Server", "SB": "Sandy Bridge", "BW": "Broadwell", "Zn": "Zen",
               "Zn2": "Zen 2", "Zn3": "Zen 3", "Cy": "Cyclone"}


def assembly(source, target, flags):
    command = (["clang++", "--target=" + target] + LIBRARY_FLAGS + ["-S", "-o", "-",
               "-I" + os.path.join(ROOT, "src/digest"), "-I" + os.path.join(ROOT, "src/digest/lanes"),
               "-I" + os.path.join(ROOT, "include")] + flags + [source])
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def mca_target(target, flags, text):
    """The triple and features that read the assembly as the compiler wrote
    it: on 32-bit ARM, Thumb-2 (.thumb_func) or ARM code of the -march
    version, and NEON where the compiler had it (.fpu neon), which some
    CPUs' defaults lack (LLVM's Cortex-A9)."""
    architecture, _, rest = target.partition("-")
    if not re.match(r"arm|thumb", architecture):
        return target, []
    version = re.sub(r"^(arm|thumb)", "", architecture) or "v7a"
    for flag in flags:
        march = re.match(r"-march=armv?([0-9][0-9a-z.-]*)", flag)
        if march:
            version = "v" + march.group(1).replace("-", "")
    thumb = ".thumb_func" in text or re.search(r"^\s*\.code\s+16", text, re.M)
    neon = re.search(r"^\s*\.fpu\s+neon", text, re.M)
    return ("thumb" if thumb else "arm") + version + "-" + rest, ["-mattr=+neon"] if neon else []


def function_body(text, fragment):
    """The function's lines; where it only jumps to another (a tail call to
    a shared instantiation), that one's; where a kernel picks its body by
    the number of blocks, that of the body for several blocks, which holds
    the block loop."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines)
                 if re.match(r"^[_A-Za-z0-9.$]*%s[_A-Za-z0-9.$]*:" % re.escape(fragment), line))
    body = []
    for line in lines[start + 1:]:
        if line.startswith("\t.cfi_endproc") or re.match(r"^\.Lfunc_end", line):
            break
        body.append(line)
    # Tail calls, conditional ones included (a Thumb kernel branches to its
    # body with BEQ or BNE), and plain calls (32-bit x86 calls its bodies).
    calls = [line.split()[1].split("@")[0] for line in body
             if re.match(r"^\s+(b|b\.w|b\.?(eq|ne)(\.w)?|bl|blx|jmp|je|jne|calll?)\s+[_A-Za-z]", line)]
    several_blocks = [call for call in calls if "compress_many" in call]
    if several_blocks:
        return function_body(text, several_blocks[0])
    if len(calls) == 1 and not any(re.match(r"^\.L", line) for line in body):
        return function_body(text, calls[0])
    return body


def block_loop(body):
    """The instructions of the loop with the longest backward branch."""
    labels = {}
    instructions = []
    pending = []
    for line in body:
        label = re.match(r"^(\.L[A-Za-z0-9_$]+):", line)
        if label:
            pending.append(label.group(1))
            continue
        stripped = line.strip()
        if not stripped or stripped.startswith((".", "//", "#", "@")) or stripped.endswith(":"):
            continue
        for name in pending:
            labels[name] = len(instructions)
        pending = []
        instructions.append(stripped)
    best = None
    for end, text in enumerate(instructions):
        words = re.split(r"[\s,]+", text)
        target = next((w for w in words[1:] if w in labels), None)
        if target is not None and labels[target] <= end:
            if best is None or end - labels[target] > best[1] - best[0]:
                best = (labels[target], end)
    if best is None:
        sys.exit("no loop found")
    return instructions[best[0]:best[1] + 1]


def model_name(report):
    """The scheduling model, from the common prefix of its resources'
    names: A57UnitB, A57UnitI ... -> A57; CortexA55UnitALU -> A55."""
    resources = re.search(r"^Resources:\n((?:\[.*\n)+)", report, re.M)
    if not resources:
        sys.exit("llvm-mca listed no resources:\n" + report[:2000])
    names = [line.split("-", 1)[1].strip() for line in resources.group(1).splitlines()]
    prefix = os.path.commonprefix(names)
    prefix = re.sub(r"(Unit|Port|Pipe|_)+[A-Za-z]*$", "", prefix) if len(names) > 1 else prefix
    prefix = re.sub(r"^Cortex", "", prefix)
    if prefix in MODEL_NAMES:
        return "%s (%s) model" % (prefix, MODEL_NAMES[prefix])
    return prefix + " model"


def cycles(loop, triple, features, cpu):
    """Cycles per iteration and the model's name; None where the model has
    no figures for one of the loop's instructions."""
    with tempfile.NamedTemporaryFile("w", suffix=".s", delete=False) as handle:
        handle.write("\n".join(loop) + "\n")
        path = handle.name
    try:
        run = subprocess.run(["llvm-mca-14", "-mtriple=" + triple, "-mcpu=" + cpu, "-iterations=50"] + features + [path],
                             capture_output=True, text=True)
    finally:
        os.unlink(path)
    messages = [line for line in run.stderr.splitlines() if line.strip()]
    if run.returncode != 0 and any("found an unsupported instruction" in line for line in messages):
        return None
    if run.returncode != 0 or messages:
        sys.exit("llvm-mca (%s, %s) did not take the loop as it is:\n%s"
                 % (triple, cpu, "\n".join(messages[:20]) or run.stdout[:2000]))
    total = int(re.search(r"Total Cycles:\s+(\d+)", run.stdout).group(1))
    return total / 50.0, model_name(run.stdout)


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quietly, under | head
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--target", required=True)
    parser.add_argument("--flags", default="")
    parser.add_argument("--cpu", action="append", required=True)
    args = parser.parse_args()
    flags = args.flags.split()
    architecture = args.target.split("-")[0]

    loops = []
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as handle:
        handle.write(SCALAR)
        scalar_source = handle.name
    try:
        text = assembly(scalar_source, args.target, flags)
        triple, features = mca_target(args.target, flags, text)
        loops.append(("scalar", 1, block_loop(function_body(text, "md5_detail8compressE"))))
    finally:
        os.unlink(scalar_source)
    kernels = next((sets for pattern, sets in KERNELS if re.match(pattern, architecture)), [])
    for source, pattern, lanes in kernels:
        text = assembly(os.path.join(ROOT, source), args.target, flags)
        for groups in (1, 2, 3, 4):
            name = pattern % groups
            if re.search(r"%s" % name, text):
                loops.append((name, lanes * groups, block_loop(function_body(text, name))))

    # figures[cpu] = ([cycles per loop], model)
    figures = {}
    for cpu in args.cpu:
        results = [cycles(loop, triple, features, cpu) for _, _, loop in loops]
        models = {result[1] for result in results if result}
        if len(models) != 1:
            sys.exit("%s: no loop modelled, or several models: %s" % (cpu, sorted(models)))
        figures[cpu] = ([result[0] if result else None for result in results], models.pop())
    columns = []  # (model, [cpu], [cycles per loop])
    for cpu in args.cpu:
        per_loop, model = figures[cpu]
        same = next((column for column in columns if column[0] == model and column[2] == per_loop), None)
        if same:
            same[1].append(cpu)
        else:
            columns.append((model, [cpu], per_loop))
    headers = ["%s (%s)" % (model, ", ".join(cpus)) for model, cpus, _ in columns]

    print("llvm-mca-14 -mtriple=%s%s; each column one scheduling model, with the CPUs given that use it"
          % (triple, "".join(" " + feature for feature in features)))
    print()
    print("| loop | lanes | instructions | rotations | " + " | ".join(headers) + " |")
    print("|---|---|---|---|" + "---|" * len(columns))
    for index, (name, lanes, loop) in enumerate(loops):
        cells = []
        for _, _, per_loop in columns:
            per_call = per_loop[index]
            if per_call is None:
                cells.append("—")
            elif lanes > 1:
                cells.append("%.0f (%.1f a lane)" % (per_call, per_call / lanes))
            else:
                cells.append("%.0f" % per_call)
        # A scalar rotation is one ROR (or, on 32-bit ARM, an operand of an
        # ADD); the lanes rotate with shifts instead.
        rotations = sum(1 for line in loop if re.search(r"\b(ror|rol)[lwq]?\b", line))
        print("| %s | %d | %d | %d | %s |" % (name, lanes, len(loop), rotations, " | ".join(cells)))


if __name__ == "__main__":
    main()
