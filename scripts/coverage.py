#!/usr/bin/env python3
"""Source-based coverage of the driver's sources by the host tests.

    coverage.py BUILD_DIR

BUILD_DIR is a tree configured with CAPSULE_COVERAGE=ON and built. Runs the
host tests (not the real-firmware ones) with a profile per process, merges
them, and writes BUILD_DIR/coverage.txt: llvm-cov's table per file (regions,
functions, lines, branches), then every region that never ran and every
branch that never went one way, as file:line:column-line:column. The same
text goes to standard output.
"""
import json
import os
import subprocess
import sys
from pathlib import Path

from llvm_tools import tool

ROOT = Path(__file__).resolve().parent.parent
DRIVER_FOLDERS = ("include", "core", "capsule", "persist", "longmode")
HOST_ONLY = "real_firmware|fwupd|install_deps_locks"


def test_programs(build):
    """Every host test executable: each one links the instrumented library."""
    return sorted(path for path in (build / "tests").glob("*/*_tests") if os.access(path, os.X_OK))


def run_tests(build, profiles):
    for stale in profiles.glob("*.profraw"):
        stale.unlink()
    # %p: one file per process, since ctest runs each test case on its own.
    environment = dict(os.environ, LLVM_PROFILE_FILE=str(profiles / "%p.profraw"))
    subprocess.run(["ctest", "--test-dir", str(build), "-j4", "-E", HOST_ONLY, "--output-on-failure"],
                   env=environment, check=True, stdout=subprocess.DEVNULL)


def merge(build, profiles):
    merged = profiles / "merged.profdata"
    subprocess.run([tool("llvm-profdata", build), "merge", "-sparse", "-o", str(merged)] + sorted(map(str, profiles.glob("*.profraw"))),
                   check=True)
    return merged


def coverage_arguments(merged, programs):
    objects = [str(programs[0])] + [argument for program in programs[1:] for argument in ("-object", str(program))]
    sources = [str(ROOT / folder) for folder in DRIVER_FOLDERS]
    return ["-instr-profile", str(merged)] + objects + sources


def table(build, arguments):
    return subprocess.run([tool("llvm-cov", build), "report", "-show-region-summary", "-show-branch-summary",
                           "-show-functions=false"] + arguments, check=True, stdout=subprocess.PIPE,
                          text=True).stdout.replace(str(ROOT) + "/", "")


def export(build, arguments):
    return json.loads(subprocess.run([tool("llvm-cov", build), "export", "-format=text", "-skip-expansions"] + arguments,
                                     check=True, stdout=subprocess.PIPE, text=True).stdout)


def source_spans(exported, record, counts_of):
    """Sums counts per source span over every copy of a function: an inline
    helper in a header has one copy per source that includes it."""
    totals = {}
    for data in exported["data"]:
        for function in data["functions"]:
            for entry in function[record]:
                line_start, column_start, line_end, column_end = entry[:4]
                counts, file_id, kind = counts_of(entry)
                # Kind 0 is code (a region) or a branch; expansions, skips and gaps are not.
                if kind not in (0, 4):
                    continue
                path = str(Path(function["filenames"][file_id]).relative_to(ROOT))
                key = (path, line_start, column_start, line_end, column_end)
                previous = totals.get(key, (0,) * len(counts))
                totals[key] = tuple(a + b for a, b in zip(previous, counts))
    return totals


def uncovered(exported):
    """The regions that never ran, and the branches that never went one way, in source order."""
    regions = source_spans(exported, "regions", lambda region: ((region[4],), region[5], region[7]))
    branches = source_spans(exported, "branches", lambda branch: ((branch[4], branch[5]), branch[6], branch[8]))
    lines = ["Regions never run:\n"]
    lines += [f"  {path}:{ls}:{cs}-{le}:{ce}\n" for (path, ls, cs, le, ce), (count,) in sorted(regions.items())
              if count == 0]
    lines.append("Branches never taken one way (true count, false count):\n")
    lines += [f"  {path}:{ls}:{cs}-{le}:{ce}  {true} {false}\n"
              for (path, ls, cs, le, ce), (true, false) in sorted(branches.items()) if true == 0 or false == 0]
    return "".join(lines)


def main(arguments):
    if len(arguments) != 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build = Path(arguments[0]).resolve()
    profiles = build / "profiles"
    profiles.mkdir(exist_ok=True)
    programs = test_programs(build)
    run_tests(build, profiles)
    cov_arguments = coverage_arguments(merge(build, profiles), programs)
    report = table(build, cov_arguments) + "\n" + uncovered(export(build, cov_arguments))
    (build / "coverage.txt").write_text(report)
    print(report, end="")
    print(f"written to {build / 'coverage.txt'}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
