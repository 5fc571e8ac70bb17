"""Boots Debian's OVMF under QEMU (TCG) with the test disk and a private copy
of the variable store, and collects the guest's debug console (port 0x402)
and serial console."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from . import hang_dump, host_stall, monitor, silence

DISK_SIZE = "64M"
# The boot manager's lines when it refuses a boot image (Secure Boot) or
# finds none; it then waits at its menu until the time limit.
BOOT_REFUSED = re.compile(r"BdsDxe: (failed to (load|start) .*: (Access Denied|Security Violation)"
                          r"|No bootable option or device was found).*")


def strip_terminal_escapes(serial):
    """The serial console without the firmware's terminal escapes."""
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", serial)


def boot_refusal(serial):
    """The boot manager's first line refusing a boot image, or None."""
    found = BOOT_REFUSED.search(serial)
    return found.group(0).strip() if found else None


def make_disk(path, files, size=DISK_SIZE):
    """A FAT superfloppy; files maps a path on the volume to a host file."""
    if os.path.exists(path):
        os.remove(path)
    subprocess.run(["truncate", "-s", size, path], check=True)
    subprocess.run(["mformat", "-i", path, "-F", "-v", "CAPSULE", "::"], check=True)
    folders = sorted({os.path.dirname(target) for target in files})
    for folder in folders:
        parts = folder.strip("/").split("/")
        for depth in range(1, len(parts) + 1):
            subprocess.run(["mmd", "-D", "s", "-i", path, "::/" + "/".join(parts[:depth])],
                           check=False, stderr=subprocess.DEVNULL)
    for target, source in files.items():
        subprocess.run(["mcopy", "-o", "-i", path, source, "::" + target], check=True)


