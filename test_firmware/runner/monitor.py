"""A client of QEMU's human monitor on a unix socket: one command at a time,
its answer read up to the next prompt."""
import re
import socket
import time

PROMPT = b"(qemu) "
# The monitor's line editor echoes each command with terminal escapes.
ESCAPES = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\r")


class MonitorError(Exception):
    pass


class Monitor:
    def __init__(self, path, timeout=5.0):
        self.path = path
        self.timeout = timeout
        self.sock = None

    def connect(self, until, running=lambda: True):
        """Connects once QEMU has made the socket (by the monotonic time
        until, while running() holds), and reads the greeting; False if
        neither came in time."""
        while time.monotonic() < until and running():
            try:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.settimeout(self.timeout)
                sock.connect(self.path)
            except OSError:
                sock.close()
                time.sleep(0.05)
                continue
            self.sock = sock
            # QEMU greets once its main loop runs: on a loaded host that can
            # be long after it made the socket. A QEMU that ends closes it.
            sock.settimeout(max(until - time.monotonic(), self.timeout))
            try:
                self.read_to_prompt()
            except MonitorError:
                self.close()
                return False
            sock.settimeout(self.timeout)
            return True
        return False

    def command(self, text):
        """The answer to one command, without its echo, escapes and prompt."""
        if self.sock is None:
            raise MonitorError("not connected")
        try:
            self.sock.sendall(text.encode() + b"\n")
        except OSError as error:
            raise MonitorError(str(error)) from error
        answer = ESCAPES.sub(b"", self.read_to_prompt()).decode(errors="replace")
        lines = answer.split("\n")
        # The first line is the echo of the command.
        return "\n".join(lines[1:] if lines and lines[0].strip().endswith(text) else lines).strip("\n")

    def read_to_prompt(self):
        data = b""
        while not data.endswith(PROMPT):
            try:
                piece = self.sock.recv(65536)
            except OSError as error:
                raise MonitorError(str(error)) from error
            if not piece:
                raise MonitorError("the monitor closed")
            data += piece
        return data[:-len(PROMPT)]

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None
