"""The relay against a real broker (Debian's mosquitto, started here with a
configuration written here, inside a network namespace of this test's own):
packets reach a subscriber in order and byte for byte, as the WebSocket
clients get them; the status topic says online, and offline both when the
relay is killed (its will) and on SIGTERM; messages of the tx topic reach
the device with -w only; a broker away for five seconds loses nothing, and
with a tiny buffer the oldest packets are dropped with one line saying how
many, the rest in order; credentials the broker refuses are one line and
more attempts, never a crash; mqtts:// with the test's own authority.
MQTT 5 where the broker speaks it: publishes an access rule refuses are one
console line with their reason and a count that status.sh shows; a broker
that speaks only MQTT 3.1.1 (a proxy here that answers MQTT 5 so) is used in
3.1.1. A connection that fails names its cause: a name that does not resolve,
a port nothing listens on, a certificate that does not name the host.
"""
import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

from board_processes import EVENT_LIMIT_S, Server, free_loopback_port, required, serial_line, wait_until

SKIPPED = 77
PREFIX = "board/test"
# The relay retries after 1, 2, 4 s: a broker back after five seconds is
# found again within about eight.
OUTAGE_S = 5
TLS_BUILD = os.environ.get("BOARD_TLS", "ON") == "ON"


def in_own_network_namespace():
    """Runs this script again in a network namespace of its own, loopback up."""
    if os.environ.get("IN_TEST_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    unshare = ["unshare", "-n"] if os.getuid() == 0 else ["unshare", "-r", "-n"]
    env = {**os.environ, "IN_TEST_NETNS": "1"}
    sys.exit(subprocess.run(unshare + ["--", sys.executable, *sys.argv], env=env).returncode)


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Broker:
    """mosquitto with a configuration of this test's: a listener on a loopback
    port with `settings`, then what `more` adds (another listener)."""

    def __init__(self, folder, settings="allow_anonymous true\n", more=""):
        self.port = free_loopback_port()
        self.config = os.path.join(folder, "broker.conf")
        self.log = os.path.join(folder, "broker.log")
        os.makedirs(os.path.join(folder, "persistence"), exist_ok=True)
        with open(self.config, "w") as f:
            # As root mosquitto would switch to its own user, which may not
            # read this test's folder.
            f.write("user root\n" if os.getuid() == 0 else "")
            f.write(f"persistence true\npersistence_location {folder}/persistence/\n")
            f.write(f"log_dest file {self.log}\n")
            f.write(f"listener {self.port} 127.0.0.1\n{settings}{more}")
        self.process = None
        self.start()

    def start(self):
        self.process = subprocess.Popen(["mosquitto", "-c", self.config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_until(lambda: port_open(self.port), "the broker")

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        self.process.wait()
        wait_until(lambda: not port_open(self.port), "the broker's port closed")


class Subscriber:
    """A Paho client keeping what arrives under the prefix; its session
    outlives a restart of the broker, so that nothing published meanwhile
    passes it by."""

    def __init__(self, port, name="test-subscriber"):
        self.lock = threading.Lock()
        self.messages = []  # (topic, payload)
        self.client = mqtt.Client(client_id=name, clean_session=False)
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(PREFIX + "/#", qos=1)
        self.client.on_message = self.arrived
        self.client.reconnect_delay_set(min_delay=1, max_delay=1)
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()

    def arrived(self, client, userdata, message):
        with self.lock:
            self.messages.append((message.topic, message.payload))

    def payloads(self, topic):
        with self.lock:
            return [p for t, p in self.messages if t == f"{PREFIX}/{topic}"]

    def status(self):
        statuses = self.payloads("status")
        return statuses[-1] if statuses else None

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def publish(port, topic, payload):
    client = mqtt.Client(client_id="test-publisher")
    client.connect("127.0.0.1", port)
    client.loop_start()
    client.publish(topic, payload, qos=1).wait_for_publish()
    client.loop_stop()
    client.disconnect()


def start_relay(tty, broker_url, options=(), env=None):
    relay = Server([required("TTYRELAY_BIN"), "-s", str(free_loopback_port()), "-t", tty, "-b", "115200",
                    "-h", "local", "--lines", "--gap", "20", "--mqtt", broker_url, "--mqtt-topic", PREFIX,
                    *options], env=env)
    return relay


def connected_count(relay):
    return relay.console().count("MQTT: connected to ")


def numbered(payloads):
    """The line numbers of payloads b"line NNNN ...\n"."""
    return [int(p.split()[1]) for p in payloads]


def check_at_least_once_in_order(numbers, count):
    """Every number from 0 to count-1, in order; a number may come again only
    as a repeat of packets in flight when a connection broke (QoS 1)."""
    fresh = []
    for n in numbers:
        if not fresh or n > fresh[-1]:
            fresh.append(n)
        else:
            assert n >= fresh[-1] - 32, f"{n} repeated long after it came: {numbers}"
    assert fresh == list(range(count)), f"missing or out of order: {fresh}"


class Feeder:
    """Writes numbered lines to the device's end at a steady pace."""

    def __init__(self, device, count, pause_s, width=40):
        self.device, self.count, self.pause_s, self.width = device, count, pause_s, width
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def line(self, n):
        return f"line {n:04d} ".ljust(self.width - 1, "x").encode() + b"\n"

    def run(self):
        with open(self.device, "wb", buffering=0) as device:
            for n in range(self.count):
                device.write(self.line(n))
                time.sleep(self.pause_s)

    def join(self):
        self.thread.join()


@contextlib.contextmanager
def site(folder):
    """A broker, a subscriber under the prefix and a serial line:
    (broker, subscriber, the relay's end, the device's end)."""
    broker = Broker(folder)
    subscriber = Subscriber(broker.port)
    try:
        with serial_line(folder) as (relay_end, device_end):
            yield broker, subscriber, relay_end, device_end
    finally:
        subscriber.close()
        broker.stop()


@contextlib.contextmanager
def running(relay):
    try:
        yield relay
    finally:
        relay.stop()


def plain_url(broker):
    return f"mqtt://127.0.0.1:{broker.port}"


def read_now(fd):
    """What the device's end holds now, without waiting."""
    try:
        return os.read(fd, 100)
    except BlockingIOError:
        return b""


def check_packets_status_and_writes(folder):
    with site(folder) as (broker, subscriber, relay_end, device_end):
        with running(start_relay(relay_end, plain_url(broker), ["-w"])):
            wait_until(lambda: subscriber.status() == b"online", "the online status")
            feeder = Feeder(device_end, 200, 0.002)
            feeder.join()
            # A byte that is no UTF-8 reaches the broker as the clients get it.
            with open(device_end, "wb", buffering=0) as device:
                device.write(b"deg \xb0C\n")
            wait_until(lambda: len(subscriber.payloads("rx")) >= 201, "every packet at the subscriber")
            rx = subscriber.payloads("rx")
            assert rx[:200] == [feeder.line(n) for n in range(200)], rx[:5]
            assert rx[200] == "deg \ufffdC\n".encode(), rx[200]

            fd = os.open(device_end, os.O_RDONLY | os.O_NONBLOCK)
            try:
                publish(broker.port, PREFIX + "/tx", b"rate 5\n")
                got = bytearray()
                wait_until(lambda: got.extend(read_now(fd)) or bytes(got) == b"rate 5\n",
                           "the tx message at the device")
            finally:
                os.close(fd)


def check_status_and_no_writes_without_w(folder):
    with site(folder) as (broker, subscriber, relay_end, device_end):
        with running(start_relay(relay_end, plain_url(broker))) as relay:
            wait_until(lambda: subscriber.status() == b"online", "the online status")
            fd = os.open(device_end, os.O_RDONLY | os.O_NONBLOCK)
            try:
                publish(broker.port, PREFIX + "/tx", b"reboot\n")
                time.sleep(1)
                stray = read_now(fd)
                assert stray == b"", f"a tx message reached the device without -w: {stray!r}"
            finally:
                os.close(fd)
            relay.process.kill()  # no orderly end: the broker publishes the will
            relay.process.wait()
            wait_until(lambda: subscriber.status() == b"offline", "the will's offline status")

        with running(start_relay(relay_end, plain_url(broker))) as relay:
            wait_until(lambda: subscriber.status() == b"online", "online again")
            relay.process.send_signal(signal.SIGTERM)
            assert relay.process.wait(timeout=EVENT_LIMIT_S) == 0, relay.console()
            wait_until(lambda: subscriber.status() == b"offline", "offline on SIGTERM")
            assert "SIGTERM, exiting..." in relay.console(), relay.console()


def check_outage_loses_nothing(folder):
    count = 300
    with site(folder) as (broker, subscriber, relay_end, device_end):
        with running(start_relay(relay_end, plain_url(broker))) as relay:
            wait_until(lambda: connected_count(relay) == 1, "the first connection")
            # Ten seconds of lines, with the broker away for five of them.
            feeder = Feeder(device_end, count, 10 / count)
            time.sleep(2)
            broker.stop()
            wait_until(lambda: "MQTT: lost the connection to " in relay.console(), "the loss on the console")
            time.sleep(OUTAGE_S)
            broker.start()
            feeder.join()
            wait_until(lambda: connected_count(relay) == 2, "the connection again")
            wait_until(lambda: numbered(subscriber.payloads("rx"))[-1:] == [count - 1], "the last line")
            check_at_least_once_in_order(numbered(subscriber.payloads("rx")), count)
            assert "dropped" not in relay.console(), relay.console()


def check_tiny_buffer_drops_oldest(folder):
    count = 100  # 4 KB of lines, four times the buffer
    with site(folder) as (broker, subscriber, relay_end, device_end):
        with running(start_relay(relay_end, plain_url(broker), ["--mqtt-buffer", "1"])) as relay:
            wait_until(lambda: connected_count(relay) == 1, "the first connection")
            broker.stop()
            wait_until(lambda: "MQTT: lost the connection to " in relay.console(), "the loss on the console")
            Feeder(device_end, count, 0.002).join()
            time.sleep(1)  # the relay reads the last lines
            broker.start()
            wait_until(lambda: numbered(subscriber.payloads("rx"))[-1:] == [count - 1], "the last line")
            console = relay.console()
            drops = [line for line in console.splitlines() if "MQTT: dropped the oldest" in line]
            assert len(drops) == 1, console
            dropped = int(drops[0].split("oldest ")[1].split()[0])
            numbers = numbered(subscriber.payloads("rx"))
            assert numbers == list(range(dropped, count)), (dropped, numbers)
            assert "--mqtt-buffer 1 KiB" in drops[0], drops[0]


def check_refused_credentials(folder):
    passwords = os.path.join(folder, "broker-passwords")
    with open(passwords, "w") as f:
        f.write("board:right-one\n")
    os.chmod(passwords, 0o600)
    subprocess.run(["mosquitto_passwd", "-U", passwords], check=True)
    broker = Broker(folder, f"allow_anonymous false\npassword_file {passwords}\n")
    credentials = os.path.join(folder, "relay-credentials")
    try:
        with serial_line(folder) as (relay_end, _):
            for password, connects in (("wrong-one", False), ("right-one", True)):
                with open(credentials, "w") as f:
                    f.write(f"board:{password}\n")
                os.chmod(credentials, 0o600)
                with running(start_relay(relay_end, plain_url(broker), ["--mqtt-auth", credentials])) as relay:
                    if connects:
                        wait_until(lambda: connected_count(relay) == 1, "the connection")
                    else:
                        refusal = f"the broker refused the user name or password of {credentials}"
                        wait_until(lambda: refusal in relay.console(), "the refusal on the console")
                        # A second attempt comes a second after the first's refusal:
                        # still running, still one line.
                        time.sleep(4)
                        assert relay.process.poll() is None, relay.console()
                        assert relay.console().count(refusal) == 1, relay.console()
                    assert password not in relay.console()
        broker.stop()  # its log is complete once it has ended
        with open(broker.log) as f:
            attempts = f.read().count("not authorised")
        assert attempts >= 2, f"{attempts} refused attempts in the broker's log"
    finally:
        broker.stop()


def make_authority(folder):
    """A test authority and a certificate of the broker's for 127.0.0.1."""
    def openssl(*words):
        subprocess.run(["openssl", *words], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, request, cert = (os.path.join(folder, n) for n in ("broker.key", "broker.csr", "broker.pem"))
    extensions = os.path.join(folder, "broker.ext")
    with open(extensions, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=Test Authority", "-keyout", ca_key, "-out", ca)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=broker",
            "-keyout", key, "-out", request)
    openssl("x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
            "-extfile", extensions, "-out", cert)
    return ca, cert, key


def check_tls(folder):
    with serial_line(folder) as (relay_end, device_end):
        if not TLS_BUILD:
            relay = start_relay(relay_end, f"mqtts://127.0.0.1:{free_loopback_port()}")
            assert relay.process.wait(timeout=EVENT_LIMIT_S) == 1
            assert "mqtts:// needs TLS, which this build of the relay leaves out" in relay.console(), relay.console()
            return
        ca, cert, key = make_authority(folder)
        plain_port = free_loopback_port()
        broker = Broker(folder, f"allow_anonymous true\ncafile {ca}\ncertfile {cert}\nkeyfile {key}\n",
                        f"listener {plain_port} 127.0.0.1\n")
        url = f"mqtts://127.0.0.1:{broker.port}"
        wait_until(lambda: port_open(plain_port), "the broker's plain listener")
        subscriber = Subscriber(plain_port)
        try:
            with running(start_relay(relay_end, url)) as relay:
                wait_until(lambda: "MQTT: cannot connect to mqtts://127.0.0.1:" in relay.console(),
                           "the unknown authority on the console")
                assert "the broker's certificate is not trusted" in relay.console(), relay.console()
            with running(start_relay(relay_end, url, ["--mqtt-ca", ca])):
                wait_until(lambda: subscriber.status() == b"online", "online over TLS")
                with open(device_end, "wb", buffering=0) as device:
                    device.write(b"over tls\n")
                wait_until(lambda: subscriber.payloads("rx") == [b"over tls\n"], "a packet over TLS")
        finally:
            subscriber.close()
            broker.stop()


def status_of(relay):
    """What panel/cgi/status.sh says of this relay."""
    script = os.path.join(os.path.dirname(__file__), "..", "..", "panel", "cgi", "status.sh")
    answer = json.loads(subprocess.run(["sh", script], check=True, capture_output=True, text=True).stdout)
    return next(i for i in answer["relay"]["instances"] if i["pid"] == relay.process.pid)


def check_refused_publishes(folder):
    """An access rule that lets the board write its status but not its packets."""
    rules = os.path.join(folder, "acl")
    with open(rules, "w") as f:
        f.write(f"topic write {PREFIX}/status\ntopic read {PREFIX}/#\n")
    runtime = os.path.join(folder, "run")
    os.mkdir(runtime)
    broker = Broker(folder, f"allow_anonymous true\nacl_file {rules}\n")
    subscriber = Subscriber(broker.port)
    try:
        with serial_line(folder) as (relay_end, device_end):
            env = {**os.environ, "RUNTIME_DIRECTORY": runtime}
            with running(start_relay(relay_end, plain_url(broker), env=env)) as relay:
                wait_until(lambda: subscriber.status() == b"online", "the online status")
                assert "(MQTT 5)" in relay.console(), relay.console()
                Feeder(device_end, 5, 0.05).join()
                state = os.path.join(runtime, f"mqtt.{relay.process.pid}")
                wait_until(lambda: open(state).read() == "refused 5\n", "five refusals in the state file")
                # status.sh finds relays by their name in /proc; under qemu-user
                # the process is named after the emulator.
                if not os.environ.get("BOARD_EMULATOR", "").strip():
                    assert status_of(relay)["mqtt_refused"] == 5, status_of(relay)
                reports = [line for line in relay.console().splitlines() if "MQTT: the broker refused" in line]
                assert len(reports) == 1, relay.console()
                assert f"to {PREFIX}/rx: Not authorized (reason code 0x87)" in reports[0], reports[0]
                # More refusals within the minute: counted, not said.
                Feeder(device_end, 3, 0.05).join()
                wait_until(lambda: open(state).read() == "refused 8\n", "eight refusals in the state file")
                assert relay.console().count("MQTT: the broker refused") == 1, relay.console()
                assert subscriber.payloads("rx") == [], subscriber.payloads("rx")
                relay.process.send_signal(signal.SIGTERM)
                relay.process.wait(timeout=EVENT_LIMIT_S)
            assert not os.path.exists(state), "the state file outlived the relay's orderly end"
    finally:
        subscriber.close()
        broker.stop()


class OlderBroker:
    """A proxy to a broker that answers an MQTT 5 CONNECT as a broker of
    MQTT 3.1.1 only does (return code 1, unacceptable protocol version), and
    passes any other connection through."""

    def __init__(self, broker_port):
        self.broker_port = broker_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.take, args=(client,), daemon=True).start()

    def take(self, client):
        # Fixed header, a one-byte remaining length (short CONNECTs), the
        # protocol name "MQTT" with its length, then the level.
        head = b""
        while len(head) < 9:
            more = client.recv(9 - len(head))
            if not more:
                return client.close()
            head += more
        if head[8] == 5:
            client.sendall(b"\x20\x02\x00\x01")
            return client.close()
        upstream = socket.create_connection(("127.0.0.1", self.broker_port))
        upstream.sendall(head)
        threading.Thread(target=self.pump, args=(upstream, client), daemon=True).start()
        self.pump(client, upstream)

    @staticmethod
    def pump(source, sink):
        with contextlib.suppress(OSError):
            while data := source.recv(4096):
                sink.sendall(data)
        with contextlib.suppress(OSError):
            sink.shutdown(socket.SHUT_WR)

    def close(self):
        self.listener.close()


def check_older_broker(folder):
    with site(folder) as (broker, subscriber, relay_end, device_end):
        older = OlderBroker(broker.port)
        try:
            with running(start_relay(relay_end, f"mqtt://127.0.0.1:{older.port}")) as relay:
                wait_until(lambda: subscriber.status() == b"online", "the online status")
                assert "(MQTT 3.1.1)" in relay.console(), relay.console()
                with open(device_end, "wb", buffering=0) as device:
                    device.write(b"in 3.1.1\n")
                wait_until(lambda: subscriber.payloads("rx") == [b"in 3.1.1\n"], "a packet in MQTT 3.1.1")
        finally:
            older.close()


def check_failures_name_their_cause(folder):
    cases = [("mqtt://no-such-broker.invalid", [], "the name no-such-broker.invalid does not resolve"),
             (f"mqtt://127.0.0.1:{free_loopback_port()}", [],
              "connection refused: nothing listens on port")]
    if TLS_BUILD:
        ca, cert, key = make_authority(folder)
        broker = Broker(folder, f"allow_anonymous true\ncafile {ca}\ncertfile {cert}\nkeyfile {key}\n")
        # The certificate names 127.0.0.1 only.
        cases.append((f"mqtts://localhost:{broker.port}", ["--mqtt-ca", ca],
                      "the broker's certificate does not name localhost"))
    try:
        with serial_line(folder) as (relay_end, _):
            for url, options, cause in cases:
                with running(start_relay(relay_end, url, options)) as relay:
                    wait_until(lambda: "MQTT: cannot connect to " in relay.console(), f"the failure of {url}")
                    assert cause in relay.console(), (url, relay.console())
            missing = os.path.join(folder, "no-such-ca.pem")
            relay = start_relay(relay_end, "mqtts://127.0.0.1", ["--mqtt-ca", missing])
            assert relay.process.wait(timeout=EVENT_LIMIT_S) == 1, relay.console()
            assert f"Can't use the MQTT authorities' file {missing} (--mqtt-ca)" in relay.console(), relay.console()
    finally:
        if TLS_BUILD:
            broker.stop()


def main():
    if shutil.which("mosquitto") is None:
        print("skipped: Debian's mosquitto is not installed (scripts/setup.sh installs it)")
        return SKIPPED
    in_own_network_namespace()
    for check in (check_packets_status_and_writes, check_status_and_no_writes_without_w,
                  check_outage_loses_nothing, check_tiny_buffer_drops_oldest, check_refused_credentials,
                  check_tls, check_refused_publishes, check_older_broker, check_failures_name_their_cause):
        with tempfile.TemporaryDirectory() as folder:
            check(folder)
            print(f"{check.__name__}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
