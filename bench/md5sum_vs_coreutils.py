#!/usr/bin/env python3
"""Times examples/md5sum against coreutils md5sum with hyperfine, whole process.

usage: md5sum_vs_coreutils.py MD5SUM [FILE] [--rounds N]

Without FILE, a 256 MiB file of random bytes is made in a temporary folder.
Both tools first hash the file once (it then sits in the page cache and the
digests are compared). Each round is one hyperfine call that runs the two
commands three times each; rounds alternate which command goes first, so that
a change in the machine's load falls on both. Prints each tool's median over
the rounds' medians and the median of the per-round ratios (coreutils time divided
by md5sum's time: above 1, the example is faster).
"""
import argparse
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile


def digest(command, path):
    result = subprocess.run(command + [path], check=True, capture_output=True, text=True)
    return result.stdout.split()[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("md5sum", help="the example binary")
    parser.add_argument("file", nargs="?", help="file to hash (default: 256 MiB of random bytes)")
    parser.add_argument("--rounds", type=int, default=20)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        path = args.file
        if path is None:
            path = os.path.join(scratch, "random.bin")
            with open(path, "wb") as out:
                for _ in range(256):
                    out.write(os.urandom(1 << 20))

        ours = [os.path.abspath(args.md5sum)]
        theirs = ["md5sum"]
        if digest(ours, path) != digest(theirs, path):
            sys.exit("the two tools disagree on " + path)

        commands = {"coreutils": theirs + [path], "example": ours + [path]}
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
            ratios.append(medians["coreutils"] / medians["example"])

        for name, values in times.items():
            print(f"{name:10} median {statistics.median(values) * 1000:7.1f} ms")
        print(f"coreutils / example: median {statistics.median(ratios):.3f}, "
              f"range {min(ratios):.3f}-{max(ratios):.3f} over {args.rounds} rounds")


if __name__ == "__main__":
    main()
