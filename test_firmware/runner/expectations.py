"""What each QEMU run must show. A run passes when its debug console holds
the expected lines in order, every RESULT line says PASS, there is no FAULT
and it ends with DONE; some runs also check the serial console."""
import re

from . import guest, linux_guest

GUID_A = "0D70689D-0485-4C99-94AB-A45A21679DA4"
GUID_B = "586DDD81-E7E8-40BA-B146-4D0D37521888"


# How the diagnostics application names the driver's image: by its file
# path, or by its firmware file when the DXE core dispatched it.
DRIVER_FILE_PATH = r"\(\\EFI\\CAPSULE\\capsule-runtime\.efi\)"
DRIVER_FIRMWARE_FILE = r"\(firmware file [0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\)"

# The persistent set: four capsules.
SENT = [r"^SENT "] * 4


def results(name, count):
    return [rf"^RESULT {name} PASS"] * count


LOAD = r"^RESULT load PASS"
BOOT_CHECKS = [r"^BOOT boot phase 1$", LOAD, *results("flags", 7), *results("query", 8),
               *results("immediate", 3),
               r"^OBSERVED firmware-volume-address-reuse", *results("longmode", 1), r"^OBSERVED lock-box"]

# Each run boots one scenario ("scenario", default its own name) on one
# firmware build ("firmware", default "plain"; see guest.FIRMWARE), with the
# load options in one order ("order", default "0,1,2": the driver, then the
# platform service, then the update provider). A run with a "volume" (a file
# of the build tree) is in the volume setup: Driver0000 is the volume loader,
# which hands that volume to the DXE core.
RUNS = {
    "install": {"sequence": [r"^BOOT install phase 1$", *results("install", 1)]},
    "boot": {"sequence": BOOT_CHECKS},
    "boot-smm": {"scenario": "boot", "firmware": "smm", "sequence": BOOT_CHECKS},
    "persist": {
        "sequence": [r"^BOOT persist phase 1$", *SENT, r"^RESET type 1 ",
                     r"^BOOT persist phase 2$", *results("persist", 1), *results("diagnostics", 1),
                     r"^BOOT persist phase 3$", *results("persist", 1)],
        "serial": [r"capsule-diag: capsule driver bring-up report",
                   rf"group table {GUID_A} at 0x[0-9A-F]+: 2 capsule\(s\), in EfiRuntimeServicesData",
                   r"  capsule 0: size 328, header 28, flags 0x70000, body starts 11",
                   r"  capsule 1: size 20028, header 28, flags 0x70000, body starts 9C",
                   rf"group table {GUID_B} at 0x[0-9A-F]+: 1 capsule\(s\), in EfiRuntimeServicesData",
                   r"  capsule 0: size 1040, header 40, flags 0x70000, body starts 52",
                   r"capsule group tables: 2",
                   r"long-mode buffer: attributes 7, size 24",
                   r"page tables 0x[0-9A-F]+ size 0x1000: EfiACPIMemoryNVS, all of it EfiACPIMemoryNVS, below 4 GiB",
                   r"stack 0x[0-9A-F]+ size 0x8000: EfiACPIMemoryNVS, all of it EfiACPIMemoryNVS, below 4 GiB",
                   r"UpdateCapsule 0x[0-9A-F]+: image 0x[0-9A-F]+ \+ 0x[0-9A-F]+ " + DRIVER_FILE_PATH,
                   r"QueryCapsuleCapabilities 0x[0-9A-F]+: image 0x[0-9A-F]+ \+ 0x[0-9A-F]+ " + DRIVER_FILE_PATH,
                   r"capsule-diag: end"],
    },
    "fallback": {"sequence": [r"^BOOT fallback phase 1$", *SENT, r"^RESET type 1 ",
                              r"^BOOT fallback phase 2$", *results("fallback", 2)]},
    "runtime": {"sequence": [r"^BOOT runtime phase 1$", *results("runtime", 6), *SENT,
                             r"^BOOT runtime phase 2$", *results("runtime", 1)]},
}
# The platform service loaded before the driver: found at the driver's entry
# instead of by its arrival notification.
RUNS["persist-service-first"] = dict(RUNS["persist"], scenario="persist", order="1,0,2")
# Debian's kernel as the runtime client (runner/linux_guest.py): the firmware
# describes both runtime drivers in the memory attributes table and starts
# the kernel; the guest's program reports on the debug console itself; after
# its reboot the capsule it sent is published. The kernel's log is checked.
LINUX_BEFORE = [r"^BOOT linux phase 1$", *results("load", 1), *results("linux", 4), r"^OBSERVED memory-attributes-table ",
                r"^NOTE starting the kernel"]
LINUX_AFTER = [r"^NOTE linux-guest done at uptime [0-9.]+ s, 0 failure", r"^BOOT linux phase 2$", *results("linux", 1)]
RUNS["linux"] = {
    "linux": True,
    "time_limit": 240,
    "sequence": [*LINUX_BEFORE, r"^NOTE linux-guest test program at uptime [0-9.]+ s, kernel lockdown none$",
                 *results("linux-guest", 8),
                 *[rf"^RESULT linux-guest PASS (capsule|runtime services still answer)" for _ in range(7)],
                 *LINUX_AFTER],
    "check": linux_guest.kernel_log_check(secure_boot=False),
}

