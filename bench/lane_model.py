#!/usr/bin/env python3
"""Models the block loops of the compression function and the SIMD lane
kernels with llvm-mca, for CPUs that cannot be timed here.

usage: lane_model.py --target TRIPLE [--flags "..."] --cpu CPU [--cpu CPU]...
                     [--peer SHARED_OBJECT] [--check COSTS]
                     [--big CPU]... [--little CPU]...

Builds, with clang and the library's own code generation flags (-O3,
-DNDEBUG, position-independent code and the hardening options), the scalar
compression function (a multi-block call of md5_detail::compress) and each
lane kernel of the target's instruction sets, takes each one's block loop
from the assembly (the loop whose backward branch spans the most
instructions), and asks llvm-mca for its throughput. Prints cycles per
block for each loop and scheduling model: per call, and per lane-block (a
call block divided by the kernel's lanes); and how many rotations the loop
holds (64 for a scalar loop that rotates in one instruction per step).
Then each loop's cost as the engine tables in dispatch.cpp count it: the
time of one call per block, the scalar function's being 16.

--peer takes a shared object's own multi-buffer MD5 loops (Intel's
ipsec-mb: its SSE and AVX2 ones, each of two register groups) from its
machine code (objdump; the library is stripped, so a loop is known by the
shift counts of MD5's rotations) and models them beside the library's.

--check takes a cost table (as dispatch.cpp holds one) and prints the
engines it chooses on each model and what that loses against the model's
own best choice.

--big and --little name CPUs (among --cpu) between which a thread may
move (a phone's big and little cores): the script finds one cost table
for all of them, whose choice at each number of busy messages loses at
most 5% on every little core's model (or, where no engine does, the least
any can) and of those loses least on the big cores' models, and prints
what it and each model's own costs lose on every model named.

llvm-mca is given the loop alone, so it must be told the instruction set
the compiler wrote: Thumb-2 code is read with a thumbv7a triple, which the
script takes from the assembly. Any message llvm-mca gives about the input
(a parse error drops the instruction and still exits 0) stops the script;
only an instruction that a CPU's model has no figures for (AVX-512 on Zen 3)
leaves that CPU's cell empty, and so does a loop of an instruction set
that clang does not enable for -march=CPU.

LLVM gives several CPUs one scheduling model (Cortex-A76 and X1 that of
the A57, Goldmont and Tremont that of Silvermont, Gracemont that of Alder
Lake's P-core), and for a name it does not know it warns and runs a generic
model. The script prints, for each CPU name, the model LLVM really used,
named by its resources as llvm-mca lists them ("A57UnitB" ... -> "A57
model"); it leaves out a name LLVM does not know, or knows without a model
(the A7, A53 and A55 for AArch32), saying so. The CPUs that share a model
and give the same figures share a column.

These are models of steady state with warm caches, not measurements. Needs
clang, Debian's llvm-19 (llvm-mca-19; installed with apt-get where it is
missing and the script runs as root; llvm-mca-14 with a warning where it
cannot be had, whose models are fewer), binutils' objdump for --peer, and
for cross targets the cross headers that scripts/test-all.sh installs.
"""
import argparse
import itertools
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from fractions import Fraction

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
# (source, function name pattern, lanes, the macro a CPU that runs it has
# with -march=CPU, where CPUs differ)
X86_KERNELS = [("src/digest/lanes/sse2.cpp", "compress_sse2_x%d", 4, "__SSE2__"),
               ("src/digest/lanes/avx2.cpp", "compress_avx2_x%d", 8, "__AVX2__"),
               ("src/digest/lanes/avx512.cpp", "compress_avx512_x%d", 16, "__AVX512F__")]
NEON_KERNELS = [("src/digest/lanes/neon.cpp", "compress_neon_x%d", 4, None)]
# (architecture pattern, [(source, function name pattern, lanes)]).
KERNELS = [(r"x86_64|i[3-6]86", X86_KERNELS),
           (r"aarch64", NEON_KERNELS),
           (r"arm|thumb", NEON_KERNELS)]
# What llvm-mca's resource prefixes abbreviate.
MODEL_NAMES = {"SLM": "Silvermont", "HW": "Haswell", "SKX": "Skylake-AVX512", "SKL": "Skylake",
               "ICX": "Ice Lake Server", "SB": "Sandy Bridge", "BW": "Broadwell", "Zn": "Zen",
               "Zn2": "Zen 2", "Zn3": "Zen 3", "Zn4": "Zen 4", "ADLP": "Alder Lake P-core",
               "N1": "Neoverse N1", "N2": "Neoverse N2", "V1": "Neoverse V1", "Cy": "Cyclone"}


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


