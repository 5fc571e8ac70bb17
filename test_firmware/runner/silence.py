"""When a guest's consoles go quiet: QEMU 7.2's TCG can lose the wake-up of
its main loop for a guest timer (the vCPU halts waiting for a local APIC
tick that QEMU never delivers, and the main loop sleeps on its own next
timer, minutes away). Any input on the monitor wakes the main loop and the
late tick goes in. So whenever both consoles have been silent for
KICK_EVERY seconds the runner sends a harmless monitor command (a kick),
again each KICK_EVERY seconds while the silence lasts, and gives up on a
guest silent for GIVE_UP_AFTER seconds: it dumps the guest's state and
fails the run. The firmware's and the guests' own quiet phases stay well
below GIVE_UP_AFTER (see test_firmware/README.md)."""
import os

KICK_EVERY = 3.0
GIVE_UP_AFTER = 45.0
KICK_COMMAND = "info status"
# CAPSULE_TEST_KICKS=off: no kicks (the dump still comes), to see the stall.
KICKS_SWITCH = "CAPSULE_TEST_KICKS"


def kicks_enabled(environ=os.environ):
    return environ.get(KICKS_SWITCH, "on").lower() not in ("off", "0", "no")


class Silence:
    """Decides, from the consoles' total size at each look, when to kick and
    when to give up; counts the kicks and keeps the longest silence."""
    KICK = "kick"
    GIVE_UP = "give up"

    def __init__(self, start, kick_every=KICK_EVERY, give_up_after=GIVE_UP_AFTER, kicks=True):
        self.kick_every = kick_every
        self.give_up_after = give_up_after
        self.kicking = kicks
        self.size = 0
        self.last_output = start
        self.next_kick = start + kick_every
        self.kicks = 0
        self.longest = 0.0
        # Per kick: [time, silence before it, seconds until the next output or None].
        self.kick_log = []

    def look(self, now, size):
        """KICK, GIVE_UP or None for the consoles' size seen at time now."""
        self.note_output(now, size)
        silent = now - self.last_output
        if silent >= self.give_up_after:
            return self.GIVE_UP
        if self.kicking and now >= self.next_kick:
            self.kicks += 1
            self.next_kick = now + self.kick_every
            self.kick_log.append([now, silent, None])
            return self.KICK
        return None

    def note_output(self, now, size):
        """Takes the consoles' size seen at time now: look's first step, and
        the last look at a run that ended."""
        self.longest = max(self.longest, now - self.last_output)
        if size != self.size:
            if self.kick_log and self.kick_log[-1][0] >= self.last_output:
                self.kick_log[-1][2] = now - self.kick_log[-1][0]
            self.size = size
            self.last_output = now
            self.next_kick = now + self.kick_every

    def silent_for(self, now):
        return now - self.last_output
