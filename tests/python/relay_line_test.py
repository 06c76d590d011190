"""The relay's serial line as other programs see it: the settings it gives
the device, read back from a second open of a pseudo-terminal (standard and
custom rates through TCGETS2, stop bits, parity kind, flow control); a
driver without RS-485 stopping start-up; every byte value reaching Python's
websockets unchanged in a binary frame and a client's binary message
reaching the device whole; hybi-00 clients refused where there are no text
frames to give them; and packets cut by a gap shorter than the terminal's
own timer, or by line feeds. And the line as it is now: what it held before
the port opened is not relayed, and a message sent the moment a client is
listed waits for the port instead of being dropped; a device the relay's
user may not open is named with the reason and the fix.
"""
import asyncio
import fcntl
import os
import pty
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time

import websockets

from board_processes import EVENT_LIMIT_S, Server, free_loopback_port, required, serial_line, wait_until

EMULATED = bool(os.environ.get("BOARD_EMULATOR", "").strip())
# qemu-user passes on neither TCSETS2, nor the speed codes above this one,
# nor CMSPAR (mark and space parity).
EMULATED_RATE_MAX = 460800
# struct termios2 of <asm/termbits.h>: four flags, the line discipline, 19
# control characters, then the input and output rates.
TERMIOS2 = struct.Struct("4IB19c2I")
TCGETS2 = 0x802C542A  # _IOR('T', 0x2A, struct termios2)
CMSPAR = 0o10000000000
CBAUD = 0o10017
BOTHER = 0o10000


