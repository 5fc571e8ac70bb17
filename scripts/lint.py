#!/usr/bin/env python3
"""Static analysis of the driver's sources; fails on any finding.

    lint.py BUILD_DIR

Each source is analysed twice, once with the image's flags (the compile
commands cmake/EfiImage.cmake writes beside the image) and once with the
host library's (CMake's compile_commands.json): the two targets differ in
ABI, type sizes and predefined macros, so each can hide what the other
shows. Three tools run over both: clang-tidy (checks in .clang-tidy),
scan-build (the analyzer over a replay of the compiles), both of the LLVM
version the tree was configured with, and cppcheck.
A finding that is a false positive is suppressed on its own line, with
the reason beside it.
"""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from llvm_tools import tool

ROOT = Path(__file__).resolve().parent.parent
DRIVER_FOLDERS = ("include", "core", "capsule", "persist", "longmode")
# clang-tidy runs, one per core this process may use.
JOBS = len(os.sched_getaffinity(0))


def driver_entries(database):
    """The compile commands of the driver's own sources, with argument lists."""
    entries = []
    for entry in json.loads(Path(database).read_text()):
        source = Path(entry["file"]).resolve()
        if source.parent.parent != ROOT or source.parent.name not in DRIVER_FOLDERS:
            continue
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        entries.append({"directory": entry["directory"], "file": str(source), "arguments": arguments})
    return sorted(entries, key=lambda entry: entry["file"])


def compile_databases(build):
    return {
        "image": build / "capsule-runtime.efi.compile_commands" / "compile_commands.json",
        "host": build / "compile_commands.json",
    }


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


def clang_tidy(name, database, build):
    header_filter = "^" + str(ROOT) + "/(" + "|".join(DRIVER_FOLDERS) + ")/"
    entries = driver_entries(database)

    def one(entry):
        return run([tool("clang-tidy", build), "--quiet", "-p", str(database.parent), "--header-filter=" + header_filter,
                    "--warnings-as-errors=*", entry["file"]])

    with ThreadPoolExecutor(JOBS) as pool:
        results = list(pool.map(one, entries))
    failed = any(result.returncode != 0 for result in results)
    report = "".join(dict.fromkeys(finding for result in results for finding in findings(result.stdout)))
    return summarise(f"clang-tidy ({name} flags, {len(entries)} sources)", failed, report)


def findings(output):
    """clang-tidy's findings, one block each, without its tallies: a header's finding repeats per source."""
    blocks = []
    for line in output.splitlines(keepends=True):
        if re.match(r"^\d+ (warning|error)s? (generated|treated as errors)", line) or line.startswith("Suppressed "):
            continue
        if re.search(r": (warning|error|note): ", line) and not line.startswith(" ") and ": note: " not in line:
            blocks.append("")
        if blocks:
            blocks[-1] += line
    return blocks


def scan_build(name, database, build, out_dir):
    """The analyzer over a replay of the compiles: scan-build puts its compiler wrapper in $CXX."""
    command = [tool("scan-build", build), "--status-bugs", f"--use-c++={tool('clang++', build)}",
               "-o", str(out_dir / f"scan-build-{name}"),
               sys.executable, __file__, "--replay", str(database)]
    result = run(command)
    failed = result.returncode != 0
    return summarise(f"scan-build ({name} flags)", failed, result.stdout if failed else "")


def replay(database):
    """Recompiles each driver source with $CXX in place of the compiler, objects to a scratch folder."""
    compiler = os.environ["CXX"]
    with tempfile.TemporaryDirectory() as scratch:
        for index, entry in enumerate(driver_entries(database)):
            arguments = [compiler] + entry["arguments"][1:]
            output = arguments.index("-o") + 1
            arguments[output] = os.path.join(scratch, f"{index}.o")
            subprocess.run(arguments, cwd=entry["directory"], check=True)


def cppcheck_version():
    found = re.search(r"(\d+)\.(\d+)", run(["cppcheck", "--version"]).stdout)
    return (int(found.group(1)), int(found.group(2))) if found else (0, 0)


def cppcheck(name, platform, database):
    # cppcheck models the target's type sizes from --platform; win64 is the
    # image's LLP64 model.
    sources = [entry["file"] for entry in driver_entries(database)]
    # From 2.11 on, the normal level stops following branches past a limit
    # and says so in an information message, which --error-exitcode counts:
    # the exhaustive level follows them all, as 2.10 always did.
    level = ["--check-level=exhaustive"] if cppcheck_version() >= (2, 11) else []
    result = run(["cppcheck", "--quiet", "--error-exitcode=1", "--inline-suppr", "--std=c++17",
                  "--enable=warning,portability,performance", f"--platform={platform}", *level,
                  "-I", str(ROOT / "include"), "-I", str(ROOT)] + sources)
    return summarise(f"cppcheck ({name} type sizes)", result.returncode != 0, result.stdout)


def summarise(title, failed, report):
    print(f"{'FAIL' if failed else 'ok  '}  {title}")
    if report.strip():
        print(report.rstrip())
    return not failed


def main(arguments):
    if len(arguments) == 2 and arguments[0] == "--replay":
        replay(arguments[1])
        return 0
    if len(arguments) != 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build = Path(arguments[0]).resolve()
    out_dir = build / "lint"
    out_dir.mkdir(parents=True, exist_ok=True)
    databases = compile_databases(build)
    platforms = {"image": "win64", "host": "unix64"}
    passed = True
    for name, database in databases.items():
        passed &= clang_tidy(name, database, build)
        passed &= scan_build(name, database, build, out_dir)
        passed &= cppcheck(name, platforms[name], database)
    print("lint: clean" if passed else "lint: findings above")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
