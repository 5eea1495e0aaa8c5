#!/usr/bin/env python3
"""Times tools/md5sum against coreutils md5sum with hyperfine, whole process.

usage: md5sum_vs_coreutils.py MD5SUM [FILE]... [--workload one|many|small|tiny]
                              [--check] [--pin CPU] [--rounds N] [--one-thread]

Without FILEs, the workload's files of random bytes are made in a temporary
folder: one file of 256 MiB (one), 64 files of 4 MiB (many), 1,000 files of
4 KiB (small) or 20,000 files of 0 to 200 bytes (tiny). They are named by
number and hashed from inside that folder, so that 20,000 names fit in one
command. With --check, both tools check a list of the files made by
coreutils (`md5sum -c --quiet LIST`) instead of hashing them. --pin runs
everything on that one CPU (taskset). Both tools first run once (the files
then sit in the page cache, and the outputs are compared). Each round is one
hyperfine call that runs the two commands three times each; rounds alternate
which command goes first, so that a change in the machine's load falls on
both. Prints each tool's median over the rounds' medians and the median of
the per-round ratios (coreutils time divided by md5sum's time: above 1, the
tool is faster). With --one-thread the yardstick is the tool itself on one
thread (`--threads=1`) instead of coreutils: the ratio is then what the
threads gain.
"""
import argparse
import json
import os
import random
import shlex
import statistics
import subprocess
import sys
import tempfile


# count, smallest and largest size
WORKLOADS = {"one": (1, 256 << 20, 256 << 20), "many": (64, 4 << 20, 4 << 20),
             "small": (1000, 4 << 10, 4 << 10), "tiny": (20000, 0, 200)}


def output(command, cwd):
    return subprocess.run(command, check=True, capture_output=True, cwd=cwd).stdout


def make_files(folder, workload):
    count, smallest, largest = WORKLOADS[workload]
    sizes = random.Random(29)
    names = []
    for index in range(count):
        names.append(str(index))
        size = sizes.randint(smallest, largest)
        with open(os.path.join(folder, names[-1]), "wb") as out:
            for start in range(0, size, 1 << 20):
                out.write(os.urandom(min(size - start, 1 << 20)))
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("md5sum", help="the md5sum binary")
    parser.add_argument("files", nargs="*", help="files to hash (default: the workload's)")
    parser.add_argument("--workload", choices=WORKLOADS, default="one")
    parser.add_argument("--check", action="store_true", help="time -c --quiet of a list of the files")
    parser.add_argument("--pin", metavar="CPU", help="run both tools on this CPU only")
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--one-thread", action="store_true",
                        help="measure against the tool on one thread instead of coreutils")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        paths = [os.path.abspath(path) for path in args.files] or make_files(scratch, args.workload)
        ours = [os.path.abspath(args.md5sum)]
        theirs = ours + ["--threads=1"] if args.one_thread else ["md5sum"]
        yardstick = "one thread" if args.one_thread else "coreutils"
        if args.check:
            with open(os.path.join(scratch, "list"), "wb") as listed:
                listed.write(output(theirs + paths, scratch))
            paths = ["-c", "--quiet", "list"]
        if output(ours + paths, scratch) != output(theirs + paths, scratch):
            sys.exit("the two tools disagree")

        commands = {yardstick: theirs + paths, "md5sum": ours + paths}
        pin = ["taskset", "-c", args.pin] if args.pin else []
        times = {name: [] for name in commands}
        ratios = []
        report = os.path.join(scratch, "round.json")
        for round_number in range(args.rounds):
            order = list(commands) if round_number % 2 == 0 else list(reversed(commands))
            run = subprocess.run(pin + ["hyperfine", "-N", "--style", "none", "-w", "1", "-r", "3",
                                        "--export-json", report]
                                 + ["--command-name=" + name for name in order]
                                 + [shlex.join(commands[name]) for name in order],
                                 capture_output=True, text=True, cwd=scratch)
            if run.returncode != 0:
                sys.exit(run.stderr)
            with open(report) as results:
                medians = {entry["command"]: entry["median"] for entry in json.load(results)["results"]}
            for name in order:
                times[name].append(medians[name])
            ratios.append(medians[yardstick] / medians["md5sum"])

        for name, values in times.items():
            print(f"{name:10} median {statistics.median(values) * 1000:7.1f} ms")
        print(f"{yardstick} / md5sum: median {statistics.median(ratios):.3f}, "
              f"range {min(ratios):.3f}-{max(ratios):.3f} over {args.rounds} rounds")


if __name__ == "__main__":
    main()
