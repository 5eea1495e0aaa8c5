#!/usr/bin/env python3
"""Models the block loops of the compression function and the SIMD lane
kernels with llvm-mca, for CPUs that cannot be timed here.

usage: lane_model.py --target TRIPLE [--flags "..."] --cpu CPU [--cpu CPU]...

Builds, with clang, the scalar compression function (a multi-block call of
md5_detail::compress) and each lane kernel of the target's instruction sets,
takes each one's block loop from the assembly (the loop whose backward branch
spans the most instructions), and asks llvm-mca for its throughput. Prints
cycles per block for each loop and CPU: per call, and per lane-block (a call
block divided by the kernel's lanes); and how many rotations the loop holds
(64 for a scalar loop that rotates in one instruction per step). These are models of steady state with
warm caches, not measurements. Needs clang and Debian's llvm-14 (llvm-mca-14),
and for cross targets the cross headers that scripts/test-all.sh installs.
"""
import argparse
import os
import re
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
# (source, function name fragment, lanes) per instruction set.
KERNELS = {
    "aarch64": [("src/digest/lanes/neon.cpp", "compress_neon_x%d", 4)],
    # Not built for 32-bit ARM (see the README); modelled to show why.
    "arm": [("src/digest/lanes/neon.cpp", "compress_neon_x%d", 4)],
    "x86_64": [("src/digest/lanes/sse2.cpp", "compress_sse2_x%d", 4),
               ("src/digest/lanes/avx2.cpp", "compress_avx2_x%d", 8),
               ("src/digest/lanes/avx512.cpp", "compress_avx512_x%d", 16)],
}


def assembly(source, target, flags):
    command = ["clang++", "--target=" + target, "-std=c++14", "-O3", "-S", "-o", "-",
               "-I" + os.path.join(ROOT, "src/digest"), "-I" + os.path.join(ROOT, "src/digest/lanes"),
               "-I" + os.path.join(ROOT, "include")] + flags + [source]
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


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
    # body with BEQ or BNE).
    calls = [line.split()[1] for line in body
             if re.match(r"^\s+(b|b\.w|b\.?(eq|ne)(\.w)?|jmp|je|jne)\s+[_A-Za-z]", line)]
    several_blocks = [call for call in calls if "compress_many" in call]
    if several_blocks:
        return function_body(text, several_blocks[0])
    if len(calls) == 1 and not any(re.match(r"^\.L", line) for line in body):
        return function_body(text, calls[0])
    return body


def block_loop(body):
    """The instructions of the loop with the longest backward branch."""
    labels = {}
    instructions = []  # (label set before it, text)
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


def cycles(loop, target, cpu):
    with tempfile.NamedTemporaryFile("w", suffix=".s", delete=False) as handle:
        handle.write("\n".join(loop) + "\n")
        path = handle.name
    try:
        run = subprocess.run(["llvm-mca-14", "-mtriple=" + target, "-mcpu=" + cpu, "-iterations=50", path],
                             capture_output=True, text=True)
    finally:
        os.unlink(path)
    if run.returncode != 0:
        return None  # the CPU lacks the loop's instructions
    report = run.stdout
    total = int(re.search(r"Total Cycles:\s+(\d+)", report).group(1))
    return total / 50.0


def main():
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
        loops.append(("scalar", 1, block_loop(function_body(assembly(scalar_source, args.target, flags),
                                                             "md5_detail8compressE"))))
    finally:
        os.unlink(scalar_source)
    for source, pattern, lanes in KERNELS.get(architecture, []):
        text = assembly(os.path.join(ROOT, source), args.target, flags)
        for groups in (1, 2, 3, 4):
            name = pattern % groups
            if re.search(r"%s" % name, text):
                loops.append((name, lanes * groups, block_loop(function_body(text, name))))

    print("| loop | lanes | instructions | rotations | " + " | ".join(args.cpu) + " |")
    print("|---|---|---|---|" + "---|" * len(args.cpu))
    for name, lanes, loop in loops:
        figures = []
        for cpu in args.cpu:
            per_call = cycles(loop, args.target, cpu)
            if per_call is None:
                figures.append("—")
                continue
            figures.append("%.0f (%.1f a lane)" % (per_call, per_call / lanes) if lanes > 1 else "%.0f" % per_call)
        # A scalar rotation is one ROR (or, on 32-bit ARM, an operand of an
        # ADD); the lanes rotate with shifts instead.
        rotations = sum(1 for line in loop if re.search(r"\b(ror|rol)[lwq]?\b", line))
        print("| %s | %d | %d | %d | %s |" % (name, lanes, len(loop), rotations, " | ".join(figures)))


if __name__ == "__main__":
    main()
