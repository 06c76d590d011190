#!/usr/bin/env python3
"""Simulated device console: a board's serial console on a pseudo-terminal.

Makes a pseudo-terminal and links DEVICE to its device side, which the relay
opens. Like a board whose USB serial adapter resets it when the port opens,
it boots each time the device is opened after nobody had it open: a boot
loader with a countdown drawn with backspaces (any key stops it), a progress
bar redrawn with carriage returns, a coloured boot log with "[  OK  ]" in
green, then a shell prompt with line editing (Backspace, Ctrl-C, Ctrl-L) and
the commands help, uptime, colors, clear and reboot. It shows what a
terminal makes of a console that a line log cannot.

Usage: console-sim.py [--keys FILE] DEVICE [PACE]
  DEVICE  the path to link to the pseudo-terminal (replaced if it is a link)
  PACE    how long the boot's pauses are, as a factor (default 1, about 12 s;
          0 boots at once)
  --keys FILE  appends every byte the device receives to FILE as it arrives,
          so that a test tells what reached the device from what it echoed
"""

import argparse
import codecs
import errno
import os
import select
import signal
import sys
import time
import tty

CLOSED_POLL_S = 0.05   # how often it looks whether the device was opened again
SETTLE_S = 0.3         # the relay discards what came before it opened the port: a boot waits that long
LINE_MAX = 200         # a command line; more is noise
# The sensor's own line runs at 300 baud, a byte every 33 ms: slower than a
# relay's 20 ms packet pause, so its bytes come one by one, and a character
# of two bytes in two messages, which the page must join.
SENSOR_BYTE_S = 0.035
SENSOR_READING = 'T=21.5°C'

GREEN, RED, YELLOW, BOLD, BLUE, RESET = '\x1b[0;32m', '\x1b[0;1;31m', '\x1b[0;1;33m', '\x1b[1m', '\x1b[1;34m', '\x1b[0m'
PROMPT = f'\x1b[1;32mroot@simboard{RESET}:{BLUE}~{RESET}# '

BOOT_LOADER = [
    (0.3, '\r\nU-Boot 2024.01 (simboard)\r\n\r\n'),
    (0.2, 'CPU:   ARMv7 Processor rev 5, 1 GHz\r\n'),
    (0.2, 'DRAM:  512 MiB\r\n'),
    (0.3, 'MMC:   mmc@1c0f000: 0\r\n'),
    (0.2, 'Net:   eth0: ethernet@1c30000\r\n'),
]
KERNEL = [
    '[    0.000000] Booting Linux on physical CPU 0x0',
    '[    0.000000] Linux version 6.1.0-simboard (gcc 12.2.0) #1 SMP',
    '[    0.131045] Serial: 8250/16550 driver, 4 ports, IRQ sharing disabled',
    f'[    0.842210] {YELLOW}random: crng init done{RESET}',
    '[    1.204337] EXT4-fs (mmcblk0p2): mounted filesystem with ordered data mode',
]
SERVICES = [
    ('ok', 'Journal Service'), ('ok', 'udev Kernel Device Manager'), ('ok', 'Network Time Synchronization'),
    ('failed', 'Bluetooth service'), ('ok', 'Network Manager'), ('ok', 'OpenSSH server daemon'),
    ('ok', 'Serial Getty on ttyS0'),
]
HELP = ('commands: help (this list), uptime, colors (the terminal\'s colours), sensor (a reading over\r\n'
        '          a slow line), clear (or Ctrl-L), reboot; Backspace erases, Ctrl-C drops the line')


class Closed(Exception):
    """Nobody has the device open: the board is off until somebody opens it."""


