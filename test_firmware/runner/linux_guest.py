"""The Linux run's extras: its disk (the common test disk plus Debian's
kernel and the initramfs that test_firmware/linux/build_guest.py makes when
the runner calls it), the checks of the kernel's log on the serial console,
and a timeline of the guest's steps."""
import os
import re
import shutil
import subprocess
import time


def make_disk(guest_dir, workdir, base_disk, keys=None):
    """A copy of the test disk with \\vmlinuz, \\initrd.img and
    \\initrd-kexec.img from guest_dir (build_guest.build's output). With keys
    (runner/secure_boot.py), the kernel gets a signature by the db key
    beside Debian's."""
    disk = os.path.join(workdir, "disk-linux-secure.img" if keys else "disk-linux.img")
    shutil.copyfile(base_disk, disk)
    kernel = os.path.join(guest_dir, "vmlinuz")
    if keys:
        kernel = os.path.join(workdir, "vmlinuz-signed")
        keys.sign(os.path.join(guest_dir, "vmlinuz"), kernel)
    for name, path in (("vmlinuz", kernel), ("initrd.img", os.path.join(guest_dir, "initrd.img")),
                       ("initrd-kexec.img", os.path.join(guest_dir, "initrd-kexec.img"))):
        subprocess.run(["mcopy", "-o", "-i", disk, path, "::/" + name], check=True)
    return disk


# Lines of the kernel's log that fail the run: EFI runtime trouble, the
# kernel's complaints about the memory attributes table or a runtime
# region's layout, writable and executable mappings, oopses and warnings.
KERNEL_LOG_FAULTS = [
    r"Page fault caused by firmware",
    r"\[Firmware Bug\].*(EFI|efi|runtime|memory attributes)",
    r"(?i)disabl\w* EFI runtime services|EFI runtime services (are )?disabled",
    r"(?i)memory attributes table",
    r"Entry (type|address|attributes|covers)|No matching entry found in the EFI memory map",
    r"efi: .*(misaligned|not aligned|overlap)",
    r"W\+X",
    r"BUG: |Oops|general protection fault|invalid opcode|Call Trace:|WARNING: CPU:|Kernel panic",
    # Any fault the kernel dies on, numbered: "invalid opcode: 0000 [#1] ...",
    # and the report's line naming the EFI runtime work queue it hit.
    r": [0-9a-f]{4} \[#\d+\]",
    r"Workqueue: efi_rts_wq",
]
# The end of an oops or warning report: the run stops there (a runtime
# services call that faulted never returns, the guest would wait forever).
KERNEL_REPORT_END = r"---\[ end trace"
# Lines that match the above but are the kernel's good news.
KERNEL_LOG_FINE = ["no W+X pages found", "Processing EFI Memory Attributes table"]
# Lines a kernel's log must hold. The test program's refusals and capsule
# upload through the loader with the reset type the driver answered:
UPLOAD = r"Successfully uploaded capsule file with reboot type 'RESET_WARM'"
FIRST_KERNEL_REQUIRED = [r"efi: capsule update failed", r"efi: capsule not supported", UPLOAD]
# The forced firmware reboot, warm although reboot -f asks for cold:
REBOOT_REQUIRED = [
    r"EFI capsule is pending, forcing EFI reboot",
    r"pending capsule update requires warm reset\.\.\. Performing warm reset",
]
# The first kernel handing over to the second, which runs without XSAVE,
# uploads its capsule and reboots:
KEXEC_REQUIRED = [r"kexec_core: Starting new kernel"]
SECOND_KERNEL_REQUIRED = [r"Command line: .*\bnoxsave\b", r"x86/fpu: x87 FPU will use FXSAVE", UPLOAD,
                          *REBOOT_REQUIRED]
SECOND_KERNEL_FORBIDDEN = [r"x86/fpu: Supporting XSAVE feature 0x004: 'AVX registers'"]
# The kernel's line when it locks itself down: under Secure Boot only.
LOCKDOWN = r"Kernel is locked down from EFI Secure Boot"
# The guest program's own lines; under lockdown (no port I/O) they reach
# the serial console only.
GUEST_LINE = re.compile(r"^(RESULT linux-guest|NOTE linux-guest|OBSERVED linux-)")
EFI_MEMORY_XP = 0x4000
EFI_MEMORY_RO = 0x20000


def kernel_logs(serial):
    """Each kernel's part of the serial console, from its first line on."""
    return ["Linux version " + part for part in serial.split("Linux version ")[1:]]


def applied_entries(log):
    """The memory attributes entries the kernel applied (efi=debug):
    {(start, end): flags}."""
    entries = {}
    for start, last, flags in re.findall(r"efi: memattr:\s+0x([0-9a-f]+)-0x([0-9a-f]+) \[([^\]]*)\]", log):
        entries[(int(start, 16), int(last, 16) + 1)] = [flag.strip() for flag in flags.split("|")]
    return entries


