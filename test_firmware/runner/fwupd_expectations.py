"""What each fwupd run must show. expectations.check applies the debug
console sequence, the RESULT/FAULT/DONE rules and "check"; the check here
reads the serial console: fwupd's boot-time updater (fwupdx64) must have
started exactly once, in a boot where the test device had just found the
runtime table's capsule services in the driver's image, and must have said
(or not said) what each route makes it say."""
import re
import time

GUID = "4F48CA1F-712E-486D-AFEC-B2420F6723BD"
GUID_TEXT = GUID.lower()
UPDATER_START = r'BdsDxe: starting Boot[0-9A-F]{4} "Linux Firmware Updater"'
SERVICES_CHECKED = "RESULT capsule-services PASS"


def device_esrt(version, flags, attempt_version):
    return (rf"^OBSERVED device-esrt version {version} lowest 1 capsule-flags {flags:#x} "
            rf"last-attempt-version {attempt_version} last-attempt-status 0$")


def linux_esrt(version, flags, attempt_version):
    return (rf"^OBSERVED linux-esrt fw_class {GUID_TEXT} fw_version {version} capsule_flags {flags:#x} "
            rf"last_attempt_version {attempt_version} last_attempt_status 0$")


def start_linux(step):
    return [r"^RESULT fwupd PASS kernel ", r"^RESULT fwupd PASS memory attributes table replaced",
            r"^NOTE starting the kernel", rf"^NOTE fwupd-guest {step} at uptime"]


def sequence(flags, updater_boot, published, staged, outcome):
    """The debug console of one run: Linux installs the cabinet (boot 1);
    fwupdx64's boot (updater_boot: what the test device logs there); the
    boot after its reset, with what the test application finds there
    (published, staged) and fwupd's result (outcome)."""
    new_version = 2 if "success" in outcome[0] else 1
    attempt = 2 if new_version == 2 else 0
    return [
        device_esrt(1, flags, 0), SERVICES_CHECKED, r"^BOOT fwupd phase 1$",
        rf"^OBSERVED esrt at 0x[0-9A-F]+: 1 entries, {GUID} version 1$",
        *start_linux("install"), linux_esrt(1, flags, 0),
        r"^NOTE fwupd-guest install status 0 ", rf"^OBSERVED staged fwupd-{GUID_TEXT}\.cap$",
        r"^OBSERVED efivar BootNext-", rf"^OBSERVED efivar fwupd-{GUID_TEXT}-0-",
        device_esrt(1, flags, 0), SERVICES_CHECKED, *updater_boot,
        SERVICES_CHECKED, r"^BOOT fwupd phase 2$",
        rf"^OBSERVED esrt at 0x[0-9A-F]+: 1 entries, {GUID} version {new_version}$",
        rf"^RESULT fwupd PASS staged capsule \S+: {staged}$", rf"^RESULT fwupd PASS {published}",
        *start_linux("results"), linux_esrt(new_version, flags, attempt),
        *outcome, r"^NOTE fwupd-guest results at uptime", r"^DONE$"]


SUCCESS = [r"^OBSERVED fwupd-results +UpdateState: +success$"]
TAKEN = r"^OBSERVED device-update via {} flags {} header {} size {}: version 2 status 0$"

