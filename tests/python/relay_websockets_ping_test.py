"""A WebSocket client written by others (Python's websockets library, which
pings its peer on a timer) against the built relay: pinged every 0.5 s, it
must stay connected and receive the serial stream in order; with writing
allowed, a line it sends must arrive on the device; and its close must be
answered. The relay asks for a password: the client signs in with the
credentials of its URI, and is refused with 401 without them or with a wrong
password. socat provides the serial line: two linked
pseudo-terminals, one for the relay and one for the test playing the device.
"""
import asyncio
import os
import sys
import tempfile
import time

import websockets

from board_processes import EVENT_LIMIT_S, Server, free_loopback_port, required, serial_line, wait_until

PING_INTERVAL_S = 0.5
STREAM_SECONDS = 5.0
# Longer than the relay's 0.5 s packet pause, so each line is a packet.
LINE_INTERVAL_S = 0.6
MARKER = "\u0001sync"
# The password file's user: "opensesame", hashed as `openssl passwd -6` does.
USERS = ("ann:$6$fixedsalt$fZ0oZo5.KQmEOG9CtOghmTLX7gnRf/9mPuodFoWX0QqWIMs1swgAQe5Q1g0/uoYfbcz."
         "743JQ35NAJwzZzPxq.\n")


async def refused_without_the_password(port):
    for credentials in ("", "ann:opensesamE@", "bob:opensesame@"):
        try:
            async with websockets.connect(f"ws://{credentials}localhost:{port}/", open_timeout=EVENT_LIMIT_S):
                raise AssertionError(f"signed in with {credentials or 'nothing'}")
        except websockets.exceptions.InvalidStatusCode as refused:
            assert refused.status_code == 401, f"{credentials or 'nothing'}: {refused.status_code}"


async def stream_while_pinged(port, device):
    uri = f"ws://ann:opensesame@localhost:{port}/"
    async with websockets.connect(uri, ping_interval=PING_INTERVAL_S, ping_timeout=EVENT_LIMIT_S,
                                  open_timeout=EVENT_LIMIT_S, compression=None) as ws:
        # Markers until the first arrives: from then on the client is listed.
        async def first_marker():
            while await ws.recv() != MARKER:
                pass
        waiting = asyncio.ensure_future(first_marker())
        deadline = time.monotonic() + EVENT_LIMIT_S
        while not waiting.done():
            assert time.monotonic() < deadline, "the client never received a marker"
            os.write(device, MARKER.encode())
            await asyncio.wait([waiting], timeout=0.7)
        waiting.result()

        sent = []
        started = time.monotonic()
        while time.monotonic() - started < STREAM_SECONDS:
            line = f"line {len(sent)} at {time.monotonic() - started:.1f} s \u00b0C\r\n"
            os.write(device, line.encode())
            sent.append(line)
            await asyncio.sleep(LINE_INTERVAL_S)
        # The last line must arrive before the stream is compared. Compared as
        # one text: a relay starved of the processor (an emulator under load)
        # may read two lines in one pause and send them as one packet.
        expected = "".join(sent)
        received = ""
        while len(received) < len(expected):
            received += (await asyncio.wait_for(ws.recv(), EVENT_LIMIT_S)).replace(MARKER, "")
        assert received == expected, f"stream differs:\nsent {expected!r}\ngot  {received!r}"
        assert ws.latency > 0, "no ping was answered"

        command = "rate 0.5 \u00b0C\r\n"
        await ws.send(command)
        arrived = b""
        deadline = time.monotonic() + EVENT_LIMIT_S
        while len(arrived) < len(command.encode()) and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
            try:
                arrived += os.read(device, 4096)
            except BlockingIOError:
                pass
        assert arrived == command.encode(), f"the device got {arrived!r}"
        await ws.close()
        return len(sent)


def main():
    with tempfile.TemporaryDirectory() as d, serial_line(d) as (relay_end, device_end):
        users = os.path.join(d, "users")
        with open(os.open(users, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(USERS)
        relay = Server([required("TTYRELAY_BIN"), "-s", str(free_loopback_port()), "-t", relay_end, "-b", "115200",
                        "-h", "local", "-w", "--auth", users])
        try:
            wait_until(lambda: "Server Ready" in relay.console(), "the relay to start")
            port = int(relay.console().split("Server Port: ")[1].split()[0])
            device = os.open(device_end, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                asyncio.run(refused_without_the_password(port))
                lines = asyncio.run(stream_while_pinged(port, device))
            finally:
                os.close(device)
            print(f"relay_websockets_ping_test: refused without the password; signed in, {lines} lines "
                  f"received in order while pinged every {PING_INTERVAL_S} s; a line sent reached the device")
        except Exception:
            print("relay console:\n" + relay.console(), file=sys.stderr)
            raise
        finally:
            relay.stop()


if __name__ == "__main__":
    main()
