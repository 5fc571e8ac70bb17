#!/usr/bin/env python3
"""Plants one fault at a time in the driver's sources and runs the host
tests against each; reports per file what was caught and what survived.
README.md beside this file says how to read the report.

    run_mutation.py [--count N --seed S | --all] [--jobs J] [--files PATTERN]
                    [--timeout SECONDS] [--build DIR] [--list]

Exit status: 0 when every survivor is listed in equivalent.txt, 1 when one
is not, 2 when the unmutated tree does not build or pass.
"""
import argparse
import fnmatch
import json
import queue
import random
import signal
import sys
import threading
import time
from collections import Counter, defaultdict
from pathlib import Path

from mutants import find_mutants
from sandbox import Tree, end_running

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
DRIVER_FOLDERS = ("include", "core", "capsule", "persist", "longmode")
EQUIVALENT = HERE / "equivalent.txt"
sys.path.insert(0, str(ROOT / "scripts"))
from llvm_tools import llvm_version  # noqa: E402  (the host's LLVM, as the make targets take it)

CMAKE_FLAGS = ["-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_CXX_COMPILER=clang++-{llvm_version()}",
               f"-DLLVM_VERSION={llvm_version()}", "-DCAPSULE_TESTS=ON"]
OUTCOMES = ("killed", "timeout", "stillborn", "survived")


def parse_arguments(arguments):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=250, help="mutants sampled (default 250)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the sample (default 1)")
    parser.add_argument("--all", action="store_true", help="every mutant instead of a sample")
    parser.add_argument("--jobs", type=int, default=4, help="mutants at a time, one tree each (default 4)")
    parser.add_argument("--files", default="*", help="only sources matching this pattern, e.g. 'persist/*'")
    parser.add_argument("--timeout", type=int, default=60, help="seconds for one mutant's test run (default 60)")
    parser.add_argument("--build", type=Path, default=ROOT / "build-mutation", help="folder of the trees")
    parser.add_argument("--list", action="store_true", help="list the chosen mutants and stop")
    return parser.parse_args(arguments)


def driver_sources(pattern):
    for folder in DRIVER_FOLDERS:
        for path in sorted((ROOT / folder).glob("*")):
            name = str(path.relative_to(ROOT))
            if path.suffix in (".cpp", ".h") and fnmatch.fnmatch(name, pattern):
                yield name


def choose(mutants, options):
    """Every mutant, or a sample that depends only on the seed and the count."""
    if options.all or options.count >= len(mutants):
        return mutants
    return sorted(random.Random(options.seed).sample(mutants, options.count), key=lambda m: (m.path, m.start))