def line_settings(path):
    """The flags and output rate of the terminal at `path`, from an open of its own."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        raw = bytearray(TERMIOS2.size)
        fcntl.ioctl(fd, TCGETS2, raw)
        fields = TERMIOS2.unpack(raw)
        return {"iflag": fields[0], "cflag": fields[2], "ospeed": fields[-1]}
    finally:
        os.close(fd)


def start_relay(tty, options, port=None):
    port = port or free_loopback_port()
    relay = Server([required("TTYRELAY_BIN"), "-s", str(port), "-t", tty, "-h", "local"] + options)
    return relay, port


def check_settings():
    cases = [
        # (options, flags that must be set, flags that must be clear, rate)
        (["-b", "115200"], {}, {"cflag": termios.CSTOPB | termios.CRTSCTS, "iflag": termios.IXON}, 115200),
        (["-b", "921600", "--frame", "8O2"], {"cflag": termios.CSTOPB | termios.PARODD}, {"cflag": CMSPAR}, 921600),
        (["-b", "9600", "--frame", "7M1"], {"cflag": CMSPAR | termios.PARODD}, {"cflag": termios.CSTOPB}, 9600),
        (["-b", "9600", "--frame", "8S1"], {"cflag": CMSPAR}, {"cflag": termios.PARODD}, 9600),
        (["-b", "9600", "--flow", "rtscts"], {"cflag": termios.CRTSCTS}, {"iflag": termios.IXON | termios.IXOFF}, 9600),
        (["-b", "9600", "--flow", "xonxoff"], {"iflag": termios.IXON | termios.IXOFF}, {"cflag": termios.CRTSCTS}, 9600),
        (["-b", "250000"], {"cflag": BOTHER}, {}, 250000),
        (["-b", "3840", "--frame", "8E2"], {"cflag": BOTHER | termios.CSTOPB}, {"cflag": termios.PARODD}, 3840),
    ]
    for options, set_flags, clear_flags, rate in cases:
        custom = rate in (250000, 3840)
        mark_or_space = set_flags.get("cflag", 0) & CMSPAR
        if EMULATED and (custom or rate > EMULATED_RATE_MAX or mark_or_space):
            print(f"skipped {' '.join(options)}: the emulator passes this setting on to no terminal")
            continue
        leader, follower = pty.openpty()
        path = os.ttyname(follower)
        os.close(follower)
        # -r keeps the port open from start-up, so its settings can be read.
        relay, _ = start_relay(path, options + ["-r", "1"])
        try:
            wait_until(lambda: "TTY Service Running" in relay.console(), f"the port open with {options}")
            got = line_settings(path)
            for field, bits in set_flags.items():
                assert got[field] & bits == bits, f"{options}: {field} {got[field]:o} lacks {bits:o}"
            for field, bits in clear_flags.items():
                assert got[field] & bits == 0, f"{options}: {field} {got[field]:o} has {bits:o}"
            assert got["ospeed"] == rate, f"{options}: runs at {got['ospeed']}"
            assert f"TTY Port Baudrate: {rate}\r\n" in relay.console(), relay.console()
        finally:
            relay.stop()
            os.close(leader)


def check_rs485_refused():
    leader, follower = pty.openpty()
    path = os.ttyname(follower)
    os.close(follower)
    relay, _ = start_relay(path, ["-b", "9600", "--rs485"])
    try:
        assert relay.process.wait(timeout=EVENT_LIMIT_S) == 1
        assert "ttyrelay: TTY serial port has no RS-485 mode (--rs485): " in relay.console(), relay.console()
        assert "Server Ready" not in relay.console()
    finally:
        relay.stop()
        os.close(leader)


async def next_message(ws):
    return await asyncio.wait_for(ws.recv(), EVENT_LIMIT_S)


async def listed(port, device):
    """A client that has received a marker, so that it is listed."""
    ws = await websockets.connect(f"ws://localhost:{port}/", open_timeout=EVENT_LIMIT_S, compression=None)
    deadline = time.monotonic() + EVENT_LIMIT_S
    while True:
        assert time.monotonic() < deadline, "the client never received a marker"
        os.write(device, b"sync\n")
        try:
            await asyncio.wait_for(ws.recv(), 1)
            return ws
        except asyncio.TimeoutError:
            pass


async def drain(ws):
    """Takes what the relay still sends until it has been quiet a while."""
    while True:
        try:
            await asyncio.wait_for(ws.recv(), 0.5)
        except asyncio.TimeoutError:
            return


def hybi00_status(port):
    request = (b"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n"
               b"^n:ds[4U")
    with socket.create_connection(("127.0.0.1", port), timeout=EVENT_LIMIT_S) as s:
        s.sendall(request)
        return s.recv(4096).split(b"\r\n")[0]


async def check_binary(folder):
    with serial_line(folder) as (relay_end, device_end):
        device = os.open(device_end, os.O_RDWR | os.O_NOCTTY)
        relay, port = start_relay(relay_end, ["-b", "115200", "--binary", "-w", "--gap", "20"])
        try:
            wait_until(lambda: "Server Ready" in relay.console(), "the relay")
            assert hybi00_status(port) == b"HTTP/1.1 501 Not Implemented", "hybi-00 in binary"
            ws = await listed(port, device)
            await drain(ws)
            every_byte = bytes(range(256))
            os.write(device, every_byte)
            got = await next_message(ws)
            assert got == every_byte, f"got {got!r}"
            await ws.send(every_byte)
            received = b""
            deadline = time.monotonic() + EVENT_LIMIT_S
            while len(received) < len(every_byte):
                assert time.monotonic() < deadline, f"the device got {received!r}"
                received += os.read(device, 4096)
            assert received == every_byte, f"the device got {received!r}"
            await ws.close()
        finally:
            relay.stop()
            os.close(device)


async def check_packet_ends(folder):
    with serial_line(folder) as (relay_end, device_end):
        device = os.open(device_end, os.O_RDWR | os.O_NOCTTY)
        relay, port = start_relay(relay_end, ["-b", "115200", "--gap", "20"])
        try:
            wait_until(lambda: "Server Ready" in relay.console(), "the relay")
            ws = await listed(port, device)
            await drain(ws)
            # 40 ms apart: one message each, though the terminal's own timer
            # counts tenths of a second. A busy machine may hold the relay
            # past a gap now and then: one round of three must come out whole.
            rounds = []
            for _ in range(3):
                os.write(device, b"first burst")
                time.sleep(0.04)
                os.write(device, b"second burst")
                got = [await next_message(ws)]
                if got[0] != "first burstsecond burst":
                    got.append(await next_message(ws))
                rounds.append(got)
                if got == ["first burst", "second burst"]:
                    break
            assert rounds[-1] == ["first burst", "second burst"], f"rounds: {rounds}"
            await ws.close()
        finally:
            relay.stop()
        relay, port = start_relay(relay_end, ["-b", "115200", "--lines"])
        try:
            wait_until(lambda: "Server Ready" in relay.console(), "the relay")
            ws = await listed(port, device)
            await drain(ws)
            lines = [f"reading {i}: {20 + i / 10:.1f} \u00b0C\r\n" for i in range(10)]
            os.write(device, "".join(lines).encode())
            got = [await next_message(ws) for _ in lines]
            assert got == lines, f"got {got}"
            await ws.close()
        finally:
            relay.stop()
            os.close(device)


def check_permission_named():
    """A device the relay's user may not open: the cause and the usual fix."""
    leader, follower = pty.openpty()
    path = os.ttyname(follower)
    os.close(follower)
    os.chmod(path, 0o600)
    with tempfile.TemporaryDirectory() as folder:
        # The program must be reachable by the unprivileged user.
        os.chmod(folder, 0o755)
        program = shutil.copy(required("TTYRELAY_BIN"), folder)
        emulator = os.environ.get("BOARD_EMULATOR", "").split()
        words = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + emulator + [
            program, "-s", str(free_loopback_port()), "-t", path, "-b", "9600", "-h", "local"]
        done = subprocess.run(words, capture_output=True, timeout=EVENT_LIMIT_S, check=False)
    os.close(leader)
    err = done.stderr.decode()
    assert done.returncode == 1, err
    assert err.endswith(f"ttyrelay: TTY serial port not found!\r\nttyrelay: {path}: Permission denied; the relay's "
                        "user may not open it: add that user to the device's group (ls -l shows it, usually "
                        "dialout)\r\n"), err


