"""The main command, scripts/demo.sh, as a new user meets it, run on the
programs of this build (DEMO_PROGRAMS) inside network and process namespaces
of this test's own, so that its fixed ports (80, 443, 8082, 1883, 9001) are
private and every process left behind is found:

- every way out (the terminal closing, Ctrl-C, SIGTERM, a program of its own
  ending) stops every process it started and removes its temporary folder,
  which holds the password hash and the TLS key;
- a server left on its port from an earlier run neither passes for its own
  (the readiness check asks its own process) nor goes unnamed;
- with --fleet, a board that ends is offline at the broker and the other
  boards go on;
- an option value it cannot pass on to the relay is refused before anything
  starts, with a line that says why.

The demo runs in a pseudo-terminal of its own, as from a terminal window; it
reads the --auth password from there, and the password never reaches this
test's output.
"""
import os
import pty
import re
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIPPED = 77
START_LIMIT_S = 60   # the demo checks its tools and starts three to seven programs
STEP_LIMIT_S = 20    # one thing the demo or the broker is expected to do
RUNNING = "press Ctrl-C to stop"
TLS_BUILD = os.environ.get("BOARD_TLS", "ON") == "ON"


def required(name):
    value = os.environ.get(name)
    if value is None:
        sys.exit(f"{name} is not set (run the test through ctest)")
    return value


SOURCE = required("BOARD_SOURCE_DIR")
PANELD = required("PANELD_BIN")
# The build folder whose bridge/ttyrelay and webserver/paneld the demo runs.
PROGRAMS = os.path.dirname(os.path.dirname(required("TTYRELAY_BIN")))
DEMO = os.path.join(SOURCE, "scripts", "demo.sh")


def in_own_namespaces():
    """Runs this script again as the first process of network and process
    namespaces of its own, with the loopback up."""
    if os.environ.get("IN_TEST_NAMESPACES") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    own = ["-n", "-p", "--fork", "--mount-proc"]
    unshare = ["unshare", *own] if os.getuid() == 0 else ["unshare", "-r", *own]
    env = {**os.environ, "IN_TEST_NAMESPACES": "1"}
    try:
        result = subprocess.run([*unshare, "--", sys.executable, *sys.argv], env=env, timeout=600)
    except FileNotFoundError:
        print("unshare is missing: skipped")
        sys.exit(SKIPPED)
    sys.exit(result.returncode)


def wait_until(check, what, limit=STEP_LIMIT_S):
    deadline = time.monotonic() + limit
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def other_processes():
    """Every process of this namespace but this test, as "PID command";
    children that ended are collected first."""
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if words == [b""]:
            continue  # a zombie being collected
        found.append(f"{entry} {b' '.join(words).decode(errors='replace').strip()}")
    return found


def pid_of(pattern):
    """The one process whose command line matches `pattern`."""
    matches = [line for line in other_processes() if re.search(pattern, line)]
    assert len(matches) == 1, f"processes matching {pattern}: {matches}"
    return int(matches[0].split()[0])


class Demo:
    """scripts/demo.sh in a pseudo-terminal of its own: its session leader,
    with the terminal as its controlling one. What it prints is kept."""

    def __init__(self, args, tmp, password=None):
        env = {**os.environ, "DEMO_PROGRAMS": PROGRAMS, "TMPDIR": tmp, "TERM": "dumb"}
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            try:
                os.execve(DEMO, [DEMO, *args], env)
            finally:
                os._exit(127)
        self.password = password
        self.output = b""
        self.status = None
        self.hang_up = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        answered = False
        while True:
            if self.hang_up.is_set():
                os.close(self.master)  # the terminal window closes
                return
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                data = b""
            if not data:
                os.close(self.master)
                return
            self.output += data
            if self.password is not None and not answered and b"(not shown): " in self.output:
                os.write(self.master, self.password.encode() + b"\n")
                answered = True

    def text(self):
        return self.output.decode(errors="replace")

    def wait_for(self, text, limit=STEP_LIMIT_S):
        def printed():
            assert self.running() or text in self.text(), f"the demo ended without printing {text!r}:\n{self.text()}"
            return text in self.text()
        wait_until(printed, f"{text!r} from the demo; it printed:\n{self.text()}", limit)

    def running(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
        return self.status is None

    def ctrl_c(self):
        os.write(self.master, b"\x03")

    def close_terminal(self):
        self.hang_up.set()

    def wait(self, limit=STEP_LIMIT_S):
        wait_until(lambda: not self.running(), f"the demo to end; it printed:\n{self.text()}", limit)
        self.reader.join(STEP_LIMIT_S)
        return self.status

    def kill(self):
        if self.running():
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)


