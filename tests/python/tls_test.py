"""Both programs over TLS, against clients written by others: a test
authority signs the servers' certificates (made here with openssl). The
relay streams to Python's websockets over wss:// when the client trusts
the authority and is refused when it does not; paneld serves files and
scripts to curl over https://. For both: TLS 1.0 and 1.1 are refused and
1.2 and 1.3 accepted (openssl s_client); a plain request to the TLS port is
closed without an answer; a peer that stalls mid-handshake is closed within
the request budget; SIGHUP with a new certificate is seen by the next client
while a connected one keeps streaming; a key that does not match, or one
that cannot be read, stops start-up with a message naming the file.
"""
import asyncio
import hashlib
import os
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


def check_bad_pairs(program_words, authority, other_key, what):
    cert, _ = authority.issue(f"{what}-bad")
    cases = [(cert, other_key, f"key file {other_key}: key values mismatch"),
             (cert, cert + ".missing", f"key file {cert}.missing"),
             (cert + ".missing", other_key, f"certificate file {cert}.missing")]
    for cert_file, key_file, message in cases:
        server = Server(program_words + ["--cert", cert_file, "--key", key_file])
        try:
            status = server.process.wait(timeout=EVENT_LIMIT_S)
        finally:
            server.stop()
        assert status == 1, f"{what} with {key_file}: exit {status}\n{server.console()}"
        assert message in server.console(), f"{what}: {server.console()}"


# ---------------------------------------------------------------- relay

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
        paneld.stop()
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
