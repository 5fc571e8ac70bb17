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
# The driver's entry chose the width, which it still holds at the reset.
KEPT_WITH_A_WIDTH = r"^OBSERVED driver-boot-vector-bytes (16|32) at the reset$"


def results(name, count):
    return [rf"^RESULT {name} PASS"] * count


LOAD = r"^RESULT load PASS"
# The driver's entry, before the test application starts, has chosen the
# width; the immediate route's copies leave it as it was.
BOOT_CHECKS = [r"^BOOT boot phase 1$", r"^OBSERVED driver-boot-vector-bytes (16|32) at the start$", LOAD,
               *results("flags", 7), *results("query", 8), *results("immediate", 3),
               r"^OBSERVED firmware-volume-address-reuse", *results("longmode", 1), r"^OBSERVED lock-box",
               r"^OBSERVED driver-boot-vector-bytes (16|32) after the scenario$"]

# Each run boots one scenario ("scenario", default its own name) on one
# firmware build ("firmware", default "plain"; runner/generations.py says
# which file that is on each generation), with the load options in one
# order ("order", default "0,1,2": the driver, then the platform service,
# then the update provider). A run with a "volume" (a file
# of the build tree) is in the volume setup: Driver0000 is the volume loader,
# which hands that volume to the DXE core.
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
                   r"UpdateCapsule 0x[0-9A-F]+: image 0x[0-9A-F]+ \+ 0x[0-9A-F]+ " + DRIVER_FILE_PATH,
                   r"QueryCapsuleCapabilities 0x[0-9A-F]+: image 0x[0-9A-F]+ \+ 0x[0-9A-F]+ " + DRIVER_FILE_PATH,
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
LINUX_STARTS = [*results("load", 1), *results("linux", 4), r"^OBSERVED memory-attributes-table ",
                r"^NOTE starting the kernel"]
LINUX_BEFORE = [r"^BOOT linux phase 1$", *LINUX_STARTS]
LINUX_DONE = r"^NOTE linux-guest done at uptime [0-9.]+ s, 0 failure"
LINUX_AFTER = [LINUX_DONE, r"^BOOT linux phase 2$", *results("linux", 1)]
# The guest program's checks in the kernel the firmware started, Secure Boot off.
FIRST_KERNEL = [r"^NOTE linux-guest test program at uptime [0-9.]+ s, kernel lockdown none$",
                *results("linux-guest", 9),
                *[rf"^RESULT linux-guest PASS (capsule|runtime services still answer)" for _ in range(7)]]