def expect_nothing_left(tmp, what, keep=()):
    """No process but the test's own `keep` ones, no temporary folder."""
    wait_until(lambda: not [p for p in other_processes() if int(p.split()[0]) not in keep],
               f"the processes to end after {what}: {other_processes()}", limit=10)
    assert os.listdir(tmp) == [], f"after {what} the temporary folder is left: {os.listdir(tmp)}"


# ------------------------------------------------------------ ways out

def end_by_terminal(demo):
    demo.close_terminal()


def end_by_ctrl_c(demo):
    demo.ctrl_c()


def end_by_sigterm(demo):
    os.kill(demo.pid, signal.SIGTERM)


def end_by_relay(demo):
    os.kill(pid_of(r"/ttyrelay -s 8082 "), signal.SIGKILL)


# How the demo is left, and the status it then ends with (a signal's
# number above 128, or 1 for an error).
WAYS_OUT = [
    ("its terminal closes", end_by_terminal, 129),
    ("Ctrl-C", end_by_ctrl_c, 130),
    ("SIGTERM", end_by_sigterm, 143),
    ("its relay ends", end_by_relay, 1),
]


def check_ways_out(tmp):
    options = ["--auth", "ann", "--tls"] if TLS_BUILD else ["--auth", "ann"]
    for what, end, expected in WAYS_OUT:
        demo = Demo(options, tmp, password=secrets.token_urlsafe(12))
        try:
            demo.wait_for(RUNNING, START_LIMIT_S)
            (folder,) = os.listdir(tmp)
            held = set(os.listdir(os.path.join(tmp, folder)))
            secret_files = {"users", "localhost.key"} if TLS_BUILD else {"users"}
            assert secret_files <= held, f"the demo's folder holds {held}"
            end(demo)
            status = demo.wait()
            assert demo.password not in demo.text(), f"{what}: the password was shown"
            assert status == expected, f"{what}: the demo ended with {status}, not {expected}:\n{demo.text()}"
            expect_nothing_left(tmp, what)
        finally:
            demo.kill()
        print(f"ok: {what}: status {status}, no process and no folder left")


# ------------------------------------------------------------ a busy port

def leftover_paneld():
    """A paneld of an earlier run, answering on port 80 as the demo's would."""
    server = subprocess.Popen([PANELD, os.path.join(SOURCE, "panel")], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    wait_until(lambda: subprocess.run(["ss", "-Htln", "sport = :80"], capture_output=True,
                                      text=True).stdout.strip() != "", "the leftover paneld on port 80")
    return server, "paneld"


def leftover_listener_8082():
    """Something else on the relay's port."""
    listener = socket.create_server(("127.0.0.1", 8082))
    return listener, "python3"


# Who holds which port, the demo's options, and the line that must name it.
BUSY_PORTS = [
    ("a paneld left on port 80, the relay on another port", leftover_paneld, ["--port", "8090"],
     r"demo: port 80 is taken by paneld \(pid (\d+)\)"),
    ("a listener on the relay's port", leftover_listener_8082, [],
     r"demo: the relay port 8082 is taken by python3 \(pid (\d+)\)"),
]


def check_busy_ports(tmp):
    for what, make, options, named in BUSY_PORTS:
        holder, _ = make()
        holder_pid = holder.pid if isinstance(holder, subprocess.Popen) else os.getpid()
        demo = Demo(options, tmp)
        try:
            status = demo.wait(START_LIMIT_S)
            assert RUNNING not in demo.text(), f"{what}: the demo says it runs:\n{demo.text()}"
            assert status == 1, f"{what}: the demo ended with {status}:\n{demo.text()}"
            match = re.search(named, demo.text())
            assert match and int(match.group(1)) == holder_pid, \
                f"{what}: the demo does not name the holder (pid {holder_pid}):\n{demo.text()}"
            expect_nothing_left(tmp, what, keep={holder_pid})
        finally:
            demo.kill()
            if isinstance(holder, subprocess.Popen):
                holder.kill()
                holder.wait()
            else:
                holder.close()
        print(f"ok: {what}: named, nothing left")


# ------------------------------------------------------------ options refused

# Options the demo refuses before it starts anything, and the line that says why.
REFUSED = [
    (["--writers", "two"], "demo: --writers takes one or all: two"),
    (["--writers", "one"], "demo: --writers says who may type: add --write"),
]


def check_refused_options(tmp):
    for options, said in REFUSED:
        demo = Demo(options, tmp)
        try:
            status = demo.wait(START_LIMIT_S)
            assert status == 1 and said in demo.text(), f"{options}: the demo ended with {status}:\n{demo.text()}"
            expect_nothing_left(tmp, " ".join(options))
        finally:
            demo.kill()
        print(f"ok: {' '.join(options)}: refused, nothing left")


# ------------------------------------------------------------ a fleet

def retained(topic):
    """The message the broker keeps for `topic`."""
    result = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-t", topic, "-C", "1", "-W", "5", "--retained-only"],
                            capture_output=True, text=True, timeout=STEP_LIMIT_S)
    return result.stdout.strip()