class Boot:
    """One QEMU process: it runs until the guest switches the machine off,
    across any resets in between, or until the time limit. fw_cfg maps
    names under opt/capsule-test/ to strings, fw_cfg_files to host files
    handed over whole. The boot copies disk and vars_template into
    workdir/name; firmware is the build and its machine options, as
    generations.Generation.firmware gives them. While the guest runs its
    consoles are watched (runner/silence.py): silences get kicks through
    QEMU's monitor, a guest that stays silent is dumped and fails, and
    silences in which the host held QEMU (runner/host_stall.py) are
    reported as host stalls."""

    def __init__(self, workdir, name, *, disk, vars_template, fw_cfg, time_limit, firmware,
                 fw_cfg_files=None, cpu=None, kick_every=silence.KICK_EVERY, give_up_after=silence.GIVE_UP_AFTER):
        self.dir = os.path.join(workdir, name)
        os.makedirs(self.dir, exist_ok=True)
        self.disk = os.path.join(self.dir, "disk.img")
        self.vars = os.path.join(self.dir, "vars.fd")
        self.debug_log = os.path.join(self.dir, "debug.log")
        self.serial_log = os.path.join(self.dir, "serial.log")
        self.qemu_log = os.path.join(self.dir, "qemu.log")
        self.kicks_log = os.path.join(self.dir, "kicks.log")
        self.hang_dump = os.path.join(self.dir, "hang-dump.txt")
        shutil.copyfile(disk, self.disk)
        shutil.copyfile(vars_template, self.vars)
        for log in (self.debug_log, self.serial_log):
            open(log, "w").close()
        self.fw_cfg = fw_cfg
        self.fw_cfg_files = fw_cfg_files or {}
        self.firmware = firmware
        # None: QEMU's default model (no AVX); "max": every feature TCG has, AVX and AVX2 among them.
        self.cpu = ["-cpu", cpu] if cpu else []
        self.time_limit = time_limit
        self.kick_every = kick_every
        self.give_up_after = give_up_after
        self.seconds = 0.0
        self.exit_code = None
        self.silence = None
        self.host = None
        self.hang = None
        # Unix socket paths are short (108 bytes): the monitor's lives in /tmp.
        self.monitor_dir = None

    def monitor_path(self):
        return os.path.join(self.monitor_dir, "monitor.sock")

    def command(self):
        cmd = ["timeout", str(self.time_limit), "qemu-system-x86_64",
               "-machine", self.firmware["machine"], "-accel", "tcg", "-m", "1024", "-smp", "1", *self.cpu,
               "-display", "none", "-monitor", f"unix:{self.monitor_path()},server=on,wait=off",
               "-no-user-config", "-nodefaults", "-net", "none",
               *self.firmware["extra"],
               "-drive", f"if=pflash,format=raw,readonly=on,file={self.firmware['code']}",
               "-drive", f"if=pflash,format=raw,file={self.vars}",
               "-drive", f"if=virtio,format=raw,file={self.disk}",
               "-debugcon", f"file:{self.debug_log}", "-global", "isa-debugcon.iobase=0x402",
               "-serial", f"file:{self.serial_log}"]
        for name, value in self.fw_cfg.items():
            # A comma in an option value is written twice.
            cmd += ["-fw_cfg", f"name=opt/capsule-test/{name},string={value.replace(',', ',,')}"]
        for name, path in self.fw_cfg_files.items():
            cmd += ["-fw_cfg", f"name=opt/capsule-test/{name},file={path.replace(',', ',,')}"]
        return cmd

    def run(self, on_line=None, stop_on_serial=None):
        """Runs to the end; on_line gets each new debug console line. A
        FAULT line or a refused boot image ends the run at once, and so does
        a match of the regular expression stop_on_serial on the serial
        console."""
        self.monitor_dir = tempfile.mkdtemp(prefix="qemu-monitor-")
        try:
            return self.run_watched(on_line, stop_on_serial)
        finally:
            shutil.rmtree(self.monitor_dir, ignore_errors=True)

    def run_watched(self, on_line, stop_on_serial):
        start = time.monotonic()
        with open(self.qemu_log, "w") as qemu_log:
            # A session of its own, so that a FAULT ends timeout and QEMU together.
            process = subprocess.Popen(self.command(), stdout=qemu_log, stderr=subprocess.STDOUT,
                                       start_new_session=True)
        qemu = monitor.Monitor(self.monitor_path())
        # On a loaded host QEMU's own start can take a minute: the guest's
        # silence counts from the monitor's greeting, when QEMU is up.
        qemu.connect(until=start + self.time_limit, running=lambda: process.poll() is None)
        watched = time.monotonic()
        self.silence = silence.Silence(watched, self.kick_every, self.give_up_after, silence.kicks_enabled(),
                                       ceiling=self.time_limit)
        self.host = host_stall.Watch(process.pid, watched)
        seen = 0
        while True:
            finished = process.poll() is not None
            lines = self.debug_lines()
            for line in lines[seen:]:
                if on_line:
                    on_line(line)
            seen = len(lines)
            if finished:
                break
            serial = self.serial_text()
            if any(line.startswith("FAULT") for line in lines) or boot_refusal(serial) or \
                    (stop_on_serial and re.search(stop_on_serial, serial)):
                os.killpg(process.pid, signal.SIGKILL)
            else:
                self.watch(qemu, process, start)
            time.sleep(0.2)
        qemu.close()
        self.silence.note_output(time.monotonic(), self.console_size())
        with open(self.qemu_log, errors="replace") as qemu_log:
            self.stderr = qemu_log.read()
        self.exit_code = process.returncode
        self.seconds = time.monotonic() - start
        self.write_kicks_log(start)
        return self

    def console_size(self):
        return os.path.getsize(self.debug_log) + os.path.getsize(self.serial_log)

    def watch(self, qemu, process, start):
        """One look at the consoles: a kick, or the dump and the end of QEMU."""
        now = time.monotonic()
        # The host's view first: a kick would wake QEMU's main loop.
        held_by = self.host.look(now)
        action = self.silence.look(now, self.console_size(), held_by)
        if action == silence.Silence.KICK:
            hang_dump.ask(qemu, silence.KICK_COMMAND)
        elif action == silence.Silence.GIVE_UP:
            self.write_hang_dump(qemu, process, now, start)
            held = f" (and {self.silence.held:.1f} s more with QEMU held by the host)" if self.silence.held else ""
            self.hang = f"the guest stayed silent for {self.silence.silent_for(now):.0f} s{held} after " \
                f"{self.silence.kicks} kick(s); its state is in {self.hang_dump}"
            # A QEMU stuck in D outlives SIGKILL; timeout, killed with it, ends the run.
            os.killpg(process.pid, signal.SIGKILL)

    def write_hang_dump(self, qemu, process, now, start):
        heading = f"silent from {self.silence.last_output - start:.1f} s to {now - start:.1f} s after QEMU's " \
            f"start, {self.silence.held:.1f} s of it with QEMU held by the host, {self.silence.kicks} kick(s)"
        hang_dump.write(self.hang_dump, heading, qemu, process.pid)

    def write_kicks_log(self, start):
        with open(self.kicks_log, "w") as log:
            log.write(f"{self.kick_summary()}\n")
            events = []
            for at, silent, resumed in self.silence.kick_log:
                after = f"output {resumed:.1f} s later" if resumed is not None else "no output after it"
                events.append((at, f"kick at {at - start:.1f} s after {silent:.1f} s of silence: {after}"))
            for at, seconds, why in self.silence.stalls:
                events.append((at, f"host stall at {at - start:.1f} s for {seconds:.1f} s: {why}"))
            for _, line in sorted(events):
                log.write(line + "\n")

    def kick_summary(self):
        """`kicks N, longest silence S s, host stalls M, longest T s`
        (`kicks off` when disabled; `host stalls 0` has no length)."""
        if self.silence is None:
            return "not run"
        kicks = f"kicks {self.silence.kicks}" if self.silence.kicking else "kicks off"
        stalls = f"host stalls {len(self.silence.stalls)}"
        if self.silence.stalls:
            stalls += f", longest {self.silence.longest_stall():.1f} s"
        return f"{kicks}, longest silence {self.silence.longest:.1f} s, {stalls}"

    def problems(self):
        """The watcher's verdict: the hang, when the guest stayed silent."""
        return [self.hang] if self.hang else []

    def debug_lines(self):
        with open(self.debug_log, "rb") as log:
            text = log.read().decode(errors="replace")
        # The last piece is kept back until its newline arrives.
        return text.split("\n")[:-1]

    def serial_text(self):
        with open(self.serial_log, "rb") as log:
            return log.read().decode(errors="replace")
