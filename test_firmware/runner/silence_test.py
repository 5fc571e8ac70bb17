"""The silent-guest watcher: when it kicks and gives up (Silence, on made-up
console sizes and host stalls), which /proc samples are host stalls
(host_stall.classify on made-up threads, qemu_threads on a real child), and
a whole Boot against a fake QEMU (fake_qemu.py) whose guest stalls until a
kick, stays silent, or keeps talking, and which the host may stop.

  python3 -m unittest test_firmware.runner.silence_test
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from . import guest, host_stall, monitor, qemu_threads, silence

KICK, GIVE_UP = silence.Silence.KICK, silence.Silence.GIVE_UP
HELD = "held"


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

    # (case, [(time, console size, why the host held QEMU since the last look)], the action at each look,
    # [(host stall's start, its length)]); kicks every 3 s, the give-up after 10 s, the ceiling at 30 s.
    STALL_CASES = [
        ("a host stall longer than the give-up", [(1, 10, None), (2, 10, HELD), (8, 10, HELD), (10, 10, None)],
         [None, None, None, None], [(1, 7)]),
        ("the guest's clock goes on after the stall", [(1, 10, None), (2, 10, HELD), (8, 10, HELD), (11, 10, None)],
         [None, None, None, KICK], [(1, 7)]),
        ("the guest's own silence still gives up", [(1, 10, None), (5, 10, HELD), (14, 10, None), (15, 10, None)],
         [None, None, KICK, GIVE_UP], [(1, 4)]),
        ("no kick falls due in a stall", [(1, 10, None), (3.5, 10, None), (4.5, 10, HELD), (6.5, 10, HELD)],
         [None, None, None, None], [(3.5, 3)]),
        ("a look with output is the guest's", [(1, 10, None), (3, 10, HELD), (4, 11, HELD), (7, 11, None)],
         [None, None, None, KICK], [(1, 2)]),
        ("two stalls in one silence", [(1, 10, None), (2, 10, HELD), (3, 10, None), (4, 10, HELD), (6, 10, HELD)],
         [None, None, None, None, None], [(1, 1), (3, 3)]),
        ("the ceiling ends a stall that lasts", [(1, 10, None), (20, 10, HELD), (31, 10, HELD)],
         [None, None, GIVE_UP], [(1, 30)]),
    ]

    def test_host_stalls(self):
        for case, looks, actions, stalls in self.STALL_CASES:
            with self.subTest(case):
                watch = silence.Silence(0, kick_every=3, give_up_after=10, ceiling=30)
                self.assertEqual([watch.look(now, size, held) for now, size, held in looks], actions)
                self.assertEqual([(start, length) for start, length, _ in watch.stalls], stalls)

    def test_the_longest_silence_leaves_host_stalls_out(self):
        watch = silence.Silence(0, kick_every=3, give_up_after=60)
        for now, size, held in [(1, 10, None), (2, 10, None), (7, 10, HELD), (8, 11, None)]:
            watch.look(now, size, held)
        self.assertEqual((watch.longest, watch.longest_stall(), watch.stalls[0][2]), (2, 5, HELD))

    def test_the_switch(self):
        for value, on in [(None, True), ("on", True), ("off", False), ("0", False), ("OFF", False)]:
            with self.subTest(value=value):
                environ = {} if value is None else {silence.KICKS_SWITCH: value}
                self.assertEqual(silence.kicks_enabled(environ), on)


def thread(state, ticks=0, tid=1):
    return qemu_threads.Thread(tid, state, ticks)


class HostStallTest(unittest.TestCase):
    """Thread states as proc(5) gives them: R runnable, S asleep, D waiting
    uninterruptibly (the disk), T stopped by a signal, t stopped by a
    tracer, Z ended; CPU time in ticks of 1/100 s."""
    PID = 4242
    # (case, threads now, QEMU's CPU ticks over 1 s, the verdict)
    CASES = [
        ("a hung guest: every thread asleep, no CPU", [thread("S"), thread("S", tid=2)], 0, None),
        ("a guest computing in silence", [thread("S"), thread("R", tid=2)], 100, None),
        ("the main thread waiting on the disk", [thread("D"), thread("R", tid=2)], 100, host_stall.WAITING),
        ("waiting on the disk with the vCPU asleep", [thread("S"), thread("D", tid=2)], 0, host_stall.WAITING),
        ("stopped by a signal", [thread("T"), thread("T", tid=2)], 0, host_stall.STOPPED),
        ("stopped by a tracer", [thread("t")], 0, host_stall.STOPPED),
        ("runnable without CPU", [thread("S"), thread("R", tid=2)], 0, host_stall.STARVED),
        ("runnable just under a tenth of a CPU", [thread("R")], 9, host_stall.STARVED),
        ("runnable with a tenth of a CPU", [thread("R")], 10, None),
        ("ended, not yet reaped", [thread("Z")], 0, None),
    ]

    def test_cases(self):
        for case, threads, ticks, verdict in self.CASES:
            with self.subTest(case):
                before = {self.PID: ([thread("S")], 500)}
                after = {self.PID: (threads, 500 + ticks)}
                self.assertEqual(host_stall.classify(before, after, 1.0, clock_ticks=100), verdict)

    def test_runnable_without_a_cpu_time_to_compare(self):
        after = {self.PID: ([thread("R")], 500)}
        # (case, the sample before, the interval's seconds)
        for case, before, seconds in [("no QEMU before", {}, 1.0),
                                      ("CPU time unread", {self.PID: ([thread("S")], None)}, 1.0),
                                      ("an interval shorter than a tick of a tenth", {self.PID: ([thread("S")], 500)},
                                       0.09)]:
            with self.subTest(case):
                self.assertIsNone(host_stall.classify(before, after, seconds, clock_ticks=100))

    def test_no_qemu(self):
        self.assertIsNone(host_stall.classify({}, {}, 1.0))


class QemuThreadsTest(unittest.TestCase):
    """The /proc reader on a real child of this process, asleep and stopped."""

    def state_of(self, child, until_state):
        # A stop is delivered asynchronously: look until it shows.
        for _ in range(200):
            threads, ticks = qemu_threads.sample(os.getpid())[child.pid]
            if threads[0].state == until_state:
                break
            subprocess.run(["sleep", "0.01"])
        self.assertIsInstance(ticks, int)
        return [thread.state for thread in threads]

    def test_a_child_asleep_then_stopped(self):
        child = subprocess.Popen(["sleep", "60"])
        self.addCleanup(child.wait)
        self.addCleanup(child.kill)
        self.assertEqual(self.state_of(child, "S"), ["S"])
        os.kill(child.pid, signal.SIGSTOP)
        self.assertEqual(self.state_of(child, "T"), ["T"])
        self.assertEqual(host_stall.classify({}, qemu_threads.sample(os.getpid()), 1.0), host_stall.STOPPED)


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
                              vars_template=os.path.join(self.dir, "vars.fd"), fw_cfg={}, time_limit=120,
                              firmware={"code": os.path.join(self.dir, "code.fd"), "machine": "q35", "extra": []},
                              kick_every=self.KICK_EVERY, give_up_after=self.GIVE_UP_AFTER).run()

    def read(self, path):
        with open(path) as log:
            return log.read()

    def test_a_busy_guest_gets_no_kick(self):
        boot = self.boot("busy")
        self.assertEqual((boot.exit_code, boot.problems(), boot.silence.kicks), (0, [], 0))
        self.assertEqual(boot.debug_lines()[-1], "DONE")
        self.assertRegex(self.read(boot.kicks_log), r"^kicks 0, longest silence [0-9.]+ s, host stalls 0\n")

    def test_a_slow_qemu_start_is_not_the_guests_silence(self):
        # Longer than the give-up, and than the monitor's wait for an answer.
        boot = self.boot("busy", FAKE_QEMU_SLOW_START=str(monitor.Monitor(None).timeout + 1))
        self.assertEqual((boot.exit_code, boot.problems(), boot.silence.kicks), (0, [], 0))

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

    def test_a_host_stall_longer_than_the_give_up_passes(self):
        boot = self.boot("busy", FAKE_QEMU_STOP=str(self.GIVE_UP_AFTER + 1))
        self.assertEqual((boot.exit_code, boot.problems(), boot.silence.kicks), (0, [], 0))
        self.assertEqual(boot.debug_lines()[-1], "DONE")
        self.assertEqual([why for _, _, why in boot.silence.stalls], [host_stall.STOPPED])
        self.assertGreater(boot.silence.longest_stall(), self.GIVE_UP_AFTER)
        self.assertRegex(boot.kick_summary(), r"^kicks 0, longest silence [0-9.]+ s, host stalls 1, longest [0-9.]+ s$")
        self.assertRegex(self.read(boot.kicks_log), r"\nhost stall at [0-9.]+ s for [0-9.]+ s: QEMU stopped \(state T\)\n")

    def test_a_silent_guest_after_a_host_stall_fails(self):
        boot = self.boot("hangs", FAKE_QEMU_STOP="1")
        self.assertRegex(boot.problems()[0], r"^the guest stayed silent for 3 s \(and [0-9.]+ s more with QEMU held by "
                                             r"the host\) after [3-5] kick\(s\)")
        self.assertGreater(boot.silence.held, 0)
        self.assertIn(", host stalls 1, longest ", boot.kick_summary())
        self.assertRegex(self.read(boot.hang_dump), r"^silent from [0-9.]+ s to [0-9.]+ s after QEMU's start, "
                                                    r"[0-9.]+ s of it with QEMU held by the host, [3-5] kick\(s\)\n")

    def test_with_kicks_off_the_stall_is_dumped_without_a_kick(self):
        boot = self.boot("stalls", **{silence.KICKS_SWITCH: "off"})
        self.assertRegex(boot.problems()[0], r"after 0 kick\(s\)")
        self.assertEqual(boot.kick_summary()[:10], "kicks off,")


if __name__ == "__main__":
    unittest.main()