def cpu_macros(target, cpu):
    """The macros clang defines for code built for the CPU (-march=CPU), or
    None where clang does not know it."""
    run = subprocess.run(["clang++", "--target=" + target, "-march=" + cpu, "-dM", "-E", "-x", "c++", "/dev/null"],
                         capture_output=True, text=True)
    if run.returncode != 0:
        return None
    return {line.split()[1] for line in run.stdout.splitlines() if line.startswith("#define ")}


def llvm_mca():
    """llvm-mca 19, installed where it is missing and the script may; else
    llvm-mca 14, with a warning."""
    if shutil.which("llvm-mca-19") is None and os.geteuid() == 0 and shutil.which("apt-get"):
        print("installing llvm-19 (llvm-mca-19)", file=sys.stderr)
        environment = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "install", "-y", "-qq", "llvm-19"], stdout=sys.stderr, env=environment)
    for name in ("llvm-mca-19", "llvm-mca-14"):
        if shutil.which(name):
            if name != "llvm-mca-19":
                print("warning: no llvm-mca-19; %s has fewer models (no Cortex-A510, Neoverse or Zen 4)"
                      % name, file=sys.stderr)
            return name
    sys.exit("needs llvm-mca-19 (Debian's llvm-19) or llvm-mca-14")


# What llvm-mca says of a CPU name it cannot model: ("unknown", ...) for a
# name it does not know (it warns, then runs the target's generic model),
# ("no model", ...) for one it knows without a scheduling model.
UNMODELLED = [(r"is not a recognized processor", "unknown to LLVM (it would run a generic model)"),
              (r"unable to find instruction-level scheduling information", "no scheduling model in LLVM")]


def cycles(mca, loop, triple, features, cpu):
    """Cycles per iteration and the model's name; None where the model has
    no figures for one of the loop's instructions; (None, why) where LLVM
    has no model for the CPU."""
    with tempfile.NamedTemporaryFile("w", suffix=".s", delete=False) as handle:
        handle.write("\n".join(loop) + "\n")
        path = handle.name
    try:
        run = subprocess.run([mca, "-mtriple=" + triple, "-mcpu=" + cpu, "-iterations=50"] + features + [path],
                             capture_output=True, text=True)
    finally:
        os.unlink(path)
    messages = [line for line in run.stderr.splitlines() if line.strip()]
    for pattern, why in UNMODELLED:
        if any(re.search(pattern, line) for line in messages):
            return None, why
    if run.returncode != 0 and any("found an unsupported instruction" in line for line in messages):
        return None
    if run.returncode != 0 or messages:
        sys.exit("%s (%s, %s) did not take the loop as it is:\n%s"
                 % (mca, triple, cpu, "\n".join(messages[:20]) or run.stdout[:2000]))
    total = int(re.search(r"Total Cycles:\s+(\d+)", run.stdout).group(1))
    return total / 50.0, model_name(run.stdout)


# The shift counts of MD5's rotations: a loop that shifts left by all of
# them is an MD5 block loop.
MD5_SHIFTS = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21}


def peer_loops(shared_object):
    """The multi-buffer MD5 block loops of a stripped shared object, from
    objdump: each a backward branch over a span that shifts left by every
    MD5 rotation count. Named by their instructions (SSE without VEX, AVX
    with VEX on 128 bits, AVX2 on 256); lanes from the rotations by 7 (four
    per block and register group). Branches are dropped, as llvm-mca cannot
    follow them."""
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", shared_object],
                             check=True, capture_output=True, text=True).stdout
    instructions = []
    for line in listing.splitlines():
        match = re.match(r"^\s+([0-9a-f]+):\t(\S+)\s*(.*)$", line)
        if match:
            instructions.append((int(match.group(1), 16), match.group(2), match.group(3).split("#")[0].strip()))
    index = {address: i for i, (address, _, _) in enumerate(instructions)}
    loops = []
    for end, (address, mnemonic, operands) in enumerate(instructions):
        target = re.match(r"([0-9a-f]+)\b", operands)
        if not mnemonic.startswith("j") or not target:
            continue
        start = index.get(int(target.group(1), 16))
        # A loop over one block of MD5 holds more than 64 steps' worth of
        # instructions, and far less than a function of many.
        if start is None or not 300 < end - start < 5000:
            continue
        body = instructions[start:end + 1]
        shifts = {int(m.group(1), 16) for _, name, ops in body if "psll" in name
                  for m in [re.match(r"\$0x([0-9a-f]+),", ops)] if m}
        if not MD5_SHIFTS <= shifts:
            continue
        width = 8 if any("%ymm" in ops for _, _, ops in body) else 4
        kind = "AVX2" if width == 8 else "AVX" if any(name.startswith("vp") for _, name, _ in body) else "SSE"
        groups = sum(1 for _, name, ops in body if "psll" in name and ops.startswith("$0x7,")) // 4
        loop = ["%s %s" % (name, ops) for _, name, ops in body if not name.startswith("j")]
        loops.append(("peer %s, %d groups" % (kind, groups), width * groups, loop))
    if not loops:
        sys.exit("no MD5 block loop found in " + shared_object)
    return sorted(loops)