async def check_fresh_line(folder):
    with serial_line(folder) as (relay_end, device_end):
        device = os.open(device_end, os.O_RDWR | os.O_NOCTTY)
        relay, port = start_relay(relay_end, ["-b", "115200", "-w", "--lines"])
        try:
            wait_until(lambda: "Server Ready" in relay.console(), "the relay")
            os.write(device, b"stale: said while nobody watched\n")
            time.sleep(0.2)  # through socat, into the relay's end
            async with websockets.connect(f"ws://localhost:{port}/", open_timeout=EVENT_LIMIT_S) as ws:
                # At once: the relay has likely not opened the port yet.
                await ws.send("typed at once\n")
                received = b""
                deadline = time.monotonic() + EVENT_LIMIT_S
                while not received.endswith(b"typed at once\n"):
                    assert time.monotonic() < deadline, f"the device got {received!r}; {relay.console()}"
                    received += os.read(device, 4096)
                os.write(device, b"fresh\n")
                assert await next_message(ws) == "fresh\n", "a stale line was relayed"
        finally:
            relay.stop()
            os.close(device)
        assert "dropped" not in relay.console(), relay.console()


def main():
    check_settings()
    check_rs485_refused()
    check_permission_named()
    with tempfile.TemporaryDirectory() as folder:
        asyncio.run(check_fresh_line(folder))
    with tempfile.TemporaryDirectory() as folder:
        asyncio.run(check_binary(folder))
    with tempfile.TemporaryDirectory() as folder:
        asyncio.run(check_packet_ends(folder))
    print("relay_line_test: settings, RS-485, binary and packet ends as expected")


if __name__ == "__main__":
    sys.exit(main())
