"""Both programs over TLS, against clients written by others: a test
authority signs the servers' certificates (made here with openssl). The
relay streams to Python's websockets over wss:// when the client trusts
the authority and is refused when it does not; paneld serves files and
scripts to curl over https://. For both: TLS 1.0 and 1.1 are refused and
1.2 and 1.3 accepted (openssl s_client); a plain request to the TLS port is
closed without an answer; a peer that stalls mid-handshake is closed within
the request budget; SIGHUP with a new certificate is seen by the next client
while a connected one keeps streaming; a key that does not match (of the
certificate's type or another), one that cannot be read, a missing
certificate and a pair given the wrong way round stop start-up with a
message naming the file and the cause. Streams that end on purpose end with
TLS's close_notify: a client that closes its WebSocket and every paneld
response (Python's ssl sees a clean end, ApacheBench counts no failed
request, openssl s_time resumes its session); paneld's refusal of an address
over its limit is a bare close, never plain text, and SIGHUP with a key of
another type keeps the pair in use.
"""
import asyncio
import hashlib
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import websockets

from board_processes import EVENT_LIMIT_S, Server, free_loopback_port, required, serial_line, wait_until
# The relay's request budget, shortened for the stalled handshake (the
# receive budget's test setting); paneld's is its fixed 5 s.
RELAY_BUDGET_MS = 1500
PANELD_BUDGET_S = 5
AB_REQUESTS = 400  # enough for eight clients at once to meet every child's end many times
LINE_INTERVAL_S = 0.6  # longer than the relay's packet pause


def openssl(*args, stdin=None):
    subprocess.run(["openssl", *args], check=True, stdin=stdin, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


class Authority:
    """A test authority, and certificates for localhost signed by it."""

    def __init__(self, folder):
        self.folder = folder
        self.cert = os.path.join(folder, "ca.pem")
        self.key = os.path.join(folder, "ca.key")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=board test authority")

    def issue(self, name):
        key, request, cert = (os.path.join(self.folder, f"{name}.{e}") for e in ("key", "csr", "pem"))
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                "-out", request, "-subj", "/CN=localhost")
        extensions = os.path.join(self.folder, f"{name}.ext")
        with open(extensions, "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", request, "-CA", self.cert, "-CAkey", self.key, "-CAcreateserial",
                "-out", cert, "-days", "2", "-extfile", extensions)
        os.chmod(key, 0o600)
        return cert, key


def fingerprint(der):
    return hashlib.sha256(der).hexdigest()


def file_fingerprint(pem_path):
    with open(pem_path) as f:
        return fingerprint(ssl.PEM_cert_to_DER_cert(f.read()))


def served_certificate(port):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=EVENT_LIMIT_S) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as tls:
            return fingerprint(tls.getpeercert(binary_form=True))


def check_versions(port, what):
    for version, accepted in (("-tls1", False), ("-tls1_1", False), ("-tls1_2", True), ("-tls1_3", True)):
        # The client's own floor is lowered, so that only the server can say no.
        run = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", version,
                              "-cipher", "DEFAULT@SECLEVEL=0", "-servername", "localhost"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=EVENT_LIMIT_S)
        handshaken = "Cipher is (NONE)" not in run.stdout and "New, " in run.stdout
        assert handshaken == accepted, f"{what} {version}: accepted={handshaken}\n{run.stdout}{run.stderr}"


def check_plain_request_closed(port, what):
    with socket.create_connection(("127.0.0.1", port), timeout=EVENT_LIMIT_S) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        answer = s.recv(4096)
    assert answer == b"" or not answer.startswith(b"HTTP/"), f"{what} answered plain HTTP: {answer!r}"


def check_stalled_handshake_closed(port, budget_s, what):
    with socket.create_connection(("127.0.0.1", port), timeout=EVENT_LIMIT_S) as s:
        s.sendall(b"\x16\x03\x01\x02\x00\x01")  # the start of a client hello, then silence
        started = time.monotonic()
        while s.recv(4096):
            pass
        took = time.monotonic() - started
    assert took < budget_s + EVENT_LIMIT_S / 2, f"{what} kept a stalled handshake {took:.1f} s"
    assert took > budget_s * 0.5, f"{what} closed a stalled handshake after {took:.1f} s only"


