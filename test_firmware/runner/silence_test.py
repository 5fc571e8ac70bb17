"""The silent-guest watcher: when it kicks and gives up (Silence, on made-up
console sizes), and a whole Boot against a fake QEMU (fake_qemu.py) whose
guest stalls until a kick, stays silent, or keeps talking.

  python3 -m unittest test_firmware.runner.silence_test
"""
import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

from . import guest, silence

KICK, GIVE_UP = silence.Silence.KICK, silence.Silence.GIVE_UP


class SilenceTest(unittest.TestCase):
    # (case, kicks on, [(time, console size)], the action at each look, kicks counted)
    CASES = [
        ("output keeps coming", True, [(1, 10), (2.5, 20), (4, 30), (5.5, 40)], [None] * 4, 0),
        ("a kick after 3 s of silence", True, [(1, 10), (3.9, 10), (4.0, 10)], [None, None, KICK], 1),
        ("the next kick 3 s after the last", True, [(1, 10), (4, 10), (6.9, 10), (7, 10)],
         [None, KICK, None, KICK], 2),
        ("output puts the kick off", True, [(1, 10), (3.5, 11), (6.4, 11), (6.5, 11)],
         [None, None, None, KICK], 1),
        ("silence from the start counts", True, [(3, 0)], [KICK], 1),
        ("no kicks when they are off", False, [(1, 10), (4, 10), (7, 10)], [None] * 3, 0),
        ("the give-up after 10 s of silence", True, [(1, 10), (10.9, 10), (11, 10)], [None, KICK, GIVE_UP], 1),
        ("the give-up with kicks off too", False, [(1, 10), (11, 10)], [None, GIVE_UP], 0),
        ("output just before the limit resets it", True, [(1, 10), (10.8, 11), (20, 11)], [None, None, KICK], 1),
    ]

    def test_cases(self):
        for case, kicks, looks, actions, count in self.CASES:
            with self.subTest(case):
                watch = silence.Silence(0, kick_every=3, give_up_after=10, kicks=kicks)
                self.assertEqual([watch.look(now, size) for now, size in looks], actions)
                self.assertEqual(watch.kicks, count)

    def test_longest_silence_and_the_output_after_a_kick(self):
        watch = silence.Silence(0, kick_every=3, give_up_after=60)
        for now, size in [(1, 10), (4, 10), (4.5, 12), (6, 13)]:
            watch.look(now, size)
        self.assertEqual(watch.longest, 3.5)
        self.assertEqual(watch.kick_log, [[4, 3, 0.5]])

    def test_the_switch(self):
        for value, on in [(None, True), ("on", True), ("off", False), ("0", False), ("OFF", False)]:
            with self.subTest(value=value):
                environ = {} if value is None else {silence.KICKS_SWITCH: value}
                self.assertEqual(silence.kicks_enabled(environ), on)


class FakeQemuBootTest(unittest.TestCase):
    """Boot.run with fake_qemu.py as qemu-system-x86_64 on PATH."""
    KICK_EVERY = 0.5
    GIVE_UP_AFTER = 2.5

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="silence-test-")
        self.addCleanup(shutil.rmtree, self.dir)
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        fake = os.path.join(bin_dir, "qemu-system-x86_64")
        with open(fake, "w") as script:
            script.write(f"#!/bin/sh\nexec {sys.executable} {os.path.join(os.path.dirname(__file__), 'fake_qemu.py')}"
                         ' "$@"\n')
        os.chmod(fake, 0o755)
        for name in ("disk.img", "vars.fd"):
            open(os.path.join(self.dir, name), "w").close()
        self.environ = {"PATH": bin_dir + os.pathsep + os.environ["PATH"]}

    def boot(self, fake_guest, **environ):
        with mock.patch.dict(os.environ, dict(self.environ, FAKE_QEMU_GUEST=fake_guest, **environ)):
            return guest.Boot(self.dir, "run", disk=os.path.join(self.dir, "disk.img"),
                              vars_template=os.path.join(self.dir, "vars.fd"), fw_cfg={}, time_limit=30,
                              firmware={"code": os.path.join(self.dir, "code.fd"), "machine": "q35", "extra": []},
                              kick_every=self.KICK_EVERY, give_up_after=self.GIVE_UP_AFTER).run()

    def read(self, path):
        with open(path) as log:
            return log.read()

    def test_a_busy_guest_gets_no_kick(self):
        boot = self.boot("busy")
        self.assertEqual((boot.exit_code, boot.problems(), boot.silence.kicks), (0, [], 0))
        self.assertEqual(boot.debug_lines()[-1], "DONE")
        self.assertTrue(self.read(boot.kicks_log).startswith("kicks 0, longest silence "))

    def test_a_kick_wakes_a_stalled_guest(self):
        boot = self.boot("stalls")
        self.assertEqual((boot.exit_code, boot.problems(), boot.silence.kicks), (0, [], 1))
        self.assertEqual(boot.debug_lines()[-1], "DONE")
        self.assertRegex(boot.kick_summary(), r"^kicks 1, longest silence 0\.[5-9]")
        self.assertRegex(self.read(boot.kicks_log), r"\nkick at [0-9.]+ s after 0\.[5-9] s of silence: output "
                                                    r"0\.[0-4] s later\n")
        self.assertFalse(os.path.exists(boot.hang_dump))

    def test_a_quiet_phase_below_the_limit_passes(self):
        boot = self.boot("quiet", FAKE_QEMU_QUIET="1.6")
        self.assertEqual((boot.exit_code, boot.problems()), (0, []))
        self.assertGreaterEqual(boot.silence.kicks, 2)

    def test_a_silent_guest_is_dumped_and_fails(self):
        boot = self.boot("hangs")
        self.assertEqual(len(boot.problems()), 1)
        self.assertRegex(boot.problems()[0], rf"^the guest stayed silent for 3 s after [3-5] kick\(s\); its state is "
                                             rf"in {boot.hang_dump}$")
        self.assertLess(boot.seconds, 10)
        self.assertNotEqual(boot.exit_code, 0)
        dump = self.read(boot.hang_dump)
        for command, answer in [("info registers", "HLT=1"), ("x/16i $pc", "retq"), ("info lapic", "vec 236")]:
            self.assertIn(f"(qemu) {command}\n", dump)
            self.assertIn(answer, dump.split(f"(qemu) {command}\n")[1])
        self.assertNotIn("\x1b", dump)
        # The host's view of QEMU comes first, taken before the monitor is asked anything.
        self.assertRegex(dump.split("(qemu) ")[0], r"\nQEMU process \d+:\nthread \d+ \S+: state [A-Z], waiting in ")

    def test_with_kicks_off_the_stall_is_dumped_without_a_kick(self):
        boot = self.boot("stalls", **{silence.KICKS_SWITCH: "off"})
        self.assertRegex(boot.problems()[0], r"after 0 kick\(s\)")
        self.assertEqual(boot.kick_summary()[:10], "kicks off,")


if __name__ == "__main__":
    unittest.main()
