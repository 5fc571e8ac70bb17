"""What each QEMU run must show. A run passes when its debug console holds
the expected lines in order, every RESULT line says PASS, there is no FAULT
and it ends with DONE; some runs also check the serial console."""
import re

import linux_guest

GUID_A = "0D70689D-0485-4C99-94AB-A45A21679DA4"
GUID_B = "586DDD81-E7E8-40BA-B146-4D0D37521888"


# The persistent set: four capsules.
SENT = [r"^SENT "] * 4
# The driver copied the set at boot time before asking for the reset.
KEPT_WITH_A_WIDTH = r"^OBSERVED driver-boot-vector-bytes (16|32) at the reset$"


def results(name, count):
    return [rf"^RESULT {name} PASS"] * count


# The immediate route copies: the driver's boot-time copies have chosen
# their width by the end of the boot.
BOOT_CHECKS = [r"^BOOT boot phase 1$", r"^OBSERVED driver-boot-vector-bytes 0 at the start$", *results("load", 1),
               *results("flags", 7), *results("query", 8), *results("immediate", 3),
               r"^OBSERVED firmware-volume-address-reuse", *results("longmode", 1), r"^OBSERVED lock-box",
               r"^OBSERVED driver-boot-vector-bytes (16|32) after the scenario$"]

