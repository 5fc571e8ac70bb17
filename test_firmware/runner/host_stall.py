"""Whether a silence is the host's and not the guest's: a guest that hangs
leaves every QEMU thread asleep (S) using no CPU, a guest that computes in
silence keeps a thread runnable and using CPU; but a QEMU that the host does
not run (a thread waiting on the host's disk in state D, a process stopped,
or threads runnable that get no CPU because the machine is loaded) is silent
whatever its guest does. Such intervals do not count towards giving up."""
import os

from . import qemu_threads

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# Runnable but given less than this share of one CPU: starved by the host.
# CPU time is counted in whole ticks, so the share is judged only over an
# interval in which it makes a tick at least (a look's is about 0.2 s).
STARVED_SHARE = 0.1

WAITING = "a QEMU thread waiting on the host (state D)"
STOPPED = "QEMU stopped (state T)"
STARVED = "QEMU runnable without CPU time"


def classify(before, after, seconds, clock_ticks=CLOCK_TICKS):
    """Why the host held QEMU over the seconds between two samples
    (qemu_threads.sample), or None when QEMU was free to run."""
    states = {thread.state for threads, _ in after.values() for thread in threads}
    if "D" in states:
        return WAITING
    if states & {"T", "t"}:
        return STOPPED
    share = STARVED_SHARE * seconds * clock_ticks
    # An interval shorter than a tick of that share says nothing.
    if "R" in states and share >= 1 and cpu_known(before, after):
        got = sum(ticks - before[pid][1] for pid, (_, ticks) in after.items())
        if got < share:
            return STARVED
    return None


def cpu_known(before, after):
    """Each process of after was in before, with its CPU time read both times."""
    return all(pid in before and None not in (ticks, before[pid][1]) for pid, (_, ticks) in after.items())


class Watch:
    """Samples the QEMU under timeout_pid at each look and says whether the
    host held it since the previous look."""

    def __init__(self, timeout_pid, now):
        self.timeout_pid = timeout_pid
        self.last = qemu_threads.sample(timeout_pid)
        self.at = now

    def look(self, now):
        current = qemu_threads.sample(self.timeout_pid)
        reason = classify(self.last, current, now - self.at)
        self.last, self.at = current, now
        return reason
