#!/usr/bin/env python3
"""Turns a Google Benchmark JSON file into the ratio table of benchmarks/README.md.

    summarize.py <results.json> <image.efi>

Benchmarks are named Kind/ours/Args and Kind/<baseline>/Args, one or more
baselines a kind. Each row divides a baseline's median time by ours, both from
the same run: a throughput ratio, above 1 when ours is faster. The last line
printed is the summary.
"""
import json
import os
import sys

# Kind -> baseline -> (what the ratio is measured against, least acceptable
# ratio at the sizes the goal names, those sizes or None for all).
COPY = {"glibc": ("glibc memmove", 0.9, {0x41000, 64 << 20})}
# Runtime copies may use SSE2 and string instructions only: their floor is
# glibc's memmove limited to SSE2 (benchmarks/sse2_floor.h); glibc as it
# picks is shown beside it.
AT_RUNTIME = {"sse2": ("glibc memmove, SSE2 only", 0.9, None), "glibc": ("glibc memmove", None, None)}
CHUNKS = {"glibc": ("glibc memmove, same chunks", None, None)}
# The routes: within 1.11x the time of glibc's memmove over the same chunks,
# and within 1.3x one contiguous memmove where those chunks allow it.
ROUTE = {"memmove": ("one memmove", 1 / 1.3, None), "chunks": ("glibc memmove, same chunks", 0.9, None)}
# At runtime also beside the same chunks copied by glibc limited to SSE2,
# the instructions the runtime route may use.
ROUTE_AT_RUNTIME = dict(ROUTE, sse2chunks=("glibc memmove, SSE2 only, same chunks", 0.9, None))
FLAG_WORDS = {"flagread": ("reading the 50 flag words", None, None)}
GOALS = {
    "CopyForward": COPY,
    "CopyForwardAtRuntime": AT_RUNTIME,
    "CopyBackward": COPY,
    "CopyBackwardAtRuntime": AT_RUNTIME,
    "Zero": {"glibc": ("glibc memset", 0.9, {0x41000, 64 << 20})},
    "ZeroPageTables": {"glibc": ("glibc memset", 0.9, None)},
    "PersistentRoute": ROUTE,
    "PersistentRouteAtRuntime": ROUTE_AT_RUNTIME,
    "RouteChunks": CHUNKS,
    "RouteChunksAtRuntime": CHUNKS,
    "Republication": ROUTE,
    "QueryAtRuntime": FLAG_WORDS,
    "FlagRules": FLAG_WORDS,
}
# The contiguous memmove is a goal only where glibc over the same chunks
# stays within 1.3x of it.
CHUNK_FLOOR_SLACK = 1.3
PAGE_TABLE_BYTES = (513 * 512 + 1) * 4096


def size_text(value):
    if value == PAGE_TABLE_BYTES:
        return "513x512+1 pages"
    if value == 0x41000:
        return "0x41000"
    for unit, name in ((1 << 20, "MiB"), (1 << 10, "KiB")):
        if value >= unit and value % unit == 0:
            return f"{value // unit} {name}"
    return str(value)


def case_text(kind, args):
    numbers = [int(arg) for arg in args]
    if kind in ("QueryAtRuntime", "FlagRules"):
        return f"{kind}, {numbers[0]} capsules"
    text = f"{kind} {size_text(numbers[0])}"
    if kind.startswith("CopyBackward"):
        text += f", {numbers[1]} B up"
    return text


def time_text(nanoseconds):
    for limit, unit, scale in ((1e6, "ms", 1e-6), (1e3, "us", 1e-3)):
        if nanoseconds >= limit:
            return f"{nanoseconds * scale:.1f} {unit}"
    return f"{nanoseconds:.1f} ns"


def to_ns(run):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[run.get("time_unit", "ns")]
    return run["cpu_time"] * scale


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1]) as handle:
        results = json.load(handle)
    medians = {}
    failed = []
    for run in results["benchmarks"]:
        name = run.get("run_name", run["name"])
        if run.get("error_occurred"):
            failed.append(f"{name}: {run.get('error_message', 'failed')}")
            continue
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        kind, impl, *args = name.split("/")
        medians.setdefault((kind, tuple(args)), {})[impl] = to_ns(run)

    rows = []
    worst = {}
    missed = []
    order = list(GOALS)
    for (kind, args), impls in sorted(
        medians.items(), key=lambda item: (order.index(item[0][0]) if item[0][0] in order else len(order),
                                           [int(arg) for arg in item[0][1]])):
        ours = impls.get("ours")
        if ours is None or kind not in GOALS:
            continue
        for baseline, (against, least, sizes) in GOALS[kind].items():
            if baseline not in impls:
                continue
            ratio = impls[baseline] / ours
            if isinstance(least, dict):
                least = least.get(int(args[0]))
            applies = least is not None and (sizes is None or int(args[0]) in sizes)
            goal, verdict = "", ""
            if applies:
                goal = f">= {least:.2f}" + (f" ({1 / least:.2f}x time)" if baseline in ROUTE_AT_RUNTIME else "")
                chunks = impls.get("chunks")
                if baseline == "memmove" and chunks is not None and chunks > CHUNK_FLOOR_SLACK * impls[baseline]:
                    verdict = f"n/a: chunks take {chunks / impls[baseline]:.2f}x"
                elif ratio >= least:
                    verdict = "met"
                else:
                    verdict = "MISSED"
                    missed.append(case_text(kind, args) + f" vs {against}")
            rows.append((case_text(kind, args), time_text(ours), time_text(impls[baseline]), against, f"{ratio:.2f}",
                         goal, verdict))
            key = kind if baseline == next(iter(GOALS[kind])) else f"{kind} vs {baseline}"
            worst[key] = min(worst.get(key, ratio), ratio)

    table = [("case", "ours", "baseline", "baseline is", "ours/baseline", "goal", "")] + rows
    widths = [max(len(row[column]) for row in table) for column in range(len(table[0]))]
    print()
    for row in table:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
    for line in failed:
        print(f"failed: {line}")
    print("(medians of repetitions, CPU time; ratios are baseline time / our time from the same run)")

    image_bytes = os.path.getsize(sys.argv[2])
    parts = ", ".join(f"{key} {ratio:.2f}" for key, ratio in worst.items())
    goals = "all goals met" if not missed and not failed else f"goals missed: {len(missed) + len(failed)}"
    print(f"summary: worst ours/baseline throughput: {parts}; {goals}; image {image_bytes} bytes")


if __name__ == "__main__":
    main()
