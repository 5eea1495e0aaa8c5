#!/usr/bin/env python3
"""Draws how many messages at once pay: the library's speed over OpenSSL
against the number of messages, one line per lane width, from md5_bench's
JSON output, as an SVG.

usage: md5_bench --benchmark_filter='many_[0-9]+x64KiB' --benchmark_out=scaling.json \\
           --benchmark_out_format=json
       plot_scaling.py scaling.json --title "CPU, compiler" --chain-cycles 256 > scaling.svg

(md5_bench prints its own table and ratios on standard output, whatever
--benchmark_format says; the JSON goes to the --benchmark_out file.)

--chain-cycles is the length of one group's chain of steps per block (four
dependent vector operations a step: 256 cycles where one takes a cycle, 512
where it takes two), and --scalar-cycles the one-message code's cycles per
block; the dashed line is messages × scalar / chain, what lanes would give
if nothing but each message's own chain held them back. --issue-cycles, if
given, is the fewest cycles per lane and block that the core can issue the
widest kernel's operations in; the dotted line at scalar / issue is where
more messages stop paying, however many there are. --time picks the figure
compared: real_time (the default), or cpu_time where other work shared the
machine and preemption stretched the wall clock.
"""
import argparse
import json
import re
import statistics
import sys
from collections import defaultdict

WIDTH, HEIGHT, LEFT, RIGHT, TOP, BOTTOM = 720, 440, 64, 150, 40, 56
COLOURS = {"avx512": "#1f77b4", "avx2": "#d62728", "sse2": "#2ca02c", "neon": "#9467bd"}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("json")
    parser.add_argument("--title", default="")
    parser.add_argument("--chain-cycles", type=float, default=256)
    parser.add_argument("--scalar-cycles", type=float, default=288)
    parser.add_argument("--issue-cycles", type=float)
    parser.add_argument("--time", choices=("real_time", "cpu_time"), default="real_time")
    args = parser.parse_args()

    with open(args.json) as handle:
        runs = json.load(handle)["benchmarks"]
    times = defaultdict(list)  # (messages, implementation) -> real times
    # Medians where the run reported aggregates, every repetition otherwise.
    aggregated = any(run.get("run_type") == "aggregate" for run in runs)
    for run in runs:
        if aggregated and run.get("aggregate_name") != "median":
            continue
        match = re.match(r"many_(\d+)x64KiB/(\S+?)(?:/|$)", run["name"])
        if match:
            times[(int(match.group(1)), match.group(2))].append(run[args.time])
    ratios = defaultdict(dict)  # width -> messages -> ratio
    for (messages, implementation), values in times.items():
        if implementation.startswith("library-") and (messages, "openssl") in times:
            ratios[implementation[len("library-"):]][messages] = (
                statistics.median(times[(messages, "openssl")]) / statistics.median(values))
    if not ratios:
        sys.exit("no many_Nx64KiB cases in the input")

    most_messages = max(n for width in ratios.values() for n in width)
    ceiling = args.scalar_cycles / args.chain_cycles
    issue_bound = args.scalar_cycles / args.issue_cycles if args.issue_cycles else 0.0
    top = max(max(max(width.values()) for width in ratios.values()), 1.0, issue_bound) * 1.1
    plot_w, plot_h = WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM

    def x(n):
        return LEFT + plot_w * n / most_messages

    def y(value):
        return TOP + plot_h * (1 - min(value, top) / top)

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" font-size="12">'
           % (WIDTH, HEIGHT), '<rect width="100%" height="100%" fill="white"/>']
    out.append('<text x="%d" y="20" font-size="14">%s</text>' % (LEFT, args.title or "many messages × 64 KiB"))
    for step in range(0, int(top) + 1, max(1, int(top) // 8)):
        out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#ddd"/>' % (LEFT, LEFT + plot_w, y(step), y(step)))
        out.append('<text x="%d" y="%.1f" text-anchor="end">%d×</text>' % (LEFT - 6, y(step) + 4, step))
    last_label = -100.0
    for n in sorted({n for width in ratios.values() for n in width}):
        if x(n) - last_label < 18:
            continue
        last_label = x(n)
        out.append('<text x="%.1f" y="%d" text-anchor="middle">%d</text>' % (x(n), TOP + plot_h + 18, n))
    out.append('<text x="%d" y="%d" text-anchor="middle">messages of 64 KiB at once</text>'
               % (LEFT + plot_w / 2, HEIGHT - 12))
    out.append('<text x="16" y="%d" transform="rotate(-90 16 %d)" text-anchor="middle">OpenSSL time ÷ library time</text>'
               % (TOP + plot_h / 2, TOP + plot_h / 2))
    out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#999"/>' % (LEFT, LEFT + plot_w, y(1), y(1)))
    end = min(most_messages, top / ceiling)
    out.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="#555" stroke-dasharray="6 4"/>'
               % (x(0), y(0), x(end), y(end * ceiling)))
    out.append('<text x="%d" y="%d" fill="#555">chain ceiling</text>' % (WIDTH - RIGHT + 10, TOP + 14))
    if issue_bound:
        out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#555" stroke-dasharray="2 3"/>'
                   % (LEFT, LEFT + plot_w, y(issue_bound), y(issue_bound)))
        out.append('<text x="%d" y="%.1f" fill="#555">issue bound of the widest kernel</text>'
                   % (LEFT + 6, y(issue_bound) - 5))
    for row, (width, points) in enumerate(sorted(ratios.items(), key=lambda item: -max(item[1].values()))):
        colour = COLOURS.get(width, "#333")
        path = " ".join("%s%.1f,%.1f" % ("M" if i == 0 else "L", x(n), y(points[n]))
                        for i, n in enumerate(sorted(points)))
        out.append('<path d="%s" fill="none" stroke="%s" stroke-width="2"/>' % (path, colour))
        for n in sorted(points):
            out.append('<circle cx="%.1f" cy="%.1f" r="3" fill="%s"/>' % (x(n), y(points[n]), colour))
        out.append('<text x="%d" y="%d" fill="%s">%s</text>' % (WIDTH - RIGHT + 10, TOP + 34 + 18 * row, colour, width))
    out.append("</svg>")
    print("\n".join(out))


if __name__ == "__main__":
    main()
