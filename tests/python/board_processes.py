"""What the Python process tests share: the built programs started (through
the cross build's emulator when there is one) with their console kept, a
free loopback port, bounded waits, and a serial line made by socat.
"""
import contextlib
import os
import shlex
import socket
import subprocess
import sys
import tempfile
import time

EVENT_LIMIT_S = 30  # generous: the ARM build runs under an emulator


def required(name):
    value = os.environ.get(name)
    if value is None:
        sys.exit(f"{name} is not set (run the test through ctest)")
    return value


def free_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, what, limit=EVENT_LIMIT_S):
    deadline = time.monotonic() + limit
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


class Server:
    """A built program, its console (standard output and error) kept."""

    def __init__(self, words, env=None):
        emulator = shlex.split(os.environ.get("BOARD_EMULATOR", ""))
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(emulator + words, stdout=self.log, stderr=subprocess.STDOUT,
                                        env={**os.environ, **(env or {})})

    def console(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


@contextlib.contextmanager
def serial_line(folder):
    """Two linked pseudo-terminals: (the relay's end, the device's end)."""
    relay_end, device_end = os.path.join(folder, "relay-tty"), os.path.join(folder, "device-tty")
    socat = subprocess.Popen(["socat", f"pty,raw,echo=0,link={relay_end}", f"pty,raw,echo=0,link={device_end}"],
                             stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: os.path.exists(relay_end) and os.path.exists(device_end), "the pseudo-terminals")
        yield relay_end, device_end
    finally:
        socat.kill()
        socat.wait()
