"""What each QEMU run must show. A run passes when its debug console holds
the expected lines in order, every RESULT line says PASS, there is no FAULT
and it ends with DONE; some runs also check the serial console."""
import re

import linux_guest

GUID_A = "0D70689D-0485-4C99-94AB-A45A21679DA4"
GUID_B = "586DDD81-E7E8-40BA-B146-4D0D37521888"


# The persistent set: four capsules.
SENT = [r"^SENT "] * 4


def results(name, count):
    return [rf"^RESULT {name} PASS"] * count


BOOT_CHECKS = [r"^BOOT boot phase 1$", *results("load", 1), *results("flags", 7), *results("query", 8),
               *results("immediate", 3),
               r"^OBSERVED firmware-volume-address-reuse", *results("longmode", 1), r"^OBSERVED lock-box"]

# Each run boots one scenario ("scenario", default its own name) on one
# firmware build ("firmware", default "plain"; see guest.FIRMWARE), with the
# load options in one order ("order", default "0,1,2": the driver, then the
# platform service, then the update provider).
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
                   r"UpdateCapsule 0x[0-9A-F]+: image 0x[0-9A-F]+ \+ 0x[0-9A-F]+ "
                   r"\(\\EFI\\CAPSULE\\capsule-runtime\.efi\)",
                   r"QueryCapsuleCapabilities 0x[0-9A-F]+: image 0x[0-9A-F]+ \+ 0x[0-9A-F]+ "
                   r"\(\\EFI\\CAPSULE\\capsule-runtime\.efi\)",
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
RUNS["linux"] = {
    "linux": True,
    "time_limit": 240,
    "sequence": [r"^BOOT linux phase 1$", *results("linux", 4), r"^OBSERVED memory-attributes-table ",
                 r"^NOTE starting the kernel", r"^NOTE linux-guest test program", *results("linux-guest", 8),
                 *[rf"^RESULT linux-guest PASS (capsule|runtime services still answer)" for _ in range(7)],
                 r"^NOTE linux-guest done at uptime [0-9.]+ s, 0 failure", r"^BOOT linux phase 2$",
                 *results("linux", 1)],
    "check": linux_guest.check_kernel_log,
}


def check(name, lines, serial, exit_code, runs=RUNS):
    """The list of problems of one run (of runs); empty when it passed."""
    problems = []
    expected = runs[name]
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
    clean_serial = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", serial)
    if "check" in expected:
        problems += expected["check"](lines, clean_serial)
    for pattern in expected.get("serial", []):
        if not re.search(pattern, clean_serial):
            problems.append(f"serial console lacks: {pattern}")
    return problems