# Each run boots one scenario ("scenario", default its own name) on one
# firmware build ("firmware", default "plain"; see guest.FIRMWARE), with the
# load options in one order ("order", default "0,1,2": the driver, then the
# platform service, then the update provider).
RUNS = {
    "install": {"sequence": [r"^BOOT install phase 1$", *results("install", 1)]},
    "boot": {"sequence": BOOT_CHECKS},
    "boot-smm": {"scenario": "boot", "firmware": "smm", "sequence": BOOT_CHECKS},
    "persist": {
        "sequence": [r"^BOOT persist phase 1$", *SENT, r"^RESET type 1 ", KEPT_WITH_A_WIDTH,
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
    "fallback": {"sequence": [r"^BOOT fallback phase 1$", *SENT, r"^RESET type 1 ", KEPT_WITH_A_WIDTH,
                              r"^BOOT fallback phase 2$", *results("fallback", 2)]},
    "runtime": {"sequence": [r"^BOOT runtime phase 1$", *results("runtime", 6), *SENT,
                             r"^BOOT runtime phase 2$", *results("runtime", 1)]},
}
# The platform service loaded before the driver: found at the driver's entry
# instead of by its arrival notification.
RUNS["persist-service-first"] = dict(RUNS["persist"], scenario="persist", order="1,0,2")
# Debian's kernel as the runtime client (runner/linux_guest.py): the firmware
# checks the driver's entries in the runtime table, describes both runtime
# drivers in the memory attributes table and starts the kernel; the guest's
# program reports on the debug console itself; after its reboot the capsule
# it sent is published. The kernel's log is checked.
KERNEL_STARTS = [*results("load", 1), *results("linux", 4), r"^OBSERVED memory-attributes-table ",
                 r"^NOTE starting the kernel"]
FIRST_KERNEL = [r"^NOTE linux-guest test program at", *results("linux-guest", 9),
                *[rf"^RESULT linux-guest PASS (capsule|runtime services still answer)" for _ in range(7)],
                r"^NOTE linux-guest done at uptime [0-9.]+ s, 0 failure"]
RUNS["linux"] = {
    "linux": True,
    "time_limit": 240,
    "sequence": [r"^BOOT linux phase 1$", *KERNEL_STARTS, *FIRST_KERNEL, r"^BOOT linux phase 2$",
                 *results("linux", 1)],
    "check": linux_guest.check_kernel_log,
}
# Every run twice: on QEMU's default CPU model, which has no AVX, and on
# "-cpu max", which has AVX and AVX2 (QEMU 7.2, TCG). The test application
# enables XSAVE with the AVX state where the processor has both, and after
# each BOOT line writes what the processor offers and which width the
# driver's boot-time copies took (16 or 32 bytes a vector; 0 before the
# first copy that asks). The Linux guest's program writes the kernel's
# vector state too.
for name in [name for name in RUNS if name != "install"]:
    RUNS[f"{name}-cpu-max"] = dict(RUNS[name], cpu="max", scenario=RUNS[name].get("scenario", name))
VECTORS_BY_CPU_MODEL = {None: {"avx": "0", "wide": "no", "bytes": "16"},
                        "max": {"avx": "1", "wide": "yes", "bytes": "32"}}
# The Linux run, and then a second kernel started by the first with kexec,
# without XSAVE: it sends another capsule, which is the one published. On
# "-cpu max" only, where the first kernel runs with AVX enabled and the
# second without: a driver that kept using AVX at runtime after the first
# kernel faults in the second.
RUNS["linux-kexec"] = {
    "linux": True,
    "cpu": "max",
    "time_limit": 300,
    "sequence": [r"^BOOT linux-kexec phase 1$", *KERNEL_STARTS, *FIRST_KERNEL,
                 r"^NOTE linux-guest test program \(second kernel\)", *results("linux-guest", 2),
                 r"^RESULT linux-guest PASS second kernel: /proc/cpuinfo does not list avx",
                 r"^RESULT linux-guest PASS runtime services still answer after kexec",
                 r"^RESULT linux-guest PASS capsule with persist and populate \(flags 0x30000, 6028 bytes\)",
                 r"^NOTE linux-guest done at uptime [0-9.]+ s, 0 failure", r"^BOOT linux-kexec phase 2$",
                 *results("linux", 1)],
    "check": linux_guest.check_kexec_kernel_logs,
}


def firmware_vector_problems(lines, wanted, model):
    """Each boot's processor is the CPU model asked for, AVX enabled where present."""
    states = [line for line in lines if line.startswith("OBSERVED vector-state ")]
    problems = [] if states else ["no OBSERVED vector-state line"]
    return problems + [f"not the {model} CPU model with AVX enabled where present: {line}" for line in states
                       if not (line.startswith(f"OBSERVED vector-state avx {wanted['avx']} osxsave {wanted['avx']} ")
                               and line.endswith(f" wide {wanted['wide']}"))]


def kernel_vector_problems(lines, wanted, model):
    """The (first) kernel runs on that model and enables AVX where present."""
    kernels = linux_guest.vector_states(lines)
    if kernels and not (kernels[0].startswith(f"OBSERVED linux-guest vector-state avx {wanted['avx']} ") and
                        kernels[0].endswith(f" wide {wanted['wide']}")):
        return [f"the kernel on the {model} CPU model, expected avx {wanted['avx']} and wide {wanted['wide']}: "
                f"{kernels[0]}"]
    return []


def copy_width_problems(lines, wanted, model):
    """A boot whose driver had not copied yet when the test application
    started copies with the model's width."""
    problems = []
    at_start = None
    for line in lines:
        found = re.match(r"OBSERVED driver-boot-vector-bytes (\S+) (at the start|after the scenario|at the reset)$",
                         line)
        if found and found.group(2) == "at the start":
            at_start = found.group(1)
        elif found and at_start == "0" and found.group(1) not in ("0", wanted["bytes"]):
            problems.append(f"the driver's boot-time copies on the {model} CPU model took {found.group(1)} bytes "
                            f"a vector, expected {wanted['bytes']}")
    return problems


def vector_state_problems(lines, cpu):
    wanted = VECTORS_BY_CPU_MODEL[cpu]
    model = cpu or "default"
    return (firmware_vector_problems(lines, wanted, model) + kernel_vector_problems(lines, wanted, model) +
            copy_width_problems(lines, wanted, model))


def check(name, lines, serial, exit_code):
    """The list of problems of one run; empty when it passed."""
    problems = []
    expected = RUNS[name]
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
    problems += vector_state_problems(lines, expected.get("cpu"))
    clean_serial = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", serial)
    if "check" in expected:
        problems += expected["check"](lines, clean_serial)
    for pattern in expected.get("serial", []):
        if not re.search(pattern, clean_serial):
            problems.append(f"serial console lacks: {pattern}")
    return problems