def publishes(topic, count=3):
    """Whether `count` messages arrive on `topic` within 10 s."""
    result = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-t", topic, "-C", str(count), "-W", "10"],
                            capture_output=True, text=True, timeout=STEP_LIMIT_S)
    return result.returncode == 0


def check_fleet(tmp):
    if not os.path.exists(os.path.join(SOURCE, "panel", "htdocs", "vendor", "mqtt", "mqtt.min.js")):
        raise AssertionError("panel/htdocs/vendor/mqtt/mqtt.min.js is missing: run scripts/vendor-mqtt.sh "
                             "(scripts/setup.sh does) first")
    demo = Demo(["--fleet", "3", "--interval", "0.2"], tmp)
    try:
        demo.wait_for(RUNNING, START_LIMIT_S)
        for k in (1, 2, 3):
            wait_until(lambda k=k: retained(f"board/sim-{k}/status") == "online", f"board/sim-{k} online")
        # Board 1's sensor ends, board 2's relay vanishes: both are shown
        # offline (the relay's own word, the broker's will), board 3 goes on.
        os.kill(pid_of(r"socat PTY,link=\S*/ttySIM1,"), signal.SIGKILL)
        demo.wait_for("board/sim-1 ended (socat-1")
        os.kill(pid_of(r"/ttyrelay -s 8083 "), signal.SIGKILL)
        demo.wait_for("board/sim-2 ended (ttyrelay-2")
        for k in (1, 2):
            wait_until(lambda k=k: retained(f"board/sim-{k}/status") == "offline", f"board/sim-{k} offline")
            assert not [p for p in other_processes() if f"ttySIM{k}" in p], \
                f"board {k} left processes: {other_processes()}"
        assert publishes("board/sim-3/rx"), "board/sim-3 stopped publishing"
        assert demo.running(), f"the site stopped with its boards:\n{demo.text()}"
        # The last board ends too: paneld and the broker stay for the page.
        os.kill(pid_of(r"/ttyrelay -s 8084 "), signal.SIGKILL)
        demo.wait_for("no board is left")
        assert demo.running(), f"the site stopped with its last board:\n{demo.text()}"
        demo.ctrl_c()
        assert demo.wait() == 130, demo.text()
        expect_nothing_left(tmp, "the fleet's Ctrl-C")
    finally:
        demo.kill()
    print("ok: --fleet: ended boards offline, the others on, nothing left")


def main():
    for tool in ("socat", "ss", "setsid", "openssl", "mosquitto", "mosquitto_sub"):
        if shutil.which(tool) is None:
            print(f"{tool} is missing: skipped")
            sys.exit(SKIPPED)
    in_own_namespaces()
    tmp = tempfile.mkdtemp(prefix="demo-test-")
    try:
        check_ways_out(tmp)
        check_busy_ports(tmp)
        check_refused_options(tmp)
        check_fleet(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
