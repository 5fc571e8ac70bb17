"""When a guest's consoles go quiet: QEMU 7.2's TCG can lose the wake-up of
its main loop for a guest timer (the vCPU halts waiting for a local APIC
tick that QEMU never delivers, and the main loop sleeps on its own next
timer, minutes away). Any input on the monitor wakes the main loop and the
late tick goes in. So whenever both consoles have been silent for
KICK_EVERY seconds the runner sends a harmless monitor command (a kick),
again each KICK_EVERY seconds while the silence lasts, and gives up on a
guest silent for GIVE_UP_AFTER seconds: it dumps the guest's state and
fails the run. The firmware's and the guests' own quiet phases stay well
below GIVE_UP_AFTER (see test_firmware/README.md). A loaded host can hold
QEMU itself for longer (a thread waiting on the disk, or no CPU time): that
time is a host stall, reported, and not the guest's silence."""
import os

KICK_EVERY = 3.0
GIVE_UP_AFTER = 45.0
KICK_COMMAND = "info status"
# CAPSULE_TEST_KICKS=off: no kicks (the dump still comes), to see the stall.
KICKS_SWITCH = "CAPSULE_TEST_KICKS"


def kicks_enabled(environ=os.environ):
    return environ.get(KICKS_SWITCH, "on").lower() not in ("off", "0", "no")


class Silence:
    """Decides, from the consoles' total size at each look and whether the
    host held QEMU since the previous look (runner/host_stall.py), when to
    kick and when to give up. Time the host held QEMU is not the guest's
    silence: it neither brings a kick nor counts towards giving up, up to
    the ceiling (a silence, host stalls included, that ends the run all the
    same: a QEMU stuck in D for good). Counts the kicks and keeps the
    longest silence and the host stalls."""
    KICK = "kick"
    GIVE_UP = "give up"

    def __init__(self, start, kick_every=KICK_EVERY, give_up_after=GIVE_UP_AFTER, kicks=True, ceiling=None):
        self.kick_every = kick_every
        self.give_up_after = give_up_after
        self.ceiling = ceiling
        self.kicking = kicks
        self.size = 0
        self.last_output = start
        self.last_look = start
        # Seconds of the current silence during which the host held QEMU.
        self.held = 0.0
        self.next_kick = start + kick_every
        self.kicks = 0
        self.longest = 0.0
        # Per kick: [time, silence before it, seconds until the next output or None].
        self.kick_log = []
        # Per host stall: [time it began, seconds, why]; the last one is open while stalling.
        self.stalls = []
        self.stalling = False

    def look(self, now, size, held_by=None):
        """KICK, GIVE_UP or None for the consoles' size seen at time now;
        held_by says why the host held QEMU since the last look, if it did."""
        self.note_output(now, size, held_by)
        silent = self.silent_for(now)
        if silent >= self.give_up_after or (self.ceiling is not None and now - self.last_output >= self.ceiling):
            return self.GIVE_UP
        if self.kicking and now >= self.next_kick:
            self.kicks += 1
            self.next_kick = now + self.kick_every
            self.kick_log.append([now, silent, None])
            return self.KICK
        return None

    def note_output(self, now, size, held_by=None):
        """Takes the consoles' size seen at time now: look's first step, and
        the last look at a run that ended. An interval with output is the
        guest's, whatever the host did."""
        spoke = size != self.size
        if held_by is not None and not spoke:
            self.hold(now, held_by)
        else:
            self.stalling = False
        self.longest = max(self.longest, self.silent_for(now))
        self.last_look = now
        if spoke:
            if self.kick_log and self.kick_log[-1][0] >= self.last_output:
                self.kick_log[-1][2] = now - self.kick_log[-1][0]
            self.size = size
            self.last_output = now
            self.held = 0.0
            self.next_kick = now + self.kick_every

    def hold(self, now, why):
        """The interval since the last look was the host's: the guest's
        clock stands still for it, so no kick falls due in it."""
        interval = now - self.last_look
        self.held += interval
        self.next_kick += interval
        if self.stalling:
            self.stalls[-1][1] += interval
        else:
            self.stalls.append([self.last_look, interval, why])
            self.stalling = True

    def silent_for(self, now):
        """The guest's own silence: host stalls left out."""
        return now - self.last_output - self.held

    def longest_stall(self):
        return max((seconds for _, seconds, _ in self.stalls), default=0.0)
