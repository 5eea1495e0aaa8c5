#!/usr/bin/env python3
"""Times tools/md5sum against coreutils md5sum with hyperfine, whole process.

usage: md5sum_vs_coreutils.py MD5SUM [FILE]... [--workload one|many|small] [--rounds N]

Without FILEs, the workload's files of random bytes are made in a temporary
folder: one file of 256 MiB (one), 64 files of 4 MiB (many) or 1,000 files
of 4 KiB (small). Both tools first hash the files once (they then sit in the
page cache, and the outputs are compared). Each round is one hyperfine call that runs the two
commands three times each; rounds alternate which command goes first, so that
a change in the machine's load falls on both. Prints each tool's median over
the rounds' medians and the median of the per-round ratios (coreutils time divided
by md5sum's time: above 1, the tool is faster).
"""
import argparse
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile


WORKLOADS = {"one": (1, 256 << 20), "many": (64, 4 << 20), "small": (1000, 4 << 10)}


def output(command, paths):
    return subprocess.run(command + paths, check=True, capture_output=True).stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("md5sum", help="the md5sum binary")
    parser.add_argument("files", nargs="*", help="files to hash (default: the workload's)")
    parser.add_argument("--workload", choices=WORKLOADS, default="one")
    parser.add_argument("--rounds", type=int, default=20)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        paths = args.files
        if not paths:
            count, size = WORKLOADS[args.workload]
            for index in range(count):
                paths.append(os.path.join(scratch, f"random{index}.bin"))
                with open(paths[-1], "wb") as out:
                    for _ in range(0, size, 1 << 20):
                        out.write(os.urandom(min(size, 1 << 20)))

        ours = [os.path.abspath(args.md5sum)]
        theirs = ["md5sum"]
        if output(ours, paths) != output(theirs, paths):
            sys.exit("the two tools disagree")

        commands = {"coreutils": theirs + paths, "md5sum": ours + paths}
        times = {name: [] for name in commands}
        ratios = []
        report = os.path.join(scratch, "round.json")
        for round_number in range(args.rounds):
            order = list(commands) if round_number % 2 == 0 else list(reversed(commands))
            run = subprocess.run(["hyperfine", "-N", "--style", "none", "-w", "1", "-r", "3",
                                  "--export-json", report]
                                 + ["--command-name=" + name for name in order]
                                 + [shlex.join(commands[name]) for name in order],
                                 capture_output=True, text=True)
            if run.returncode != 0:
                sys.exit(run.stderr)
            with open(report) as results:
                medians = {entry["command"]: entry["median"] for entry in json.load(results)["results"]}
            for name in order:
                times[name].append(medians[name])
            ratios.append(medians["coreutils"] / medians["md5sum"])

        for name, values in times.items():
            print(f"{name:10} median {statistics.median(values) * 1000:7.1f} ms")
        print(f"coreutils / md5sum: median {statistics.median(ratios):.3f}, "
              f"range {min(ratios):.3f}-{max(ratios):.3f} over {args.rounds} rounds")


if __name__ == "__main__":
    main()
