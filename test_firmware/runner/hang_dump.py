"""The dump of a guest that stayed silent: first the host's view of QEMU's
threads (read before anything is sent to QEMU, since the first byte on the
monitor wakes its main loop), then the monitor's view of the vCPU."""
import os

from . import monitor

# The registers (HLT and IF tell an idle wait), the code at the program
# counter, and the local APIC with its timer.
COMMANDS = ["info registers", "x/16i $pc", "info lapic"]


def ask(qemu, command):
    """The monitor's answer; a monitor that is gone answers with why."""
    try:
        return qemu.command(command)
    except monitor.MonitorError as error:
        return f"(no answer: {error})"


def read(path):
    try:
        with open(path) as file:
            return file.read().strip()
    except OSError as error:
        return f"({error.strerror})"


def children(pid):
    found = read(f"/proc/{pid}/task/{pid}/children")
    return [int(child) for child in found.split()] if not found.startswith("(") else []


def thread_lines(pid):
    """Per thread of pid: id, name, state, the kernel function it sleeps in,
    and its CPU time in clock ticks (user + system)."""
    lines = []
    for task in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
        stat = read(f"/proc/{pid}/task/{task}/stat")
        # The fields after the name, which is in parentheses.
        fields = stat[stat.rfind(")") + 2:].split()
        ticks = int(fields[11]) + int(fields[12]) if len(fields) > 12 else "?"
        lines.append(f"thread {task} {read(f'/proc/{pid}/task/{task}/comm')}: state {fields[0] if fields else '?'}, "
                     f"waiting in {read(f'/proc/{pid}/task/{task}/wchan') or '-'}, CPU ticks {ticks}")
    return lines


def host_view(timeout_pid):
    """QEMU's threads (QEMU runs as the child of timeout)."""
    lines = []
    for pid in children(timeout_pid):
        try:
            lines += [f"QEMU process {pid}:"] + thread_lines(pid)
        except OSError as error:
            lines.append(f"QEMU process {pid}: {error.strerror}")
    return lines or ["no QEMU process found"]


def write(path, heading, qemu, timeout_pid):
    """Writes the dump to path; qemu is the connected monitor."""
    host = host_view(timeout_pid)
    with open(path, "w") as dump:
        dump.write(heading + "\n\n" + "\n".join(host) + "\n")
        for command in COMMANDS:
            dump.write(f"\n(qemu) {command}\n{ask(qemu, command)}\n")
