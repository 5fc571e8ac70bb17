"""`make demo`: one capsule set going in, the warm reset, and the group
tables that came back after it, told in plain words while the guest runs.
The guest's full logs stay under BUILD/test_firmware/demo/persist/."""
import os

from . import expectations, guest

FLAG_WORDS = {0x10000: "persist across reset", 0x20000: "populate system table", 0x40000: "initiate reset"}


def flag_words(text):
    value = int(text, 16)
    return " + ".join(word for bit, word in FLAG_WORDS.items() if value & bit) or "none"


class Narrator:
    def __init__(self, boot):
        self.boot = boot

    def diagnostics(self):
        serial = guest.strip_terminal_escapes(self.boot.serial_text())
        start = serial.rfind("capsule-diag: capsule driver bring-up report")
        end = serial.find("capsule-diag: end", start)
        return serial[start:end].splitlines()[1:] if start >= 0 and end > start else []

    def __call__(self, line):
        words = line.split(" ")
        if line == "BOOT persist phase 1":
            say("Boot 1: OVMF has started and its boot manager loaded the capsule driver, the platform service "
                "and the update provider (Driver0000-0002).")
        elif words[0] == "SENT":
            say(f"  A capsule goes in: GUID {words[1]}, {words[3]} bytes, flags {flag_words(words[5])}.")
        elif words[0] == "RESET":
            kind = {"0": "cold", "1": "warm"}.get(words[2], words[2])
            say(f"UpdateCapsule kept the capsules through the platform service and asked for a {kind} reset. "
                "The machine restarts.")
        elif line == "BOOT persist phase 2":
            say("Boot 2: the machine is back. At ready-to-boot the driver fetched the kept capsules and put them "
                "in the system table.")
        elif line.startswith("RESULT persist") and "boot after" in line:
            present = line.endswith("present 1")
            say("  The group tables are " +
                ("still there: published twice!" if present else "gone, as they should be."))
        elif line.startswith("RESULT persist") and "tables" in line:
            say(f"  Checked by the test: {line.split(' PASS ', 1)[-1].split(' FAIL ', 1)[-1]}")
        elif line.startswith("RESULT diagnostics"):
            say("  The diagnostics application (capsule-diag.efi) shows the table that came back:")
            for text in self.diagnostics():
                say(f"    {text}")
        elif line == "BOOT persist phase 3":
            say("Boot 3: one more reset, to show that the capsules are published once.")
        elif line == "DONE":
            say("The guest switched the machine off.")
        elif line.startswith("FAULT") or " FAIL " in line:
            say(f"  Problem: {line}")


def say(text):
    print(text, flush=True)


def run(generation, prepare, boot_of):
    """The persist run on generation (the system's own), narrated; prepare
    and boot_of are the runner's (run_e2e.py), so the demo boots with the
    run's own setup and time limit."""
    build = generation.build
    workdir = os.path.join(build, "test_firmware", "demo")
    say(f"Building the test disk and installing the driver as a Driver#### load option (one boot of OVMF, "
        f"the {generation.name} platform generation: {generation.firmware()['code']})...")
    disks, vars_templates, offsets, _ = prepare(build, workdir, generation)
    boot = boot_of(build, workdir, "persist", disks, vars_templates, offsets, generation)
    boot.run(on_line=Narrator(boot))
    problems = boot.problems() + expectations.check("persist", boot.debug_lines(), boot.serial_text(), boot.exit_code)
    say("")
    outcome = "Everything matched." if not problems else "Problems: " + "; ".join(problems)
    say(f"Took {boot.seconds:.1f} s. {outcome}")
    say(f"The guest's full logs: {boot.debug_log} (debug console) and {boot.serial_log} (serial console).")
    return not problems
