# A WebSocket client (the websockets package) for the package tests: joins
# the relay at ws://localhost:PORT/ and writes MARKER to the device side of
# the serial line until a message holding it arrives. The relay opens the
# serial device only once a client has joined, so earlier bytes may be lost.
# Usage: /usr/bin/python3 ws_receive.py PORT DEVICE_SIDE MARKER
import asyncio
import os
import sys

import websockets

LIMIT_S = 60        # the ARM build runs under an emulator
RESEND_S = 1.0      # longer than the relay's half-second packet pause


async def connect(port):
    deadline = asyncio.get_running_loop().time() + LIMIT_S
    while True:
        try:
            # Host "localhost" passes the relay's local-only rule; the
            # address is the IPv4 loopback it listens on.
            return await websockets.connect(f"ws://localhost:{port}/", host="127.0.0.1", port=port,
                                            open_timeout=LIMIT_S)
        except OSError:
            if asyncio.get_running_loop().time() > deadline:
                raise
            await asyncio.sleep(0.2)


async def main(port, device_side, marker):
    ws = await connect(port)
    line = os.open(device_side, os.O_WRONLY | os.O_NOCTTY)
    try:
        deadline = asyncio.get_running_loop().time() + LIMIT_S
        while asyncio.get_running_loop().time() < deadline:
            os.write(line, marker.encode())
            try:
                message = await asyncio.wait_for(ws.recv(), RESEND_S)
            except asyncio.TimeoutError:
                continue
            if marker in message:
                await ws.close()
                print("received", repr(message))
                return 0
        print("no message with the marker arrived", file=sys.stderr)
        return 1
    finally:
        os.close(line)


sys.exit(asyncio.run(main(int(sys.argv[1]), sys.argv[2], sys.argv[3])))
