"""The console protocol spoken by a client written by others (Python's
websockets, offering board-console.1): the subprotocol echoed, the opening
events, the -r history bracketed by its events byte for byte and raw (bytes
that are no UTF-8 included), live device bytes as binary messages, a binary
message reaching the device, every request answered on a pseudo-terminal
(which has no modem lines and no break) and malformed ones named, the
connection staying; a relay without -w refusing requests; and a client that
offers "chat" served as before.
"""
import asyncio
import json
import os
import sys
import tempfile
import time

import websockets

from board_processes import EVENT_LIMIT_S, Server, free_loopback_port, required, serial_line, wait_until

PROTOCOL = "board-console.1"
HISTORY = b"U-Boot 2024\r\n\x1b[32m[  OK  ]\x1b[0m \xff\xfe raw\n"
NO_LINES = "the device has no modem lines (a pseudo-terminal?)"
NO_BREAK = "the device cannot send a break (a pseudo-terminal?)"
NO_WRITES = "this relay does not accept writes (start it with -w)"


def start_relay(tty, options):
    port = free_loopback_port()
    relay = Server([required("TTYRELAY_BIN"), "-s", str(port), "-t", tty, "-b", "115200", "-h", "local",
                    "--lines", "--gap", "20"] + options)
    wait_until(lambda: "TTY Service" in relay.console(), "the relay's start")
    return relay, port


async def event(ws):
    message = await asyncio.wait_for(ws.recv(), EVENT_LIMIT_S)
    assert isinstance(message, str), f"expected an event, got {message!r}"
    return json.loads(message)


async def opening(ws, write):
    """The events before the stream; the history's bytes, checked against its event."""
    assert ws.subprotocol == PROTOCOL, ws.subprotocol
    assert await event(ws) == {"event": "hello", "protocol": PROTOCOL, "write": write, "writers": "all"}
    assert (await event(ws))["event"] == "port"
    first = await event(ws)
    history = b""
    if first["event"] == "history":
        while len(history) < first["bytes"]:
            chunk = await asyncio.wait_for(ws.recv(), EVENT_LIMIT_S)
            assert isinstance(chunk, bytes), f"history must be binary, got {chunk!r}"
            history += chunk
        assert len(history) == first["bytes"], (len(history), first)
        first = await event(ws)
    assert first == {"event": "live"}, first
    return history


def read_device(fd, want, limit=EVENT_LIMIT_S):
    got = b""
    deadline = time.monotonic() + limit
    while len(got) < len(want) and time.monotonic() < deadline:
        try:
            got += os.read(fd, 4096)
        except BlockingIOError:
            time.sleep(0.01)
    return got


async def writing_relay(relay_tty, device_fd, port):
    url = f"ws://localhost:{port}/"
    async with websockets.connect(url, subprotocols=[PROTOCOL]) as ws:
        history = await opening(ws, True)
        assert history == HISTORY, history
        os.write(device_fd, b"\xc3(live\n")
        assert await asyncio.wait_for(ws.recv(), EVENT_LIMIT_S) == b"\xc3(live\n"
        await ws.send(b"help\r")
        assert read_device(device_fd, b"help\r") == b"help\r"
        exchanges = [
            ({"do": "pulse", "line": "dtr", "ms": 100},
             {"event": "answer", "do": "pulse", "ok": False, "why": NO_LINES}),
            ({"do": "lines", "dtr": True, "rts": False},
             {"event": "answer", "do": "lines", "ok": False, "why": NO_LINES}),
            ({"do": "break", "ms": 250}, {"event": "answer", "do": "break", "ok": False, "why": NO_BREAK}),
            ({"do": "break", "ms": 5000}, {"event": "error", "why": "ms must be 1-2000"}),
            ({"do": "reboot"}, {"event": "error", "why": "unknown do: reboot"}),
            ({"do": "lines"}, {"event": "error", "why": "lines needs dtr or rts"}),
        ]
        for request, answer in exchanges:
            await ws.send(json.dumps(request))
            assert await event(ws) == answer, request
        await ws.send("help")
        assert (await event(ws))["why"].startswith("not a flat JSON object"), "a text that is no JSON"
        await ws.send(json.dumps({"do": "break", "pad": "x" * 1100}))
        assert await event(ws) == {"event": "error", "why": "request over 1024 bytes"}
        # Still connected, and still sent the stream.
        os.write(device_fd, b"after\n")
        assert await asyncio.wait_for(ws.recv(), EVENT_LIMIT_S) == b"after\n"
    # A client that offers "chat" among others gets it, and today's text stream.
    async with websockets.connect(url, subprotocols=["chat", "superecho"]) as ws:
        assert ws.subprotocol == "chat", ws.subprotocol
        message = await asyncio.wait_for(ws.recv(), EVENT_LIMIT_S)
        assert isinstance(message, str) and message.startswith("U-Boot"), message


async def watching_relay(port):
    """Without -r the port opens after the first client joins: it hears of it."""
    async with websockets.connect(f"ws://localhost:{port}/", subprotocols=[PROTOCOL]) as ws:
        assert await opening(ws, False) == b""
        assert await event(ws) == {"event": "port", "state": "open"}
        await ws.send(json.dumps({"do": "pulse", "line": "rts", "ms": 5}))
        assert await event(ws) == {"event": "answer", "do": "pulse", "ok": False, "why": NO_WRITES}
        await ws.send(b"dropped")
        await ws.send(json.dumps({"do": "bad"}))
        assert await event(ws) == {"event": "error", "why": "unknown do: bad"}


def main():
    with tempfile.TemporaryDirectory() as folder, serial_line(folder) as (relay_tty, device_tty):
        device_fd = os.open(device_tty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        relay, port = start_relay(relay_tty, ["-w", "-r", "64"])
        try:
            wait_until(lambda: "TTY Service Running" in relay.console(), "the port's open")
            os.write(device_fd, HISTORY)
            time.sleep(0.5)  # the history is kept before anyone joins
            asyncio.run(writing_relay(relay_tty, device_fd, port))
        except BaseException:
            print(relay.console(), file=sys.stderr)
            raise
        finally:
            relay.stop()
        relay, port = start_relay(relay_tty, [])
        try:
            asyncio.run(watching_relay(port))
        except BaseException:
            print(relay.console(), file=sys.stderr)
            raise
        finally:
            relay.stop()
            os.close(device_fd)
    print("console protocol: ok")


if __name__ == "__main__":
    main()