class Console:
    def __init__(self, link, pace, keys):
        self.pace = pace
        self.keys = keys
        self.master, slave = os.openpty()
        tty.setraw(slave)   # bytes as they are, no echo: the shell echoes itself
        name = os.ttyname(slave)
        # The device side stays closed here, so that the master shows when
        # nobody has it open (poll reports a hang-up).
        os.close(slave)
        if os.path.islink(link):
            os.unlink(link)
        os.symlink(name, link)
        self.link = link
        self.pending = b''
        # Keys arrive as UTF-8 in pieces; a character cut between two reads is joined.
        self.decoder = codecs.getincrementaldecoder('utf-8')(errors='ignore')
        self.started = time.monotonic()

    def hung_up(self):
        return any(ev & select.POLLHUP for _, ev in self.poller().poll(0))

    def poller(self):
        poller = select.poll()
        poller.register(self.master, select.POLLIN)
        return poller

    def wait_opened(self):
        while self.hung_up():
            time.sleep(CLOSED_POLL_S)
        time.sleep(SETTLE_S)

    def out(self, text):
        self.out_bytes(text.encode())

    def out_bytes(self, data):
        while data:
            if self.hung_up():
                raise Closed()
            try:
                data = data[os.write(self.master, data):]
            except OSError as error:
                if error.errno != errno.EIO:
                    raise
                raise Closed() from error

    # Waits `seconds` (times the pace), keeping what is typed meanwhile;
    # returns whether anything was. With `until_typed`, typing ends the wait.
    def pause(self, seconds, paced=True, until_typed=False):
        deadline = time.monotonic() + (seconds * self.pace if paced else seconds)
        poller = self.poller()
        while True:
            left = deadline - time.monotonic()
            events = poller.poll(max(0, int(left * 1000)) if left > 0 else 0)
            for _, ev in events:
                if ev & select.POLLHUP:
                    raise Closed()
                if ev & select.POLLIN:
                    try:
                        received = os.read(self.master, 4096)
                    except OSError as error:
                        raise Closed() from error
                    self.pending += received
                    if self.keys:
                        self.keys.write(received)
            if left <= 0 or (until_typed and self.pending):
                return bool(self.pending)

    def boot(self):
        self.pending = b''
        for delay, text in BOOT_LOADER:
            self.pause(delay)
            self.out(text)
        # A boot loader's countdown: each second the digit is backspaced over.
        self.out('Hit any key to stop autoboot:  3')
        for digit in '210':
            if self.pause(1):
                self.pending = b''
                self.out('\r\n')
                return self.shell()
            self.out(f'\b{digit}')
        self.out('\r\n')
        # A progress bar redrawn in place with carriage returns.
        for step in range(0, 21):
            bar = '#' * step + '.' * (20 - step)
            self.out(f'\rLoading kernel [{bar}] {step * 5:3d}%')
            self.pause(0.08)
        self.out('\r\nStarting kernel ...\r\n\r\n')
        for line in KERNEL:
            self.pause(0.25)
            self.out(line + '\r\n')
        for state, name in SERVICES:
            self.pause(0.4)
            if state == 'ok':
                self.out(f'[{GREEN}  OK  {RESET}] Started {BOLD}{name}{RESET}.\r\n')
            else:
                self.out(f'[{RED}FAILED{RESET}] Failed to start {BOLD}{name}{RESET}.\r\n')
        self.pause(0.3)
        self.out(f'\r\nsimboard login: root (automatic login)\r\n\r\n'
                 f'Welcome to {BOLD}simboard{RESET}. Type {BOLD}help{RESET} for the commands.\r\n\r\n')
        return self.shell()

    def run(self, command):
        word = command.strip()
        if word == '':
            return None
        if word == 'help':
            self.out(HELP + '\r\n')
        elif word == 'uptime':
            seconds = int(time.monotonic() - self.started)
            self.out(f' {time.strftime("%H:%M:%S")} up {seconds // 60} min {seconds % 60} s,  1 user,  '
                     'load average: 0.08, 0.03, 0.01\r\n')
        elif word == 'colors':
            cells = ''.join(f'\x1b[{30 + i}m{name:>8}' for i, name in
                            enumerate(['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white']))
            self.out(cells + RESET + '\r\n')
            self.out(''.join(f'\x1b[{40 + i}m  {i}  ' for i in range(8)) + RESET + '\r\n')
        elif word == 'sensor':
            for byte in (SENSOR_READING + '\r\n').encode():
                self.out_bytes(bytes([byte]))
                self.pause(SENSOR_BYTE_S, paced=False)
        elif word == 'clear':
            self.out('\x1b[H\x1b[2J')
        elif word == 'reboot':
            self.out('reboot: Restarting system\r\n')
            return 'reboot'
        else:
            self.out(f'-sh: {word.split()[0]}: command not found\r\n')
        return None

    # The prompt, with the line editing of a small shell; returns to boot on reboot.
    def shell(self):
        line = ''
        escape = False
        self.out(PROMPT)
        while True:
            if not self.pending:
                self.pause(3600, paced=False, until_typed=True)
                continue
            text, self.pending = self.decoder.decode(self.pending), b''
            for char in text:
                if escape:
                    # An arrow key or other sequence: the shell keeps no history.
                    escape = not (char.isalpha() or char == '~')
                elif char == '\x1b':
                    escape = True
                elif char in '\r\n':
                    # CR LF is one Enter.
                    if char == '\r' or self.last != '\r':
                        self.out('\r\n')
                        if self.run(line) == 'reboot':
                            self.last = char
                            return True
                        line = ''
                        self.out(PROMPT)
                elif char in '\x7f\b':
                    if line:
                        line = line[:-1]
                        self.out('\b \b')
                elif char == '\x03':
                    self.out('^C\r\n' + PROMPT)
                    line = ''
                elif char == '\x0c':
                    self.out('\x1b[H\x1b[2J' + PROMPT + line)
                elif char >= ' ' and len(line) < LINE_MAX:
                    line += char
                    self.out(char)
                self.last = char

    def serve(self):
        self.last = ''
        while True:
            try:
                self.wait_opened()
                while self.boot():
                    pass
            except Closed:
                # Powered off with the port: the next open boots it again.
                continue


def main():
    parser = argparse.ArgumentParser(prog='console-sim.py', usage='%(prog)s [--keys FILE] DEVICE [PACE]',
                                     description=__doc__.split('\n\n', 2)[2].split('\n', 1)[1],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--keys', type=argparse.FileType('ab', bufsize=0))
    parser.add_argument('device')
    parser.add_argument('pace', nargs='?', type=float, default=1.0)
    args = parser.parse_args()
    if not 0 <= args.pace <= 10:
        sys.exit('console-sim: PACE must be 0 to 10')
    # Stopped with a signal, it still removes its link.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    console = Console(args.device, args.pace, args.keys)
    print(f'console-sim: the device is {console.link}', file=sys.stderr, flush=True)
    try:
        console.serve()
    except KeyboardInterrupt:
        pass
    finally:
        if os.path.islink(console.link):
            os.unlink(console.link)


if __name__ == '__main__':
    main()