def pick(lanes, costs, busy):
    """The engine the scheduler picks for `busy` messages: the most lanes
    used per cost, on a tie the one dispatch.cpp lists first, which is the
    later loop here (loops go narrowest first, as engines go widest)."""
    return max(range(len(lanes)), key=lambda e: (Fraction(min(busy, lanes[e]), costs[e]), e))


def choice_losses(lanes, costs_by_model, chooser):
    """For each model, the worst fraction of its best speed lost at any
    number of busy messages when the engine is chosen by `chooser`'s costs,
    and where (past the most lanes nothing changes)."""
    losses = {}
    for model, costs in costs_by_model.items():
        worst = (0.0, 0)
        for busy in range(1, max(lanes) + 1):
            def speed(e):
                return Fraction(min(busy, lanes[e]), costs[e])
            best = max(speed(e) for e in range(len(lanes)))
            worst = max(worst, (float(1 - speed(pick(lanes, chooser, busy)) / best), busy))
        losses[model] = worst
    return losses


def shared_costs(lanes, costs_by_model, big, little, limit=0.05):
    """Costs for every model at once (the scalar function's kept at its
    16), and the engine they choose for each number of busy messages. At
    each number, the engine loses at most `limit` on every little core's
    model, or where no engine does, the least that any can; of the choices
    that keep to that, the one that loses least on the big cores' models
    (the worst loss, then the sum), whose costs pick it. Costs range over 1
    to twice the highest model's."""
    engines = range(len(lanes))
    most = max(lanes)
    scalar = next(e for e in engines if lanes[e] == 1)

    def loss(model, e, busy):
        costs = costs_by_model[model]
        best = max(Fraction(min(busy, lanes[o]), costs[o]) for o in engines)
        return float(1 - Fraction(min(busy, lanes[e]), costs[e]) / best)

    allowed = []
    for busy in range(1, most + 1):
        worst = {e: max([loss(model, e, busy) for model in little] or [0.0]) for e in engines}
        bound = max(limit, min(worst.values()))
        allowed.append({e for e in engines if worst[e] <= bound})

    # Engines by lanes: a wider engine, once it wins, keeps winning as more
    # messages are busy, so a choice is the engine for each busy count,
    # never narrower than the one before.
    by_lanes = sorted(engines, key=lambda e: lanes[e])
    if math.comb(most + len(lanes) - 1, len(lanes) - 1) > 100000:
        sys.exit("--big and --little: too many engines and lanes to try every choice (ARM's are few)")
    choices = []

    def extend(choice):
        if len(choice) == most:
            big_losses = [loss(model, e, busy) for model in big for busy, e in enumerate(choice, 1)]
            choices.append((max(big_losses or [0.0]), sum(big_losses), tuple(choice)))
            return
        for e in by_lanes[by_lanes.index(choice[-1]) if choice else 0:]:
            if e in allowed[len(choice)]:
                extend(choice + [e])
    extend([])
    ceiling = 2 * max(max(costs) for costs in costs_by_model.values())
    for _, _, choice in sorted(choices):
        found = costs_for_choice(lanes, choice, scalar, ceiling)
        if found:
            return found, choice
    return None, None


def runs(choice):
    """(first busy count, engine, the counts of the run) for each run of one
    engine in a choice by busy count."""
    busy = 1
    for e, run in itertools.groupby(choice):
        run = list(run)
        yield busy, e, run
        busy += len(run)


