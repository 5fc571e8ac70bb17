#!/usr/bin/env python3
"""scripts/install-deps.sh beside another holder of the package manager's
locks, and after an apt-get update that fails.

The lock cases hold one of apt's real locks from another process the way
apt and dpkg take them (an fcntl write lock) while the script runs its apt
steps for real: `make`, installed on any machine that runs this, counts as
missing (CAPSULE_DEPS_ASSUME_MISSING), so apt-get update runs and apt-get
install is asked for an installed package, which it leaves as it is. The
holder lets go only once the script says it waits, however long the steps
before took. The update cases put a stand-in apt-get first on PATH. Needs
root, as the script's apt steps do.

  install_deps_test.py --source SOURCE_TREE
"""
import argparse
import os
import subprocess
import sys
import tempfile
import unittest

ARGS = None
HOLDER = """
import fcntl, os, sys, time
descriptor = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o640)
fcntl.lockf(descriptor, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(float(sys.argv[2]))
"""
# Fails `update` for the first FAILURES calls, counted in a file; logs every call.
STAND_IN_APT_GET = """#!/bin/sh
echo "$*" >> "$APT_GET_LOG"
case " $* " in *" update "*)
  count=$(($(cat "$APT_GET_COUNT" 2>/dev/null || echo 0) + 1)); echo $count > "$APT_GET_COUNT"
  [ $count -le $FAILURES ] && { echo "E: stand-in update failure $count" >&2; exit 100; } ;;
esac
exit 0
"""


def install_deps(environment, on_line=lambda line: None):
    """The script's exit status and output; on_line sees each line as it comes."""
    script = subprocess.Popen([os.path.join(ARGS.source, "scripts", "install-deps.sh"), "build"],
                              env=dict(os.environ, CAPSULE_DEPS_ASSUME_MISSING="make", **environment),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    with script.stdout:
        for line in script.stdout:
            lines.append(line)
            on_line(line)
    return script.wait(), "".join(lines)


class Holder:
    """A process holding an fcntl write lock on path until released (at
    most seconds)."""

    def __init__(self, path, seconds):
        self.process = subprocess.Popen([sys.executable, "-c", HOLDER, path, str(seconds)], stdout=subprocess.PIPE,
                                        text=True)
        assert self.process.stdout.readline() == "held\n"
        with open(f"/proc/{self.process.pid}/comm") as comm:
            self.name = f"process {self.process.pid} ({comm.read().strip()})"

    def holding(self):
        return self.process.poll() is None

    def release(self):
        self.process.kill()
        self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.release()
        self.process.stdout.close()


@unittest.skipUnless(os.geteuid() == 0, "apt-get and apt's locks need root")
class LockWaitTest(unittest.TestCase):
    def test_waits_for_the_holder_then_installs(self):
        # (lock, the apt step that needs it): apt-get update gives up at once
        # on the lists lock, apt-get install on the archives lock; it waits
        # for dpkg's frontend lock only when asked.
        cases = [
            ("/var/lib/apt/lists/lock", "update"),
            ("/var/lib/dpkg/lock-frontend", "install"),
            ("/var/cache/apt/archives/lock", "install"),
        ]
        for lock, step in cases:
            with self.subTest(lock=lock, step=step), Holder(lock, 300) as holder:
                waits = []

                def release_once_waiting(line):
                    if "waiting up to" in line:
                        waits.append((line, holder.holding()))
                        holder.release()

                status, output = install_deps({"CAPSULE_APT_LOCK_WAIT": "60"}, release_once_waiting)
                self.assertEqual(status, 0, output)
                self.assertEqual(len(waits), 1, output)
                line, held = waits[0]
                self.assertTrue(held, "said it waited after the holder had gone")
                self.assertIn(f"{lock} is held by {holder.name}", line)

    def test_gives_up_at_the_bound_naming_the_holder(self):
        with Holder("/var/lib/dpkg/lock-frontend", 300) as holder:
            status, output = install_deps({"CAPSULE_APT_LOCK_WAIT": "2"})
            self.assertTrue(holder.holding(), "waited for the holder past the bound")
        self.assertNotEqual(status, 0, output)
        self.assertIn(f"/var/lib/dpkg/lock-frontend is still held by {holder.name}", output)


@unittest.skipUnless(os.geteuid() == 0, "without root the script calls apt-get through sudo, past PATH")
class UpdateRetryTest(unittest.TestCase):
    def test_update_is_tried_twice_at_most(self):
        # (update failures, expected exit, expected apt-get calls)
        cases = [
            (0, 0, ["update", "install"]),
            (1, 0, ["update", "update", "install"]),
            (2, 100, ["update", "update"]),
        ]
        for failures, status, calls in cases:
            with self.subTest(failures=failures), tempfile.TemporaryDirectory() as scratch:
                stand_in = os.path.join(scratch, "apt-get")
                with open(stand_in, "w") as script:
                    script.write(STAND_IN_APT_GET)
                os.chmod(stand_in, 0o755)
                log = os.path.join(scratch, "calls")
                exit_status, output = install_deps({"PATH": scratch + os.pathsep + os.environ["PATH"],
                                                    "APT_GET_LOG": log, "APT_GET_COUNT": os.path.join(scratch, "count"),
                                                    "FAILURES": str(failures)})
                self.assertEqual(exit_status, status, output)
                with open(log) as logged:
                    steps = [next(word for word in line.split() if word in ("update", "install")) for line in logged]
                self.assertEqual(steps, calls)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