def rsa_key(folder):
    """A key of another type than the authority's certificates (EC)."""
    key = os.path.join(folder, "other-type.key")
    if not os.path.exists(key):
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key)
        os.chmod(key, 0o600)
    return key


def check_bad_pairs(program_words, authority, other_key, what):
    cert, key = authority.issue(f"{what}-bad")
    rsa = rsa_key(authority.folder)
    cases = [(cert, other_key, f"key file {other_key}: key values mismatch: it is not the key of the "
                               f"certificate file {cert}"),
             (cert, rsa, f"key file {rsa}: key values mismatch: it is not the key of the certificate "
                         f"file {cert}"),
             (cert, cert + ".missing", f"key file {cert}.missing: No such file or directory"),
             (cert + ".missing", other_key, f"certificate file {cert}.missing: No such file or directory"),
             (key, cert, f"certificate file {key}: it holds a private key, not a certificate: "
                         "--cert and --key are the wrong way round")]
    for cert_file, key_file, message in cases:
        server = Server(program_words + ["--cert", cert_file, "--key", key_file])
        try:
            status = server.process.wait(timeout=EVENT_LIMIT_S)
        finally:
            server.stop()
        assert status == 1, f"{what} with {key_file}: exit {status}\n{server.console()}"
        assert message in server.console(), f"{what}: {server.console()}"


def read_to_clean_end(tls):
    """What the peer sent until it ended the stream; raises ssl.SSLError
    when it ended without close_notify."""
    got = b""
    while True:
        data = tls.recv(65536)
        if not data:
            return got
        got += data


def untrusting_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    # Python lets an end without close_notify pass for a clean one unless told.
    context.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    return context


# ---------------------------------------------------------------- relay

