#!/usr/bin/env python3
"""Times tools/md5sum against coreutils md5sum with hyperfine, whole process.

usage: md5sum_vs_coreutils.py MD5SUM [FILE]... [--workload one|many|small|tiny]
                              [--check] [--pin CPU] [--rounds N] [--one-thread]
                              [--load idle|busy|half]

Needs hyperfine (Debian and Ubuntu: apt-get install hyperfine) and taskset
(util-linux).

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

--load says what else the machine runs meanwhile, started before the first
run and stopped after the last: nothing of this script's (idle, the
default); busy, a shell busy loop pinned to CPU 0, as a build or another
tool would keep one CPU busy; half, on each of CPUs 0 and 1 a loop busy
for 5 ms of every 10 ms.
"""
import argparse
import contextlib
import json
import os
import random
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile


# count, smallest and largest size
WORKLOADS = {"one": (1, 256 << 20, 256 << 20), "many": (64, 4 << 20, 4 << 20),
             "small": (1000, 4 << 10, 4 << 10), "tiny": (20000, 0, 200)}


# What each --load runs beside the tools: (CPU, command) pairs.
HALF_BUSY = ("import time\n"
             "while True:\n"
             "    start = time.perf_counter()\n"
             "    while time.perf_counter() - start < 0.005:\n"
             "        pass\n"
             "    time.sleep(0.005)\n")
LOADS = {"idle": [], "busy": [("0", ["sh", "-c", "while :; do :; done"])],
         "half": [(cpu, [sys.executable, "-c", HALF_BUSY]) for cpu in ("0", "1")]}


@contextlib.contextmanager
def load(name):
    # A script stopped by SIGTERM (timeout, kill) stops its load too.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    processes = [subprocess.Popen(["taskset", "-c", cpu] + command) for cpu, command in LOADS[name]]
    try:
        yield
    finally:
        for process in processes:
            process.kill()
            process.wait()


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
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("md5sum", help="the md5sum binary")
    parser.add_argument("files", nargs="*", help="files to hash (default: the workload's)")
    parser.add_argument("--workload", choices=WORKLOADS, default="one")
    parser.add_argument("--check", action="store_true", help="time -c --quiet of a list of the files")
    parser.add_argument("--pin", metavar="CPU", help="run both tools on this CPU only")
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--one-thread", action="store_true",
                        help="measure against the tool on one thread instead of coreutils")
    parser.add_argument("--load", choices=LOADS, default="idle", help="what else runs meanwhile")
    args = parser.parse_args()
    for tool in ("hyperfine", "taskset"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is needed: apt-get install {'util-linux' if tool == 'taskset' else tool}")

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
        with load(args.load):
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
              f"range {min(ratios):.3f}-{max(ratios):.3f} over {args.rounds} rounds, load: {args.load}")


if __name__ == "__main__":
    main()
