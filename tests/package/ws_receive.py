# A WebSocket client (the websockets package) for the package tests: joins
# the relay at ws://localhost:PORT/ (with --ca, wss:// trusting only the
# authority of CA_FILE, which must have signed a certificate for localhost)
# and writes MARKER to the device side of the serial line until a message
# holding it arrives. The relay opens the serial device only once a client
# has joined, so earlier bytes may be lost.
# Usage: /usr/bin/python3 ws_receive.py [--ca CA_FILE] PORT DEVICE_SIDE MARKER
import argparse
import asyncio
import os
import ssl
import sys

import websockets

LIMIT_S = 60        # the ARM build runs under an emulator
RESEND_S = 1.0      # longer than the relay's half-second packet pause


async def connect(port, ca_file):
    tls = {}
    scheme = "ws"
    if ca_file:
        # Only this authority, and the name checked as a browser would.
        tls = {"ssl": ssl.create_default_context(cafile=ca_file), "server_hostname": "localhost"}
        scheme = "wss"
    deadline = asyncio.get_running_loop().time() + LIMIT_S
    while True:
        try:
            # Host "localhost" passes the relay's local-only rule; the
            # address is the IPv4 loopback it listens on.
            return await websockets.connect(f"{scheme}://localhost:{port}/", host="127.0.0.1", port=port,
                                            open_timeout=LIMIT_S, **tls)
        except OSError:
            if asyncio.get_running_loop().time() > deadline:
                raise
            await asyncio.sleep(0.2)


async def main(port, device_side, marker, ca_file):
    ws = await connect(port, ca_file)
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


parser = argparse.ArgumentParser()
parser.add_argument("--ca", metavar="CA_FILE", help="speak wss:// and trust this authority only")
parser.add_argument("port", type=int)
parser.add_argument("device_side")
parser.add_argument("marker")
args = parser.parse_args()
sys.exit(asyncio.run(main(args.port, args.device_side, args.marker, args.ca)))