def check_websocket_close_ends_tls(port):
    """A client that closes its WebSocket gets the close and then close_notify."""
    request = (b"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    mask = b"\x01\x02\x03\x04"
    close = bytes([0x88, 0x82]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(b"\x03\xe8"))
    with socket.create_connection(("127.0.0.1", port), timeout=EVENT_LIMIT_S) as raw:
        with untrusting_context().wrap_socket(raw, server_hostname="localhost",
                                              suppress_ragged_eofs=False) as tls:
            tls.sendall(request)
            answer = b""
            while b"\r\n\r\n" not in answer:
                answer += tls.recv(4096)
            assert answer.startswith(b"HTTP/1.1 101"), answer
            tls.sendall(close)
            try:
                read_to_clean_end(tls)
            except ssl.SSLError:
                raise AssertionError("the relay ended a wss:// connection without close_notify")


async def relay_stream(port, authority, device, renewed):
    trusted = ssl.create_default_context(cafile=authority.cert)
    untrusted = ssl.create_default_context()
    try:
        async with websockets.connect(f"wss://localhost:{port}/", ssl=untrusted, open_timeout=EVENT_LIMIT_S):
            raise AssertionError("a client that does not trust the authority connected")
    except ssl.SSLCertVerificationError:
        pass
    async with websockets.connect(f"wss://localhost:{port}/", ssl=trusted, open_timeout=EVENT_LIMIT_S) as ws:
        async def line_arrives(text):
            deadline = time.monotonic() + EVENT_LIMIT_S
            while True:
                os.write(device, text.encode())
                try:
                    if await asyncio.wait_for(ws.recv(), LINE_INTERVAL_S * 2) == text:
                        return
                except asyncio.TimeoutError:
                    pass
                assert time.monotonic() < deadline, f"{text!r} never arrived"

        await line_arrives("before the renewal\r\n")
        old = served_certificate(port)
        new = await asyncio.get_running_loop().run_in_executor(None, renewed)
        assert new != old
        await line_arrives("after the renewal, to the same client\r\n")


def relay_tests(folder, authority):
    cert, key = authority.issue("relay")
    with serial_line(folder) as (relay_end, device_end):
        port = free_loopback_port()
        words = [required("TTYRELAY_BIN"), "-s", str(port), "-t", relay_end, "-b", "115200", "-h", "local"]
        relay = Server(words + ["--cert", cert, "--key", key],
                       env={"TTYRELAY_TEST_RECEIVE_BUDGET_MS": str(RELAY_BUDGET_MS)})
        try:
            wait_until(lambda: "Server Ready" in relay.console(), "the relay to start")
            check_versions(port, "relay")
            check_plain_request_closed(port, "relay")
            check_stalled_handshake_closed(port, RELAY_BUDGET_MS / 1000, "relay")
            check_websocket_close_ends_tls(port)

            def renew():
                new_cert, new_key = authority.issue("relay-renewed")
                os.replace(new_cert, cert)
                os.replace(new_key, key)
                relay.process.send_signal(signal.SIGHUP)
                wait_until(lambda: "SIGHUP: new clients get the certificate" in relay.console(), "the reload")
                return served_certificate(port)

            device = os.open(device_end, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                asyncio.run(relay_stream(port, authority, device, renew))
            finally:
                os.close(device)
            assert served_certificate(port) == file_fingerprint(cert)

            # A pair that fails to load on SIGHUP keeps the one in use.
            with open(key, "w") as f:
                f.write("not a key\n")
            relay.process.send_signal(signal.SIGHUP)
            wait_until(lambda: "SIGHUP: keeping the certificate in use" in relay.console(), "the refused reload")
            assert served_certificate(port) == file_fingerprint(cert)
            assert relay.process.poll() is None, "the relay ended"
            assert "TLS handshake with 127.0.0.1" in relay.console()
        except Exception:
            print("relay console:\n" + relay.console(), file=sys.stderr)
            raise
        finally:
            relay.stop()
        check_bad_pairs(words, authority, authority.key, "relay")


# ---------------------------------------------------------------- paneld

def curl(*args):
    run = subprocess.run(["curl", "--http1.0", "-s", "--max-time", str(EVENT_LIMIT_S), *args],
                         capture_output=True, text=True)
    return run.returncode, run.stdout


def check_responses_end_with_close_notify(port):
    """Python's ssl, strict about the end; ApacheBench, which counts a
    response without close_notify as failed; openssl s_time, which can
    resume only a session that ended so."""
    with socket.create_connection(("127.0.0.1", port), timeout=EVENT_LIMIT_S) as raw:
        with untrusting_context().wrap_socket(raw, server_hostname="localhost",
                                              suppress_ragged_eofs=False) as tls:
            tls.sendall(b"GET /index.html HTTP/1.0\r\n\r\n")
            try:
                answer = read_to_clean_end(tls)
            except ssl.SSLError:
                raise AssertionError("paneld ended an HTTPS response without close_notify")
    assert answer.startswith(b"HTTP/1.0 200 OK") and answer.endswith(b"<p>board</p>\n"), answer

    ab = shutil.which("ab")
    assert ab, "ab (apache2-utils) is missing: run scripts/setup.sh"
    run = subprocess.run([ab, "-n", str(AB_REQUESTS), "-c", "8", "-s", str(EVENT_LIMIT_S),
                          f"https://127.0.0.1:{port}/index.html"],
                         capture_output=True, text=True, timeout=EVENT_LIMIT_S * 4)
    complete = re.search(r"Complete requests:\s+(\d+)", run.stdout)
    failed = re.search(r"Failed requests:\s+(\d+)", run.stdout)
    assert complete and failed, run.stdout + run.stderr
    assert (int(complete[1]), int(failed[1])) == (AB_REQUESTS, 0), run.stdout

    run = subprocess.run(["openssl", "s_time", "-connect", f"127.0.0.1:{port}", "-reuse", "-time", "1",
                          "-www", "/index.html"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=EVENT_LIMIT_S)
    # One letter a connection: r resumed, * a new session.
    marks = re.search(r"starting\n([r*]+)", run.stdout)
    assert marks, run.stdout + run.stderr
    assert marks[1].count("r") >= 1 and marks[1].count("*") <= 1, f"s_time did not resume: {marks[1]}"


def check_refusal_is_bare_close(words):
    """Over its address's limit, a TLS client's hello meets a close, never a
    plain-text status line."""
    paneld = Server(words + ["--per-address", "1"])
    try:
        port = int(words[words.index("--port") + 1])
        wait_until(lambda: can_connect(port), "paneld to listen")
        with socket.create_connection(("127.0.0.1", port), timeout=EVENT_LIMIT_S) as held_raw:
            held = untrusting_context().wrap_socket(held_raw, server_hostname="localhost")
            held.sendall(b"GET /index.html HTTP/1.0\r\n")  # unfinished: its child waits
            with socket.create_connection(("127.0.0.1", port), timeout=EVENT_LIMIT_S) as raw:
                raw.sendall(b"\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00")  # a client hello's start
                try:
                    answer = raw.recv(4096)
                except ConnectionResetError:
                    answer = b""
            assert answer == b"", f"refused in plain text: {answer!r}"
        wait_until(lambda: "closed unanswered: 1 connections of that address served" in paneld.console(),
                   "the refusal's line")
    except Exception:
        print("paneld console:\n" + paneld.console(), file=sys.stderr)
        raise
    finally:
        paneld.stop()


def can_connect(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def paneld_tests(folder, authority):
    cert, key = authority.issue("paneld")
    root = os.path.join(folder, "root")
    os.makedirs(os.path.join(root, "htdocs"))
    os.makedirs(os.path.join(root, "cgi"))
    with open(os.path.join(root, "htdocs", "index.html"), "w") as f:
        f.write("<p>board</p>\n")
    script = os.path.join(root, "cgi", "status.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf '{\"ok\":1}'\n")
    os.chmod(script, 0o755)
    port = free_loopback_port()
    words = [required("PANELD_BIN"), root, "--port", str(port)]
    paneld = Server(words + ["--cert", cert, "--key", key])
    try:
        url = f"https://localhost:{port}"
        wait_until(lambda: curl("--cacert", authority.cert, url + "/index.html")[0] == 0, "paneld to serve")
        for path, body in (("/index.html", "<p>board</p>\n"), ("/status.sh", '{"ok":1}')):
            code, out = curl("--cacert", authority.cert, "-w", " %{http_code}", url + path)
            assert (code, out) == (0, body + " 200"), f"{path}: {code} {out!r}"
        code, _ = curl(url + "/index.html")
        assert code == 60, f"curl without the authority: exit {code}"  # the peer's certificate is not trusted
        code, out = curl(f"http://127.0.0.1:{port}/index.html")
        assert not out.startswith("HTTP/") and "board" not in out, f"plain HTTP answered: {out!r}"
        check_versions(port, "paneld")
        check_plain_request_closed(port, "paneld")
        check_stalled_handshake_closed(port, PANELD_BUDGET_S, "paneld")

        old = served_certificate(port)
        new_cert, new_key = authority.issue("paneld-renewed")
        os.replace(new_cert, cert)
        os.replace(new_key, key)
        paneld.process.send_signal(signal.SIGHUP)
        wait_until(lambda: served_certificate(port) != old, "the renewed certificate")
        assert served_certificate(port) == file_fingerprint(cert)
        assert "TLS handshake with 127.0.0.1 failed" in paneld.console()
        check_responses_end_with_close_notify(port)

        # A key of another type than the certificate is no pair: the one in
        # use stays.
        shutil.copy(rsa_key(folder), key)
        paneld.process.send_signal(signal.SIGHUP)
        wait_until(lambda: "SIGHUP: keeping the certificate in use. Can't use the key file "
                   f"{key}: key values mismatch" in paneld.console(), "the refused reload")
        assert served_certificate(port) == file_fingerprint(cert)
        paneld.stop()
        refusal_cert, refusal_key = authority.issue("paneld-refusal")
        check_refusal_is_bare_close(words + ["--cert", refusal_cert, "--key", refusal_key])
        check_bad_pairs(words, authority, authority.key, "paneld")
    except Exception:
        print("paneld console:\n" + paneld.console(), file=sys.stderr)
        raise
    finally:
        paneld.stop()


def main():
    with tempfile.TemporaryDirectory() as folder:
        authority = Authority(folder)
        relay_tests(folder, authority)
        paneld_tests(folder, authority)
    print("tls_test: both programs speak TLS 1.2 and 1.3 only, to clients that trust the authority; "
          "plain and stalled peers are closed; SIGHUP renews the certificate")


if __name__ == "__main__":
    main()
