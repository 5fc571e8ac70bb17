"""One mutation tree: a copy of the repository with its own build, where
one mutant at a time is planted, built and run against the host tests. The
work tree itself is only ever read."""
import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

# Left out of a mutant's run: the tests that boot guests, and those no change
# in the driver's sources can fail: the unit tests of the runner, the guest
# builders and the mutation sites, the document links, the set-up script's
# (which takes the host's apt locks), and the reproducible build, which
# compares two builds of the same (mutated) sources.
HOST_TESTS_ONLY = ("real_firmware|fwupd|runner_|guest_builders|mutation_sites|doc_links|install_deps_locks|"
                   "package_reproducible")
# What the host tests run and read: their programs (the fuzz corpus replays
# among them), the image and its package. The real-firmware test images are
# left out: a header mutant would rebuild them all for nothing.
HOST_TEST_TARGET = re.compile(r"\w+_tests?|\w+_replay|capsule_runtime_(image|package)")
BUILD_TIMEOUT = 900

# Process groups running now, so that an interrupted run can end them all.
_running = set()
_running_lock = threading.Lock()


def end_running():
    with _running_lock:
        for group in list(_running):
            try:
                os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                pass


def run(command, cwd, timeout):
    """Runs a command in its own process group; (exit status or None on timeout, output)."""
    process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               start_new_session=True)
    with _running_lock:
        _running.add(process.pid)
    try:
        output, _ = process.communicate(timeout=timeout)
        return process.returncode, output
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        return None, output
    finally:
        with _running_lock:
            _running.discard(process.pid)


def repository_files(root):
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=root,
                            check=True, stdout=subprocess.PIPE).stdout
    return [name for name in listed.decode().split("\0") if name and (root / name).is_file()]


class Tree:
    def __init__(self, root, place, originals, cmake_flags, build_jobs):
        self.root = root
        self.originals = originals  # relative path -> the text the mutants were found in
        self.source = place / "src"
        self.build = place / "build"
        self.cmake_flags = cmake_flags
        self.build_jobs = build_jobs
        self.planted = None  # relative path of the file holding a mutant
        self.targets = []

    def sync(self):
        """Makes the copy equal to the work tree, rewriting only files that
        differ, so that the build stays incremental (an interrupted run may
        have left a mutant behind)."""
        for name in repository_files(self.root):
            original, copy = self.root / name, self.source / name
            data = original.read_bytes()
            if not copy.is_file() or copy.read_bytes() != data:
                copy.parent.mkdir(parents=True, exist_ok=True)
                copy.write_bytes(data)
                copy.chmod(original.stat().st_mode)
        self.planted = None

    def prepare(self):
        """Configures and builds the unmutated copy; the host tests must pass on it."""
        self.sync()
        status, output = run(["cmake", "-S", str(self.source), "-B", str(self.build)] + self.cmake_flags,
                             self.source, BUILD_TIMEOUT)
        if status != 0:
            raise RuntimeError("configure failed:\n" + output)
        status, output = run(["cmake", "--build", str(self.build), "--target", "help"], self.source, BUILD_TIMEOUT)
        self.targets = [name for name in re.findall(r"^\.\.\. (\S+)", output, re.MULTILINE)
                        if HOST_TEST_TARGET.fullmatch(name)]
        if not self.compile():
            raise RuntimeError("the unmutated tree does not build:\n" + self.last_output)
        outcome, _ = self.test(timeout=BUILD_TIMEOUT)
        if outcome != "survived":
            raise RuntimeError("the host tests fail on the unmutated tree:\n" + self.last_output)

    def compile(self):
        status, self.last_output = run(["cmake", "--build", str(self.build), f"-j{self.build_jobs}", "--target"]
                                       + self.targets, self.source, BUILD_TIMEOUT)
        return status == 0

    def test(self, timeout):
        """('killed' | 'timeout' | 'survived', seconds)."""
        started = time.monotonic()
        status, self.last_output = run(
            ["ctest", "--test-dir", str(self.build), "-E", HOST_TESTS_ONLY, "-j2", "--stop-on-failure",
             "--timeout", str(timeout), "--output-on-failure"], self.source, timeout + 30)
        seconds = time.monotonic() - started
        if status is None or "***Timeout" in self.last_output:
            return "timeout", seconds
        return ("survived" if status == 0 else "killed"), seconds

    def plant(self, mutant):
        self.restore()
        (self.source / mutant.path).write_text(mutant.apply(self.originals[mutant.path]))
        self.planted = mutant.path

    def restore(self):
        if self.planted is not None:
            (self.source / self.planted).write_text(self.originals[self.planted])
            self.planted = None

    def try_mutant(self, mutant, timeout):
        """Plants one mutant, builds and tests; returns (outcome, build seconds, test seconds).
        The mutant stays in the copy until the next one replaces it: consecutive
        mutants of one file then cost one compile."""
        self.plant(mutant)
        started = time.monotonic()
        built = self.compile()
        build_seconds = time.monotonic() - started
        if not built:
            return "stillborn", build_seconds, 0.0
        outcome, test_seconds = self.test(timeout)
        return outcome, build_seconds, test_seconds