def with_guest_lines(lines, serial):
    """The debug console's lines with the guest program's lines from the
    serial console inserted after the firmware's last line before the
    kernel."""
    guest = [line.strip() for line in serial.splitlines() if GUEST_LINE.match(line.strip())]
    for index, line in enumerate(lines):
        if line.startswith("NOTE starting the kernel"):
            return lines[:index + 1] + guest + lines[index + 1:]
    return lines


def lockdown_problems(serial, secure_boot):
    """The kernel locks itself down exactly under Secure Boot."""
    if bool(re.search(LOCKDOWN, serial)) != secure_boot:
        return [f"kernel log {'lacks' if secure_boot else 'holds'}: {LOCKDOWN}"]
    return []


def kernel_log_check(secure_boot):
    """The check of the Linux run's kernel log with or without Secure Boot;
    a locked down kernel does not read the runtime services table."""
    def check(lines, serial):
        return check_kernel_log(lines, serial, 0 if secure_boot else 1) + lockdown_problems(serial, secure_boot)
    return check


def fault_problems(log):
    return [f"kernel log: {line.strip()}" for line in log.splitlines()
            if any(re.search(pattern, line) for pattern in KERNEL_LOG_FAULTS) and
            not any(fine in line for fine in KERNEL_LOG_FINE)]


def runtime_regions(lines):
    """(physical, virtual, pages) of every runtime region the kernels listed."""
    regions = []
    for line in lines:
        found = re.match(r"OBSERVED linux-runtime-map physical (0x[0-9a-f]+) virtual (0x[0-9a-f]+) pages (\d+)", line)
        if found:
            regions.append((int(found.group(1), 16), int(found.group(2), 16), int(found.group(3))))
    return regions


def driver_images(lines):
    """{file name: (base, pages)} of the runtime drivers the firmware described."""
    return {found.group(1): (int(found.group(2), 16), int(found.group(3)))
            for found in (re.match(r"RESULT linux PASS (\S+\.efi) at (0x[0-9A-F]+) \(\w+, (\d+) pages\)", line)
                          for line in lines) if found}


def fault_locations(lines, log):
    """Where each instruction pointer outside the kernel (an address without
    a symbol) lies: in which driver image, at which offset."""
    images = driver_images(lines)
    located = []
    for address in sorted(set(re.findall(r"RIP: 0010:(0x[0-9a-f]+)\s*$", log, re.M))):
        virtual = int(address, 16)
        physical = [start + virtual - mapped for start, mapped, pages in runtime_regions(lines)
                    if mapped <= virtual < mapped + pages * 4096]
        inside = [f"{name} + {physical[0] - base:#x}" for name, (base, pages) in images.items()
                  if physical and base <= physical[0] < base + pages * 4096]
        located.append(f"a kernel faulted at {address}: "
                       f"{inside[0] if inside else 'in no driver image'} (physical "
                       f"{hex(physical[0]) if physical else 'unknown'})")
    return located


def missing_problems(log, which, required):
    return [f"{which} kernel's log lacks: {pattern}" for pattern in required if not re.search(pattern, log)]


def memory_attributes_problems(lines, log):
    """The kernel took the replaced table, and applied each entry added for
    the drivers' images with the same permissions."""
    problems = []
    ours = [int(line.split()[-1], 16) for line in lines if line.startswith("OBSERVED memory-attributes-table ")]
    seen = re.findall(r"\bMEMATTR=(0x[0-9a-fA-F]+)", log)
    if not ours or not seen or int(seen[0], 16) != ours[-1]:
        problems.append(f"the kernel's memory attributes table {seen[:1]} is not the replaced one "
                        f"{[hex(address) for address in ours]}")
    applied = applied_entries(log)
    added = 0
    for line in lines:
        found = re.match(r"OBSERVED memory-attributes added (\S+): 0x([0-9A-F]+) pages (\d+) .*attributes 0x([0-9A-F]+)$",
                         line)
        if found:
            added += 1
            start = int(found.group(2), 16)
            end = start + int(found.group(3)) * 4096
            attributes = int(found.group(4), 16)
            want = {"RO": bool(attributes & EFI_MEMORY_RO), "XP": bool(attributes & EFI_MEMORY_XP)}
            flags = applied.get((start, end))
            if flags is None or any((flag in flags) != wanted for flag, wanted in want.items()):
                problems.append(f"the kernel did not apply {found.group(1)}'s entry {start:#x}-{end:#x} "
                                f"{'RO' if want['RO'] else ''}{'XP' if want['XP'] else ''}: it shows {flags}")
    if added == 0:
        problems.append("no memory attributes entries were added for the drivers")
    return problems


def runtime_map_problems(lines):
    """The kernel switched to virtual addressing, the drivers' images too."""
    problems = []
    regions = runtime_regions(lines)
    for line in lines:
        found = re.match(r"RESULT linux PASS (\S+\.efi) at (0x[0-9A-F]+) ", line)
        if found:
            base = int(found.group(2), 16)
            region = [r for r in regions if r[0] <= base < r[0] + r[2] * 4096]
            if not region or region[0][1] == region[0][0]:
                problems.append(f"{found.group(1)} at {base:#x} has no virtual address of its own in the "
                                f"kernel's runtime map: {region}")
    return problems