RUNS["linux"] = {
    "linux": True,
    "time_limit": 240,
    "sequence": [*LINUX_BEFORE, *FIRST_KERNEL, *LINUX_AFTER],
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


# Every scenario twice: on QEMU's default CPU model, which has no AVX, and on
# "-cpu max", which has AVX and AVX2 (QEMU 7.2, TCG); the Secure Boot and
# volume setups of the same scenarios stay on the default model. The test
# application enables XSAVE with the AVX state where the processor has
# both, and after each BOOT line writes what the processor offers and which
# width the driver's boot-time copies took (16 or 32 bytes a vector; 0
# before the first copy that asks). The Linux guest's program writes the
# kernel's vector state too.
for name in [name for name in RUNS if not name.startswith("install") and not name.endswith(("-sb", "-volume"))]:
    RUNS[f"{name}-cpu-max"] = dict(RUNS[name], cpu="max", scenario=RUNS[name].get("scenario", name))
# The driver's forward copies from 2 KiB up take rep movsb on processors of
# family 0x1A with ERMS: "-cpu max" with that family (TCG's "-cpu max" is of
# that vendor, family 0xF, and reports ERMS) runs that path in the firmware.
FAMILY_1A = "max,family=26"
STRING_COPIES_CHOSEN = r"^OBSERVED driver-forward-string-copies 1 after the scenario$"
RUNS["boot-cpu-family-1a"] = dict(RUNS["boot"], cpu=FAMILY_1A, scenario="boot",
                                  sequence=[*BOOT_CHECKS, STRING_COPIES_CHOSEN])
RUNS["persist-cpu-family-1a"] = dict(RUNS["persist"], cpu=FAMILY_1A, scenario="persist", sequence=[
    *RUNS["persist"]["sequence"], STRING_COPIES_CHOSEN])
RUNS["runtime-cpu-family-1a"] = dict(RUNS["runtime"], cpu=FAMILY_1A, scenario="runtime")
# "bytes": the width the driver's entry chooses. Debian's OVMF leaves XSAVE
# off when the entry runs (the test application enables it later), so 16
# on every model; "late bytes": a driver the DXE core dispatches only once
# the test application has met its dependency (undispatched) is entered
# with the application's AVX state, so 32 where the model has AVX.
VECTORS_BY_CPU_MODEL = {None: {"avx": "0", "wide": "no", "bytes": "16", "late bytes": "16", "strings": "0"},
                        "max": {"avx": "1", "wide": "yes", "bytes": "16", "late bytes": "32", "strings": "0"},
                        FAMILY_1A: {"avx": "1", "wide": "yes", "bytes": "16", "late bytes": "32", "strings": "1"}}
# The scenarios of the file setup once more on the SMM build, for a
# generation whose SMM build is the one to test (runner/generations.py).
SMM_VARIANTS = [f"{name}-smm" for name in ("persist", "persist-service-first", "fallback", "runtime", "linux")]
for name in SMM_VARIANTS:
    base = name[:-len("-smm")]
    RUNS[name] = dict(RUNS[base], firmware="smm", scenario=RUNS[base].get("scenario", base))
# The Linux run, and then a second kernel started by the first with kexec,
# without XSAVE: it sends another capsule, which is the one published. On
# "-cpu max" only, where the first kernel runs with AVX enabled and the
# second without: a driver that kept using AVX at runtime after the first
# kernel faults in the second.
RUNS["linux-kexec"] = {
    "linux": True,
    "cpu": "max",
    "time_limit": 300,
    "sequence": [r"^BOOT linux-kexec phase 1$", *LINUX_STARTS, *FIRST_KERNEL, LINUX_DONE,
                 r"^NOTE linux-guest test program \(second kernel\) at uptime [0-9.]+ s, kernel lockdown none$",
                 *results("linux-guest", 2),
                 r"^RESULT linux-guest PASS second kernel: /proc/cpuinfo does not list avx",
                 r"^RESULT linux-guest PASS runtime services still answer after kexec",
                 r"^RESULT linux-guest PASS capsule with persist and populate \(flags 0x30000, 6028 bytes\)",
                 LINUX_DONE, r"^BOOT linux-kexec phase 2$", *results("linux", 1)],
    "check": linux_guest.check_kexec_kernel_logs,
}
SMM_VARIANTS.append("linux-kexec-smm")
RUNS["linux-kexec-smm"] = dict(RUNS["linux-kexec"], firmware="smm", scenario="linux-kexec")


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
    """The driver's entry chose the model's width and string copies, and
    every later report in the boot (after the scenario, at the reset) still
    holds them: the choice is made once. A boot without the driver (the
    install boot) reports "unknown"; a boot whose driver was not loaded yet
    at the start was entered with the test application's AVX state."""
    problems = []
    width = wanted["bytes"]
    for line in lines:
        found = re.match(r"OBSERVED driver-(boot-vector-bytes|forward-string-copies) (\S+) "
                         r"(at the start|after the scenario|at the reset)$", line)
        if found and found.group(1) == "boot-vector-bytes" and found.group(3) == "at the start":
            width = wanted["late bytes"] if found.group(2) == "unknown" else wanted["bytes"]
        if not found or found.group(2) == "unknown":
            continue
        what, value, when = found.groups()
        expected = width if what == "boot-vector-bytes" else wanted["strings"]
        if value != expected:
            problems.append(f"the driver's {what.replace('-', ' ')} on the {model} CPU model {when}: {value}, "
                            f"expected {expected}")
    return problems


def vector_state_problems(lines, cpu):
    wanted = VECTORS_BY_CPU_MODEL[cpu]
    model = cpu or "default"
    return (firmware_vector_problems(lines, wanted, model) + kernel_vector_problems(lines, wanted, model) +
            copy_width_problems(lines, wanted, model))


# Each boot of a Secure Boot run reads the firmware's state after its BOOT line.
SECURE_BOOT_ON = "OBSERVED secure-boot SecureBoot 1 SetupMode 0"


def secure_boot_problems(lines, secure):
    """Every boot of a Secure Boot run found Secure Boot enforced."""
    if not secure:
        return []
    boots = sum(1 for line in lines if line.startswith("BOOT "))
    states = [line for line in lines if line.startswith("OBSERVED secure-boot ")]
    problems = [f"Secure Boot is not on in a Secure Boot run: {line}" for line in states if line != SECURE_BOOT_ON]
    if len(states) != boots:
        problems.append(f"{len(states)} Secure Boot state line(s) for {boots} boot(s)")
    return problems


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
    problems += vector_state_problems(lines, expected.get("cpu"))
    problems += secure_boot_problems(lines, expected.get("secure", False))
    if "check" in expected:
        problems += expected["check"](lines, clean_serial)
    for pattern in expected.get("serial", []):
        if not re.search(pattern, clean_serial):
            problems.append(f"serial console lacks: {pattern}")
    return problems
