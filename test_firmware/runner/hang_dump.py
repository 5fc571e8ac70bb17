"""The dump of a guest that stayed silent: first the host's view of QEMU's
threads (read before anything is sent to QEMU, since the first byte on the
monitor wakes its main loop), then the monitor's view of the vCPU."""
from . import monitor, qemu_threads

# The registers (HLT and IF tell an idle wait), the code at the program
# counter, and the local APIC with its timer.
COMMANDS = ["info registers", "x/16i $pc", "info lapic"]


def ask(qemu, command):
    """The monitor's answer; a monitor that is gone answers with why."""
    try:
        return qemu.command(command)
    except monitor.MonitorError as error:
        return f"(no answer: {error})"


def host_view(timeout_pid):
    """QEMU's threads (QEMU runs as the child of timeout)."""
    lines = []
    for pid in qemu_threads.children(timeout_pid):
        try:
            lines += [f"QEMU process {pid}:"] + qemu_threads.thread_lines(pid)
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