RUNS = {
    # The payload carries its own header, persist + populate: kept through
    # the platform service, fwupdx64 resets warm, republished at the next
    # boot, where the device takes it from the group table.
    "fwupd-persist": {
        "route": "persist", "esrt_flags": 0x30000,
        "sequence": sequence(0x30000, [r"^RESET type 1 ", TAKEN.format("group-table", "0x30000", 28, 3052)],
                             "the staged capsule republished byte for byte",
                             f"3052 bytes, GUID {GUID} header 28 flags 0x30000", SUCCESS),
        "updater_says": [r"Reset System"], "updater_never_says": [r"WARNING"],
        "never": [r"UpdateState: +failed", r"device-update via update-protocol"],
    },
    # ESRT flags 0, payload without header: fwupd adds one with persist +
    # initiate-reset; nothing to publish, so the capsule update protocol
    # takes it and the driver resets warm before fwupdx64 can.
    "fwupd-fallback": {
        "route": "fallback", "esrt_flags": 0,
        "sequence": sequence(0, [TAKEN.format("update-protocol", "0x50000", 4096, 7120), r"^RESET type 1 "],
                             f"nothing published under {GUID}",
                             f"7120 bytes, GUID {GUID} header 4096 flags 0x50000", SUCCESS),
        "updater_says": [], "updater_never_says": [r"Reset System", r"WARNING"],
        "never": [r"UpdateState: +failed", r"device-update via group-table"],
    },
    # Its own header with flags 0x1 (no persist): the immediate route, whose
    # body is no firmware volume: EFI_DEVICE_ERROR; fwupdx64 resets (cold,
    # as the query answered); the device keeps version 1 and fwupd reports
    # the update as failed.
    "fwupd-refused": {
        "route": "refused", "esrt_flags": 0,
        "sequence": sequence(0, [r"^RESET type 0 "], f"nothing published under {GUID}",
                             f"3052 bytes, GUID {GUID} header 28 flags 0x1",
                             [r"^OBSERVED fwupd-results +UpdateState: +failed$",
                              r"^OBSERVED fwupd-results +UpdateError: +failed to run update on reboot: "
                              r"expected 2 and got 1$"]),
        "updater_says": [r"Could not apply capsule update: Device Error", r"Reset System"],
        "updater_never_says": [],
        "never": [r"UpdateState: +success", r"device-update"],
    },
}


def updater_boots(serial):
    """For each start of fwupdx64: whether the capsule services were checked
    since the boot manager's previous start of a boot option, and what the
    console shows from it until the next boot's check."""
    boots = []
    checked = False
    lines = serial.splitlines()
    for index, line in enumerate(lines):
        if SERVICES_CHECKED in line:
            checked = True
        elif re.search(UPDATER_START, line):
            rest = []
            for later in lines[index + 1:]:
                if "RESULT capsule-services" in later:
                    break
                rest.append(later)
            boots.append((checked, "\n".join(rest)))
        if "BdsDxe: starting" in line:
            checked = False
    return boots


def check_updater(name):
    def check(lines, serial):
        run = RUNS[name]
        boots = updater_boots(serial)
        if len(boots) != 1:
            return [f"fwupdx64 started {len(boots)} times, not once"]
        checked, output = boots[0]
        problems = [] if checked else ["fwupdx64 started in a boot without RESULT capsule-services PASS before it"]
        if "fwupd-efi version" not in output:
            problems.append("fwupdx64 did not print its version")
        problems += [f"fwupdx64 did not say: {text}" for text in run["updater_says"] if not re.search(text, output)]
        problems += [f"fwupdx64 said: {text}" for text in run["updater_never_says"] if re.search(text, output)]
        problems += [f"the debug console shows {text}" for text in run["never"]
                     if any(re.search(text, line) for line in lines)]
        return problems
    return check


for run_name in RUNS:
    RUNS[run_name]["check"] = check_updater(run_name)


class Timeline:
    """Times (from QEMU's start) of the run's steps, from its debug console."""
    MARKS = [("Linux (install)", r"^NOTE starting the kernel"), ("fwupdtool install", r"^NOTE fwupd-guest install at"),
             ("installed", r"^NOTE fwupd-guest install status"), ("fwupdx64's boot", r"^OBSERVED device-esrt"),
             ("reset", r"^RESET type"), ("phase 2", r"^BOOT fwupd phase 2$"),
             ("fwupdtool get-results", r"^NOTE fwupd-guest results at"), ("done", r"^DONE$")]

    def __init__(self):
        self.started = None
        self.seen = {}
        self.position = 0

    def run(self, boot):
        self.started = time.monotonic()
        return boot.run(self.on_line)

    def on_line(self, line):
        # The marks in order: "fwupdx64's boot" is the first device line
        # after the installation.
        if self.position < len(self.MARKS) and re.search(self.MARKS[self.position][1], line):
            self.seen[self.MARKS[self.position][0]] = time.monotonic() - self.started
            self.position += 1

    def summary(self):
        return "timeline: " + ", ".join(f"{mark} {seconds:.1f} s" for mark, seconds in self.seen.items())
