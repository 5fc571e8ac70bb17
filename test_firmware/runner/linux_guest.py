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
    """A copy of the test disk with \\vmlinuz and \\initrd.img from guest_dir
    (build_guest.build's output). With keys (runner/secure_boot.py), the
    kernel gets a signature by the db key beside Debian's."""
    disk = os.path.join(workdir, "disk-linux-secure.img" if keys else "disk-linux.img")
    shutil.copyfile(base_disk, disk)
    kernel = os.path.join(guest_dir, "vmlinuz")
    if keys:
        kernel = os.path.join(workdir, "vmlinuz-signed")
        keys.sign(os.path.join(guest_dir, "vmlinuz"), kernel)
    for name, path in (("vmlinuz", kernel), ("initrd.img", os.path.join(guest_dir, "initrd.img"))):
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
    r"BUG: |Oops|general protection fault|Call Trace:|WARNING: CPU:|Kernel panic",
]
# Lines that match the above but are the kernel's good news.
KERNEL_LOG_FINE = ["no W+X pages found", "Processing EFI Memory Attributes table"]
# Lines it must hold: the refusals, the capsule upload through the loader
# with the reset type the driver answered, and the forced firmware reboot,
# warm although reboot -f asks for cold.
KERNEL_LOG_REQUIRED = [
    r"efi: capsule update failed",
    r"efi: capsule not supported",
    r"Successfully uploaded capsule file with reboot type 'RESET_WARM'",
    r"EFI capsule is pending, forcing EFI reboot",
    r"pending capsule update requires warm reset\.\.\. Performing warm reset",
]
# The kernel's line when it locks itself down: under Secure Boot only.
LOCKDOWN = r"Kernel is locked down from EFI Secure Boot"
# The guest program's own lines; under lockdown (no port I/O) they reach
# the serial console only.
GUEST_LINE = re.compile(r"^(RESULT linux-guest|NOTE linux-guest|OBSERVED linux-)")
EFI_MEMORY_XP = 0x4000
EFI_MEMORY_RO = 0x20000


def kernel_log(serial):
    """The serial console from the kernel's first line on."""
    start = serial.find("Linux version ")
    return serial[start:] if start >= 0 else ""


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


def kernel_log_check(secure_boot):
    """The check of the kernel's log for a run with or without Secure Boot:
    the kernel locks itself down exactly with it."""
    def check(lines, serial):
        problems = check_kernel_log(lines, serial)
        if bool(re.search(LOCKDOWN, kernel_log(serial))) != secure_boot:
            problems.append(f"kernel log {'lacks' if secure_boot else 'holds'}: {LOCKDOWN}")
        return problems
    return check


def check_kernel_log(lines, serial):
    problems = []
    log = kernel_log(serial)
    if not log:
        return ["the kernel's log is not on the serial console"]
    for line in log.splitlines():
        if any(re.search(pattern, line) for pattern in KERNEL_LOG_FAULTS) and \
                not any(fine in line for fine in KERNEL_LOG_FINE):
            problems.append(f"kernel log: {line.strip()}")
    for pattern in KERNEL_LOG_REQUIRED:
        if not re.search(pattern, log):
            problems.append(f"kernel log lacks: {pattern}")
    # The kernel took the replaced table, and applied each entry added for
    # the drivers' images with the same permissions.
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
    # The kernel switched to virtual addressing, the drivers' images too.
    regions = []
    for line in lines:
        found = re.match(r"OBSERVED linux-runtime-map physical (0x[0-9a-f]+) virtual (0x[0-9a-f]+) pages (\d+)", line)
        if found:
            regions.append((int(found.group(1), 16), int(found.group(2), 16), int(found.group(3))))
    for line in lines:
        found = re.match(r"RESULT linux PASS (\S+\.efi) at (0x[0-9A-F]+) ", line)
        if found:
            base = int(found.group(2), 16)
            region = [r for r in regions if r[0] <= base < r[0] + r[2] * 4096]
            if not region or region[0][1] == region[0][0]:
                problems.append(f"{found.group(1)} at {base:#x} has no virtual address of its own in the "
                                f"kernel's runtime map: {region}")
    return problems


class Timeline:
    """Times (from QEMU's start) of the guest's steps, from its debug console."""
    MARKS = [("firmware phase 1", r"^BOOT linux phase 1$"), ("kernel started", r"^NOTE starting the kernel"),
             ("test program", r"^NOTE linux-guest test program"), ("guest done", r"^NOTE linux-guest done"),
             ("firmware phase 2", r"^BOOT linux phase 2$"), ("done", r"^DONE$")]

    def __init__(self):
        self.started = None
        self.seen = {}
        self.uptime = None

    def run(self, boot):
        self.started = time.monotonic()
        return boot.run(self.on_line)

    def on_line(self, line):
        for mark, pattern in self.MARKS:
            if mark not in self.seen and re.search(pattern, line):
                self.seen[mark] = time.monotonic() - self.started
        found = re.search(r"test program at uptime ([0-9.]+) s", line)
        if found:
            self.uptime = float(found.group(1))

    def summary(self):
        parts = [f"{mark} {self.seen[mark]:.1f} s" for mark, _ in self.MARKS if mark in self.seen]
        if self.uptime is not None:
            parts.append(f"kernel uptime at the test program {self.uptime:.1f} s")
        return "timeline: " + ", ".join(parts)
