"""The host's view of QEMU from /proc: QEMU runs as the child of timeout, so
its process is found among timeout's children; per thread, its state and
the CPU time it got."""
import os
from collections import namedtuple

# One thread: id, state letter (R, S, D, T ...), CPU time in clock ticks
# (user + system); the name and the kernel function it sleeps in are read
# only for the dump.
Thread = namedtuple("Thread", "id state ticks")


def read(path):
    try:
        with open(path) as file:
            return file.read().strip()
    except OSError as error:
        return f"({error.strerror})"


def children(pid):
    found = read(f"/proc/{pid}/task/{pid}/children")
    return [int(child) for child in found.split()] if not found.startswith("(") else []


def stat_fields(path):
    """The fields of a stat file after the name, which is in parentheses
    (and may hold spaces); [] when it could not be read."""
    stat = read(path)
    return stat[stat.rfind(")") + 2:].split() if stat.rfind(")") >= 0 else []


def ticks_of(fields):
    return int(fields[11]) + int(fields[12]) if len(fields) > 12 else None


def threads(pid):
    """QEMU process pid's threads; raises OSError once the process is gone."""
    found = []
    for task in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
        fields = stat_fields(f"/proc/{pid}/task/{task}/stat")
        found.append(Thread(int(task), fields[0] if fields else "?", ticks_of(fields)))
    return found


def process_ticks(pid):
    """The process's CPU time in clock ticks, its ended threads' included."""
    return ticks_of(stat_fields(f"/proc/{pid}/stat"))


def sample(timeout_pid):
    """{QEMU pid: (its threads, its CPU ticks)} for timeout's children now;
    a process that ends while being read is left out."""
    found = {}
    for pid in children(timeout_pid):
        try:
            found[pid] = (threads(pid), process_ticks(pid))
        except OSError:
            continue
    return found


def thread_lines(pid):
    """Per thread of pid: id, name, state, the kernel function it sleeps in,
    and its CPU time in clock ticks."""
    lines = []
    for thread in threads(pid):
        task = f"/proc/{pid}/task/{thread.id}"
        ticks = "?" if thread.ticks is None else thread.ticks
        lines.append(f"thread {thread.id} {read(f'{task}/comm')}: state {thread.state}, "
                     f"waiting in {read(f'{task}/wchan') or '-'}, CPU ticks {ticks}")
    return lines