def load_equivalent():
    """Key -> reason, from lines 'file<TAB>change<TAB>line text<TAB>reason'."""
    equivalent = {}
    for number, line in enumerate(EQUIVALENT.read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split("\t")
        if len(fields) != 4 or not fields[3].strip():
            raise SystemExit(f"{EQUIVALENT.name}:{number}: want file, change, line text and reason, tab-separated")
        equivalent["\t".join(fields[:3])] = fields[3]
    return equivalent


def run_all(chosen, originals, options):
    """Runs the mutants on options.jobs trees; mutant -> (outcome, build s, test s)."""
    trees = [Tree(ROOT, options.build / f"tree-{index}", originals, CMAKE_FLAGS, build_jobs=2)
             for index in range(min(options.jobs, len(chosen)))]
    print(f"preparing {len(trees)} trees in {options.build} ...", flush=True)
    failures = []
    threads = [threading.Thread(target=prepare, args=(tree, failures), daemon=True) for tree in trees]
    for thread in threads:
        thread.start()
    join(threads)
    if failures:
        print(failures[0], file=sys.stderr)
        raise SystemExit(2)

    # In file order, so that consecutive mutants of a tree often share a file.
    pending = queue.Queue()
    for mutant in chosen:
        pending.put(mutant)
    results = {}
    lock = threading.Lock()
    started = time.monotonic()

    def work(tree):
        while True:
            try:
                mutant = pending.get_nowait()
            except queue.Empty:
                tree.restore()
                return
            result = tree.try_mutant(mutant, options.timeout)
            with lock:
                results[mutant] = result
                done = len(results)
                if result[0] == "survived" or done % 25 == 0 or done == len(chosen):
                    elapsed = time.monotonic() - started
                    print(f"[{done}/{len(chosen)} {elapsed:.0f}s] {result[0]:9} {mutant.path}:{mutant.line} "
                          f"{mutant.change}", flush=True)

    threads = [threading.Thread(target=work, args=(tree,), daemon=True) for tree in trees]
    for thread in threads:
        thread.start()
    try:
        join(threads)
    except KeyboardInterrupt:
        # The trees take no new mutant, and each puts its file back once its
        # current run has been ended.
        while not pending.empty():
            pending.get_nowait()
        end_running()
        for thread in threads:
            thread.join()
        for tree in trees:
            tree.restore()
        raise
    return results, time.monotonic() - started


def join(threads):
    """Waits for the threads while staying interruptible by Ctrl-C."""
    for thread in threads:
        while thread.is_alive():
            thread.join(0.5)


def prepare(tree, failures):
    try:
        tree.prepare()
    except RuntimeError as error:
        failures.append(str(error))


def report(chosen, results, seconds, options, equivalent):
    lines = []
    per_file = defaultdict(Counter)
    for mutant in chosen:
        per_file[mutant.path][results[mutant][0]] += 1
    header = f"{'file':40} {'mutants':>7} {'killed':>7} {'timeout':>7} {'no build':>8} {'survived':>8}"
    lines += [header, "-" * len(header)]
    for path in sorted(per_file):
        counts = per_file[path]
        lines.append(f"{path:40} {sum(counts.values()):7} " + " ".join(
            f"{counts[outcome]:{width}}" for outcome, width in zip(OUTCOMES, (7, 7, 8, 8))))
    totals = Counter(result[0] for result in results.values())
    lines.append(f"{'total':40} {len(chosen):7} " + " ".join(
        f"{totals[outcome]:{width}}" for outcome, width in zip(OUTCOMES, (7, 7, 8, 8))))

    survivors = [mutant for mutant in chosen if results[mutant][0] == "survived"]
    new = [mutant for mutant in survivors if mutant.key not in equivalent]
    lines.append("")
    lines.append(f"Survivors ({len(survivors)}; {len(survivors) - len(new)} recorded as equivalent, {len(new)} new):")
    for mutant in survivors:
        reason = equivalent.get(mutant.key)
        mark = f"equivalent: {reason}" if reason else "NEW"
        lines.append(f"  {mutant.path}:{mutant.line}: {mutant.change}  [{mark}]")
        lines.append(f"      {mutant.line_text}")
    if new:
        lines.append("")
        lines.append(f"New survivors, as {EQUIVALENT.name} lines (add one only with the reason it changes nothing):")
        lines += [f"  {mutant.key}\t<reason>" for mutant in new]

    build = [results[mutant][1] for mutant in chosen if results[mutant][0] != "stillborn"]
    tests = [results[mutant][2] for mutant in chosen if results[mutant][0] != "stillborn"]
    lines.append("")
    lines.append(f"{len(chosen)} mutants in {seconds:.0f} s with {options.jobs} at a time "
                 f"({seconds / max(len(chosen), 1):.1f} s a mutant overall); median per mutant: "
                 f"build {median(build):.1f} s, tests {median(tests):.1f} s")
    return "\n".join(lines) + "\n", new


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2] if ordered else 0.0


def interrupt(signum, frame):
    raise KeyboardInterrupt


def main(arguments):
    # Ctrl-C, or a kill of the run, ends every build and test it started,
    # even when started from a script that ignores SIGINT.
    signal.signal(signal.SIGINT, interrupt)
    signal.signal(signal.SIGTERM, interrupt)
    options = parse_arguments(arguments)
    options.build = options.build.resolve()
    originals = {path: (ROOT / path).read_text() for path in driver_sources(options.files)}
    mutants = [mutant for path, text in originals.items() for mutant in find_mutants(path, text)]
    chosen = choose(mutants, options)
    equivalent = load_equivalent()
    what = "all" if len(chosen) == len(mutants) else f"{len(chosen)} sampled with seed {options.seed}"
    print(f"{len(mutants)} mutants in {len(originals)} sources; running {what}", flush=True)
    if options.list:
        for mutant in chosen:
            print(f"{mutant.path}:{mutant.line}: {mutant.change}")
        return 0
    options.build.mkdir(parents=True, exist_ok=True)
    try:
        results, seconds = run_all(chosen, originals, options)
    except KeyboardInterrupt:
        end_running()
        print("\ninterrupted; the work tree was never changed, the trees are refreshed on the next run",
              file=sys.stderr)
        return 130
    text, new = report(chosen, results, seconds, options, equivalent)
    print("\n" + text, end="")
    (options.build / "report.txt").write_text(text)
    (options.build / "results.json").write_text(json.dumps(
        [{"key": mutant.key, "line": mutant.line, "outcome": results[mutant][0]} for mutant in chosen], indent=1))
    print(f"report: {options.build / 'report.txt'}")
    return 1 if new else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