def runtime_services_problems(lines, kernels):
    """In each kernel the runtime services table's capsule entries, taken
    through that kernel's runtime map, are the addresses the firmware found
    to be the driver's functions (RESULT load: image base + linker map
    offset) before the first kernel started."""
    load = [re.search(r"UpdateCapsule (0x[0-9A-F]+) .*QueryCapsuleCapabilities (0x[0-9A-F]+) ", line)
            for line in lines if line.startswith("RESULT load PASS ")]
    if not load or not load[0]:
        return ["no RESULT load line with the driver's entries"]
    driver = (int(load[0].group(1), 16), int(load[0].group(2), 16))
    seen = [re.match(r"OBSERVED linux-runtime-services UpdateCapsule virtual \S+ physical (0x[0-9a-f]+) "
                     r"QueryCapsuleCapabilities virtual \S+ physical (0x[0-9a-f]+)", line)
            for line in lines if line.startswith("OBSERVED linux-runtime-services ")]
    problems = [] if len(seen) == kernels else [f"{len(seen)} kernel(s) logged their runtime services table, "
                                                f"expected {kernels}"]
    for found in seen:
        entries = (int(found.group(1), 16), int(found.group(2), 16)) if found else None
        if entries != driver:
            problems.append(f"a kernel's capsule entries {entries} are not the driver's {driver}")
    return problems


def check_kernel_log(lines, serial, table_reads):
    """The Linux run: one kernel, which uploads and reboots; table_reads is
    how many runtime services table reads the guest must have logged."""
    logs = kernel_logs(serial)
    if len(logs) != 1:
        return [f"the serial console holds {len(logs)} kernel logs, expected 1"]
    problems = fault_problems(logs[0]) + fault_locations(lines, logs[0])
    problems += missing_problems(logs[0], "the", FIRST_KERNEL_REQUIRED + REBOOT_REQUIRED)
    problems += memory_attributes_problems(lines, logs[0]) + runtime_map_problems(lines)
    return problems + runtime_services_problems(lines, table_reads)


def vector_states(lines):
    return [line for line in lines if line.startswith("OBSERVED linux-guest vector-state ")]


def check_kexec_kernel_logs(lines, serial):
    """The kexec run: the first kernel uploads and starts the second, which
    runs without AVX, uploads and reboots."""
    logs = kernel_logs(serial)
    if len(logs) != 2:
        return [f"the serial console holds {len(logs)} kernel logs, expected 2"]
    first, second = logs
    problems = fault_problems(first) + fault_problems(second) + fault_locations(lines, first + second)
    problems += missing_problems(first, "the first", FIRST_KERNEL_REQUIRED + KEXEC_REQUIRED)
    problems += missing_problems(second, "the second", SECOND_KERNEL_REQUIRED)
    problems += [f"the second kernel's log holds: {pattern}" for pattern in SECOND_KERNEL_FORBIDDEN
                 if re.search(pattern, second)]
    problems += memory_attributes_problems(lines, first) + runtime_map_problems(lines)
    problems += runtime_services_problems(lines, 2) + lockdown_problems(serial, False)
    states = vector_states(lines)
    if [state.split()[-1] for state in states] != ["yes", "no"]:
        problems.append(f"the kernels' vector states are not wide yes, then wide no: {states}")
    return problems


class Timeline:
    """Times (from QEMU's start) of the guest's steps, from its debug console."""
    MARKS = [("firmware phase 1", r"^BOOT linux\S* phase 1$"), ("kernel started", r"^NOTE starting the kernel"),
             ("test program", r"^NOTE linux-guest test program"), ("guest done", r"^NOTE linux-guest done"),
             ("second kernel's test program", r"^NOTE linux-guest test program \(second kernel\)"),
             ("firmware phase 2", r"^BOOT linux\S* phase 2$"), ("done", r"^DONE$")]

    def __init__(self):
        self.started = None
        self.seen = {}
        self.uptime = None
        self.second_uptime = None

    def run(self, boot):
        self.started = time.monotonic()
        return boot.run(self.on_line, stop_on_serial=KERNEL_REPORT_END)

    def on_line(self, line):
        for mark, pattern in self.MARKS:
            if mark not in self.seen and re.search(pattern, line):
                self.seen[mark] = time.monotonic() - self.started
        found = re.search(r"test program at uptime ([0-9.]+) s", line)
        if found:
            self.uptime = float(found.group(1))
        found = re.search(r"test program \(second kernel\) at uptime ([0-9.]+) s", line)
        if found:
            self.second_uptime = float(found.group(1))

    def summary(self):
        parts = [f"{mark} {self.seen[mark]:.1f} s" for mark, _ in self.MARKS if mark in self.seen]
        if self.uptime is not None:
            parts.append(f"kernel uptime at the test program {self.uptime:.1f} s")
        if self.second_uptime is not None:
            parts.append(f"second kernel's uptime at its test program {self.second_uptime:.1f} s")
        return "timeline: " + ", ".join(parts)