def costs_for_choice(lanes, choice, scalar, ceiling):
    """Integer costs (the scalar function's 16) under which the scheduler
    picks choice[busy - 1] for every busy count, or None. The engines are
    fixed narrowest first, each over the range that the comparisons with
    those already fixed leave it (at most `ceiling`)."""
    order = sorted((e for e in range(len(lanes)) if e != scalar), key=lambda e: lanes[e])

    def bounds(costs, x):
        low, high = Fraction(1), Fraction(ceiling)
        for busy in range(1, len(choice) + 1):
            e = choice[busy - 1]
            for o in range(len(lanes)):
                if o == e or (x != e and x != o) or costs[e if x == o else o] is None:
                    continue
                # The chosen engine beats one listed before it in
                # dispatch.cpp (a later loop) strictly, and one after it at
                # least as well: m_e / c_e against m_o / c_o.
                m_e, m_o = min(busy, lanes[e]), min(busy, lanes[o])
                strict = o > e
                if x == e:
                    bound = Fraction(m_e * costs[o], m_o)
                    high = min(high, bound - 1 if strict and bound.denominator == 1 else bound)
                else:
                    bound = Fraction(m_o * costs[e], m_e)
                    low = max(low, bound + 1 if strict and bound.denominator == 1 else bound)
        return math.ceil(low), math.floor(high)

    def search(costs, rest):
        if not rest:
            return costs if all(pick(lanes, costs, busy) == choice[busy - 1]
                                for busy in range(1, len(choice) + 1)) else None
        low, high = bounds(costs, rest[0])
        for cost in range(low, high + 1):
            trial = list(costs)
            trial[rest[0]] = cost
            found = search(trial, rest[1:])
            if found:
                return found
        return None
    return search([16 if e == scalar else None for e in range(len(lanes))], order)


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quietly, under | head
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--target", required=True)
    parser.add_argument("--flags", default="")
    parser.add_argument("--cpu", action="append", required=True)
    parser.add_argument("--peer", help="a shared object whose MD5 block loops to model beside the library's")
    parser.add_argument("--check", metavar="COSTS",
                        help="costs to check on every model, one per loop of the costs table, comma-separated")
    parser.add_argument("--big", action="append", default=[], help="a big core among --cpu")
    parser.add_argument("--little", action="append", default=[], help="a little core among --cpu")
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
    needs = [None]  # what each loop needs of the CPU
    for source, pattern, lanes, macro in kernels:
        text = assembly(os.path.join(ROOT, source), args.target, flags)
        for groups in (1, 2, 3, 4):
            name = pattern % groups
            if re.search(r"%s" % name, text):
                loops.append((name, lanes * groups, block_loop(function_body(text, name))))
                needs.append(macro)

    if args.peer:
        if not re.match(r"x86_64", architecture):
            sys.exit("--peer: the peer's loops are x86-64 code; give --target x86_64-...")
        peers = peer_loops(args.peer)
        loops += peers
        needs += [{"SSE": "__SSE2__", "AVX": "__AVX__", "AVX2": "__AVX2__"}[name.split()[1].rstrip(",")]
                  for name, _, _ in peers]

    mca = llvm_mca()
    # figures[cpu] = ([cycles per loop], model)
    figures = {}
    print("%s -mtriple=%s%s; the model LLVM used for each CPU name:"
          % (mca, triple, "".join(" " + feature for feature in features)))
    for cpu in args.cpu:
        results = [cycles(mca, loop, triple, features, cpu) for _, _, loop in loops]
        unmodelled = next((result[1] for result in results if result and result[0] is None), None)
        if unmodelled:
            print("- %s: %s, left out" % (cpu, unmodelled))
            continue
        models = {result[1] for result in results if result}
        if len(models) != 1:
            sys.exit("%s: no loop modelled, or several models: %s" % (cpu, sorted(models)))
        # A model gives figures for instructions its CPU lacks (Haswell's
        # for AVX-512): a loop the CPU cannot run gets none.
        has = cpu_macros(args.target, cpu) if any(needs) else set()
        figures[cpu] = ([result[0] if result and (not need or has is None or need in has) else None
                         for result, need in zip(results, needs)], models.pop())
        print("- %s: %s%s" % (cpu, figures[cpu][1], "" if has is not None else
                              " (clang does not know the name: every loop the model has figures for is kept)"))
    columns = []  # (model, [cpu], [cycles per loop])
    for cpu in args.cpu:
        if cpu not in figures:
            continue
        per_loop, model = figures[cpu]
        same = next((column for column in columns if column[0] == model and column[2] == per_loop), None)
        if same:
            same[1].append(cpu)
        else:
            columns.append((model, [cpu], per_loop))
    if not columns:
        sys.exit("no CPU given has a model")
    headers = ["%s (%s)" % (model, ", ".join(cpus)) for model, cpus, _ in columns]

    print()
    print("Cycles per block, a call and (in brackets) a lane:")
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

    # The engines' costs as dispatch.cpp counts them: a call per block, the
    # scalar function 16, on each model. The peer's loops are not engines.
    engines = [index for index, (name, _, _) in enumerate(loops) if not name.startswith("peer")]
    # An engine a model has no figures for (AVX-512 on Zen 3) is one the CPU
    # cannot run: None.
    costs = {}
    for model, cpus, per_loop in columns:
        costs["%s (%s)" % (model, ", ".join(cpus))] = [
            None if per_loop[index] is None else max(1, round(16 * per_loop[index] / per_loop[0]))
            for index in engines]
    print()
    print("Costs (the scalar function: 16):")
    print()
    print("| model | " + " | ".join("%s (%d)" % (loops[i][0], loops[i][1]) for i in engines) + " |")
    print("|---|" + "---|" * len(engines))
    for model, row in costs.items():
        print("| %s | %s |" % (model, " | ".join("—" if cost is None else str(cost) for cost in row)))

    lanes = [loops[i][1] for i in engines]
    if args.check:
        table = [int(cost) for cost in args.check.split(",")]
        if len(table) != len(engines):
            sys.exit("--check: %d costs for %d engines" % (len(table), len(engines)))
        print()
        print("The engines that costs %s choose on each model (among those it runs), and the most" % args.check)
        print("they lose against the model's own best choice at any number of busy messages:")
        print()
        print("| model | chosen, by busy messages | worst loss (busy messages) |")
        print("|---|---|---|")
        for model, row in costs.items():
            runnable = [e for e in range(len(engines)) if row[e] is not None]
            sub_lanes = [lanes[e] for e in runnable]
            chooser = [table[e] for e in runnable]
            choice = [runnable[pick(sub_lanes, chooser, busy)] for busy in range(1, max(sub_lanes) + 1)]
            loss, where = choice_losses(sub_lanes, {model: [row[e] for e in runnable]}, chooser)[model]
            print("| %s | %s | %.1f%% (%d) |" % (model, ", ".join(
                "%d%s %s" % (busy, "" if len(run) == 1 else "-%d" % (busy + len(run) - 1), loops[engines[e]][0])
                for busy, e, run in runs(choice)), 100 * loss, where))

    if args.big or args.little:
        cpus_of = {"%s (%s)" % (model, ", ".join(cpus)): cpus for model, cpus, _ in columns}
        big = [model for model in costs if set(cpus_of[model]) & set(args.big)]
        little = [model for model in costs if set(cpus_of[model]) & set(args.little)]
        both = big + little
        if any(None in costs[model] for model in both):
            sys.exit("--big and --little: every engine must run on every core named")
        found, choice = shared_costs(lanes, costs, big, little)
        choosers = [(model + "'s", costs[model]) for model in both]
        if found:
            choosers.append(("shared: " + ", ".join(str(cost) for cost in found), found))
            print()
            print("Shared costs %s choose, by busy messages: %s" % (", ".join(str(cost) for cost in found), ", ".join(
                "%d%s %s" % (busy, "" if len(run) == 1 else "-%d" % (busy + len(run) - 1), loops[engines[e]][0])
                for busy, e, run in runs(choice))))
        print()
        print("The engines chosen by each set of costs, and the most they lose on each model against")
        print("its own best choice at any number of busy messages (at how many):")
        print()
        print("| costs | " + " | ".join("%s, %s" % (model, "big" if model in big else "little")
                                       for model in both) + " |")
        print("|---|" + "---|" * len(both))
        for name, chooser in choosers:
            losses = choice_losses(lanes, {model: costs[model] for model in both}, chooser)
            print("| %s | %s |" % (name, " | ".join("%.1f%% (%d)" % (100 * losses[model][0], losses[model][1])
                                                   for model in both)))


if __name__ == "__main__":
    main()