# Secure Boot (runner/secure_boot.py): the test's own keys enrolled at the
# end of the install boot, every image on the disk signed, and two more
# load options naming copies of the driver the firmware must refuse.
RUNS["install-secure"] = {"sequence": [*RUNS["install"]["sequence"],
                                       r"^RESULT install PASS keys enrolled: .* SecureBoot 1 SetupMode 0$"]}
RUNS["secure-boot"] = {"secure": True, "sequence": [r"^BOOT secure-boot phase 1$", *results("secure-boot", 5)]}
RUNS["secure-boot-smm"] = dict(RUNS["secure-boot"], scenario="secure-boot", firmware="smm")
# Every other run again under Secure Boot, on its firmware build.
for name in ["boot", "boot-smm", "persist", "persist-service-first", "fallback", "runtime"]:
    RUNS[f"{name}-sb"] = dict(RUNS[name], scenario=RUNS[name].get("scenario", name), secure=True)
# Linux locks itself down under Secure Boot (no port I/O, no unsigned
# modules): the capsule loader's flow stays, the guest's lines come from the
# serial console, and the queries through the unsigned efi_test module are
# left to the run without Secure Boot.
RUNS["linux-sb"] = {
    "linux": True,
    "secure": True,
    "scenario": "linux",
    "time_limit": 240,
    "guest_console": "serial",
    "sequence": [*LINUX_BEFORE,
                 r"^NOTE linux-guest test program at uptime [0-9.]+ s, kernel lockdown (integrity|confidentiality)$",
                 *results("linux-guest", 1), r"^NOTE linux-guest locked down",
                 *[r"^RESULT linux-guest PASS capsule" for _ in range(4)], *LINUX_AFTER],
    "check": linux_guest.kernel_log_check(secure_boot=True),
}


def judged_lines(run, lines, serial):
    """The lines a run is judged on: its debug console, and for a locked
    down Linux guest its own lines from the serial console."""
    if run.get("guest_console") == "serial":
        return linux_guest.with_guest_lines(lines, guest.strip_terminal_escapes(serial))
    return lines


# The volume loader's report in every boot of the volume setup: the DXE core
# took the volume, and the dispatcher started the driver (EFI_SUCCESS) or
# found nothing it could start (EFI_NOT_FOUND).
DISPATCHED = r"^OBSERVED volume-loader volume of \d+ bytes at 0x[0-9A-F]+: ProcessFirmwareVolume 0x0, Dispatch 0x0$"
NOT_DISPATCHED = (r"^OBSERVED volume-loader volume of \d+ bytes at 0x[0-9A-F]+: ProcessFirmwareVolume 0x0, "
                  r"Dispatch 0x800000000000000E$")
LOAD_FROM_VOLUME = r"^RESULT load PASS found by firmware file "


def from_volume(run, scenario, volume="capsule-runtime.fv", loader_line=DISPATCHED):
    """The run in the volume setup: the loader reports before each boot, the
    load check finds the image by its firmware file, and so does the
    diagnostics application."""
    sequence = []
    for pattern in run["sequence"]:
        if pattern.startswith("^BOOT "):
            sequence.append(loader_line)
        sequence.append(LOAD_FROM_VOLUME if pattern == LOAD else pattern)
    serial = [pattern.replace(DRIVER_FILE_PATH, DRIVER_FIRMWARE_FILE) for pattern in run.get("serial", [])]
    return dict(run, scenario=scenario, volume=volume, sequence=sequence, serial=serial)


# The volume setup: the driver dispatched by the DXE core from its volume
# (build/capsule-runtime.fv) instead of loaded from its file.
for name in ("boot", "persist", "fallback", "runtime", "linux"):
    RUNS[f"{name}-volume"] = from_volume(RUNS[name], RUNS[name].get("scenario", name))
# The driver's volume whose expression names a protocol nobody installs: not
# dispatched until the test installs that protocol.
RUNS["undispatched"] = from_volume({"sequence": [r"^BOOT undispatched phase 1$", *results("undispatched", 2), LOAD]},
                                   "undispatched", volume="test_firmware/capsule-runtime-unmet.fv",
                                   loader_line=NOT_DISPATCHED)


def check(name, lines, serial, exit_code, runs=RUNS):
    """The list of problems of one run (of runs); empty when it passed."""
    problems = []
    expected = runs[name]
    clean_serial = guest.strip_terminal_escapes(serial)
    lines = judged_lines(expected, lines, serial)
    position = 0
    for pattern in expected["sequence"]:
        while position < len(lines) and not re.search(pattern, lines[position]):
            position += 1
        if position == len(lines):
            problems.append(f"missing, in order: {pattern}")
            break
        position += 1
    problems += [f"failed: {line}" for line in lines if line.startswith("RESULT ") and " FAIL " in line]
    problems += [f"fault: {line}" for line in lines if line.startswith("FAULT")]
    problems += [f"guest note: {line}" for line in lines if line.startswith("NOTE unknown") or
                 line.startswith("NOTE no scenario")]
    if not lines or lines[-1] != "DONE":
        problems.append("the guest did not finish with DONE (time-out or hang)")
    if exit_code == 124:
        problems.append("QEMU was stopped by the time limit")
    refusal = guest.boot_refusal(serial)
    if refusal:
        problems.append(f"the firmware refused to boot: {refusal}")
    if "check" in expected:
        problems += expected["check"](lines, clean_serial)
    for pattern in expected.get("serial", []):
        if not re.search(pattern, clean_serial):
            problems.append(f"serial console lacks: {pattern}")
    return problems
