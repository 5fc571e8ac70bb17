"""A stand-in for qemu-system-x86_64 in the watcher's tests: it takes the
runner's command line, writes its debug console, and speaks the human
monitor protocol on the -monitor unix socket (greeting, echo of each
command with the line editor's escapes, answer, prompt). What the guest
does comes from FAKE_QEMU_GUEST:

  busy     a line every 0.1 s for 1.5 s, then DONE and exit
  stalls   one line, then silence until the first monitor command: the
           lost wake-up that a kick heals; then DONE and exit
  quiet    one line, silence for FAKE_QEMU_QUIET seconds whatever the
           monitor gets, then DONE and exit
  hangs    one line, then silence for good; the monitor still answers

With FAKE_QEMU_SLOW_START set, the fake takes that many seconds to start
(as QEMU on a loaded host) between making its monitor socket and running. With FAKE_QEMU_STOP set, the host stops the fake for that many seconds
after its first line, once the runner is connected to the monitor (state
T, as QEMU is when the host does not run it), before the guest goes on.
"""
import os
import select
import signal
import socket
import sys
import time

ANSWERS = {
    "info status": "VM status: running",
    "info registers": "CPU#0\nRIP=ffffffff81a3c1ae RFL=00000246 [---Z-P-] CPL=0 II=0 A20=1 SMM=0 HLT=1",
    "x/16i $pc": "0xffffffff81a3c1ae:  c3                       retq",
    "info lapic": "dumping local APIC state for CPU 0\nLVTT\t 0x000400ec active-hi edge  tsc-deadline Fixed  (vec 236)",
}


def option(argv, name):
    return argv[argv.index(name) + 1]


def file_of(value):
    return value[len("file:"):]


def monitor_path(argv):
    value = option(argv, "-monitor")
    assert value.startswith("unix:") and value.endswith(",server=on,wait=off"), value
    return value[len("unix:"):-len(",server=on,wait=off")]


class Monitor:
    def __init__(self, path):
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(1)
        self.client = None
        self.pending = b""
        self.commands = 0

    def serve(self, seconds):
        """Answers the monitor for that long; True once a command came."""
        until = time.monotonic() + seconds
        while (left := until - time.monotonic()) > 0:
            ready, _, _ = select.select([self.client or self.server], [], [], left)
            if not ready:
                continue
            if self.client is None:
                self.client, _ = self.server.accept()
                self.client.sendall(b"QEMU 7.2.0 monitor - type 'help' for more information\r\n(qemu) ")
                continue
            data = self.client.recv(4096)
            if not data:
                self.client = None
                continue
            self.pending += data
            while b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                command = line.decode().strip()
                self.commands += 1
                answer = ANSWERS.get(command, f"unknown command: '{command}'")
                self.client.sendall(b"i\x1b[K" + command.encode() + b"\r\n" +
                                    answer.replace("\n", "\r\n").encode() + b"\r\n(qemu) ")
        return self.commands > 0

    def wait_for_client(self):
        while self.client is None:
            self.serve(0.05)


def stopped_by_host(seconds):
    """A helper process stops this one for that long; this one goes on only
    once it has been let go."""
    read_end, write_end = os.pipe()
    if os.fork() == 0:
        parent = os.getppid()
        os.kill(parent, signal.SIGSTOP)
        time.sleep(seconds)
        os.kill(parent, signal.SIGCONT)
        os.write(write_end, b"x")
        os._exit(0)
    os.read(read_end, 1)
    os.wait()


def main(argv):
    guest = os.environ.get("FAKE_QEMU_GUEST", "busy")
    monitor = Monitor(monitor_path(argv))
    time.sleep(float(os.environ.get("FAKE_QEMU_SLOW_START", "0")))
    with open(file_of(option(argv, "-debugcon")), "a") as console:
        def say(line):
            console.write(line + "\n")
            console.flush()
        say("BOOT fake phase 1")
        if "FAKE_QEMU_STOP" in os.environ:
            monitor.wait_for_client()
            stopped_by_host(float(os.environ["FAKE_QEMU_STOP"]))
        if guest == "busy":
            for step in range(15):
                monitor.serve(0.1)
                say(f"NOTE step {step}")
        elif guest == "stalls":
            while not monitor.serve(0.05):
                pass
        elif guest == "quiet":
            monitor.serve(float(os.environ["FAKE_QEMU_QUIET"]))
        else:
            while True:
                monitor.serve(60)
        say("DONE")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
