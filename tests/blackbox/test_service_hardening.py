"""ovd-service against abuse: relay ports, tunnel tokens, token and code rates, deep JSON bodies.

Every service here listens on loopback only; clients pick their source address
in 127.0.0.0/8 to play different hosts. The bore peer below is written from the
wire format (NUL-delimited JSON frames, the HMAC challenge answer), independent
of ovd's own client.
"""
import hashlib
import hmac
import json
import os
import re
import socket
import ssl
import subprocess
import threading
import time
import uuid
from pathlib import Path

import pytest

from relay_bed import DOMAIN, make_pki

SERVICE_BIN = os.environ.get("OVD_SERVICE_BIN") or str(Path(__file__).resolve().parents[2] / "build" / "ovd-service")


@pytest.fixture
def pki(tmp_path):
    directory = tmp_path / "pki"
    directory.mkdir()
    make_pki(directory)
    return directory


class Service:
    """ovd-service with its API on 127.0.0.1 and its TLS relay and front on 127.0.0.1 (both on free ports)."""

    def __init__(self, pki, *extra, env=None):
        self.pki = pki
        self.log = open(pki / ("service-%d.log" % time.monotonic_ns()), "w")
        self.proc = subprocess.Popen([SERVICE_BIN, "--domain", DOMAIN, "--api-listen", "127.0.0.1:0",
                                      "--listen", "127.0.0.1:0", "--cert", str(pki / "relay.pem"),
                                      "--key", str(pki / "relay.key"), "--heartbeat", "3600", *extra],
                                     stdout=subprocess.PIPE, stderr=self.log, text=True,
                                     env={**os.environ, **(env or {})})
        api = self.proc.stdout.readline()
        relay = self.proc.stdout.readline()
        assert api.startswith("API: ") and relay.startswith("Relay: "), (api, relay)
        self.api = api.split()[1].rstrip("/")
        self.relay_port = int(re.search(r":(\d+) for ", relay).group(1))

    def front(self, host, path, *curl_args, source="127.0.0.1"):
        """(status, headers, body) of an HTTPS request through the TLS front, as `source` would send it."""
        name = f"{host}.{DOMAIN}" if host else DOMAIN
        r = subprocess.run(["curl", "-sS", "--noproxy", "*", "--cacert", str(self.pki / "ca.pem"),
                            "--interface", source, "--resolve", f"{name}:{self.relay_port}:127.0.0.1",
                            "-D", "-", *curl_args, f"https://{name}:{self.relay_port}{path}"],
                           capture_output=True, timeout=30)
        return split_answer(r)

    def plain(self, path, *curl_args, source="127.0.0.1"):
        r = subprocess.run(["curl", "-sS", "--noproxy", "*", "--interface", source, "-D", "-", *curl_args,
                            self.api + path], capture_output=True, timeout=30)
        return split_answer(r)

    def token(self):
        status, _, body = self.plain("/api/tunnel/token")
        assert status == 200, body
        return json.loads(body)["token"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode


def split_answer(r):
    assert r.returncode == 0, r.stderr
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    return int(lines[0].split()[1]), headers, body


@pytest.fixture
def services(pki):
    started = []

    def start(*extra, env=None):
        s = Service(pki, *extra, env=env)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


class BorePeer:
    """One bore relay connection, authenticated with `token`, from `source`."""

    def __init__(self, service, token, role="ctrl", port=None, source="127.0.0.1"):
        raw = socket.create_connection(("127.0.0.1", service.relay_port), timeout=15, source_address=(source, 0))
        context = ssl.create_default_context(cafile=str(service.pki / "ca.pem"))
        self.sock = context.wrap_socket(raw, server_hostname="0." + DOMAIN)
        self.buffer = b""
        challenge = self.receive()["Challenge"]
        answer = hmac.new(hashlib.sha256(token.encode()).digest(), uuid.UUID(challenge).bytes,
                          hashlib.sha256).hexdigest()
        message = {"Authenticate": answer, "token": token, "role": role}
        if port is not None:
            message["port"] = str(port)
        self.send(message)

    def send(self, message):
        self.sock.sendall(json.dumps(message).encode() + b"\0")

    def receive(self):
        """The next frame other than a heartbeat; None at the end of the stream."""
        while True:
            while b"\0" not in self.buffer:
                chunk = self.sock.recv(4096)
                if not chunk:
                    return None
                self.buffer += chunk
            frame, _, self.buffer = self.buffer.partition(b"\0")
            message = json.loads(frame)
            if message != "Heartbeat":
                return message

    def close(self):
        self.sock.close()


def open_tunnel(service, token, port=0, source="127.0.0.1"):
    """(peer, the relay's answer to Hello)."""
    peer = BorePeer(service, token, source=source)
    peer.send({"Hello": port})
    return peer, peer.receive()


def test_a_dropped_tunnels_port_stays_with_its_owner(services):
    svc = services()
    owner, hello = open_tunnel(svc, svc.token())
    port = hello["Hello"]
    owner.close()
    # Once the relay has seen the tunnel go, its public address answers 502.
    deadline = time.time() + 20
    while svc.front(port, "/")[2] != b"Tunnel not found\n" and time.time() < deadline:
        time.sleep(0.1)
    assert svc.front(port, "/")[:3:2] == (502, b"Tunnel not found\n")

    # Another host with a token of its own asks for the port: refused. It
    # still gets a tunnel when it lets the relay choose.
    thief, answer = open_tunnel(svc, svc.token(), port, source="127.0.0.2")
    assert answer == {"Error": "Port reserved for another tunnel"}
    elsewhere, answer = open_tunnel(svc, svc.token(), source="127.0.0.2")
    assert answer["Hello"] != port

    # The owner comes back from its address with a fresh token and gets the port.
    token = svc.token()
    owner, answer = open_tunnel(svc, token, port)
    assert answer == {"Hello": port}
    # Recipients reach the owner again: the relay asks for a data connection,
    # which authenticates with the owner's token and carries the reply.
    got = {}
    recipient = threading.Thread(target=lambda: got.update(answer=svc.front(port, "/file")))
    recipient.start()
    connection = owner.receive()
    data = BorePeer(svc, token, role="data", port=port)
    data.send({"Accept": connection["Connection"]})
    request = b""
    while b"\r\n\r\n" not in request:
        request += data.sock.recv(4096)
    assert request.startswith(b"GET /file HTTP/1.1\r\n")
    data.sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nowner")
    recipient.join(30)
    data.close()
    assert got["answer"][:3:2] == (200, b"owner")
    for peer in (thief, elsewhere, owner):
        peer.close()


def test_tokens_are_signed_single_use_and_expire(services, pki):
    key = "k3y-" + os.urandom(16).hex()
    (pki / "token.key").write_text(key + "\n")
    a = services("--token-key-file", str(pki / "token.key"))
    b = services("--token-lifetime", "1", env={"OVD_SERVICE_TOKEN_KEY": key})
    c = services()

    token = a.token()
    first, answer = open_tunnel(a, token)
    assert "Hello" in answer
    # One token opens one tunnel.
    second, answer = open_tunnel(a, token)
    assert answer == {"Error": "Token already used"}
    # The same key signs for both a and b (file and environment); c made its own.
    on_b, answer = open_tunnel(b, a.token())
    assert "Hello" in answer
    on_a, answer = open_tunnel(a, c.token())
    assert answer == {"Error": "Invalid token"}
    # Forged and tampered tokens, and one that expired.
    fresh = a.token()
    expiry, nonce, mac = fresh.split(".")
    expired = b.token()
    time.sleep(2.1)
    for bad in ["forged", f"{int(expiry) + 3600}.{nonce}.{mac}", f"{expiry}.{nonce[::-1]}.{mac}",
                f"{expiry}.{nonce}.{mac[:-1]}{'B' if mac.endswith('A') else 'A'}", expired]:
        peer, answer = open_tunnel(b if bad == expired else a, bad)
        assert answer == {"Error": "Invalid token"}, bad
        peer.close()
    for peer in (first, second, on_b, on_a):
        peer.close()

    # A short key is refused at start.
    short = subprocess.run([SERVICE_BIN, "--domain", DOMAIN, "--api-listen", "127.0.0.1:0"], capture_output=True,
                           text=True, timeout=10, env={**os.environ, "OVD_SERVICE_TOKEN_KEY": "short"})
    assert short.returncode == 2 and "shorter than 16 bytes" in short.stderr


def test_token_requests_are_limited_per_real_client_address(services):
    svc = services("--token-burst", "3", "--token-rate", "1")
    # Through the TLS front the API sees each client's own address.
    for _ in range(3):
        assert svc.front(None, "/api/tunnel/token", source="127.0.0.5")[0] == 200
    status, headers, body = svc.front(None, "/api/tunnel/token", source="127.0.0.5")
    assert status == 429 and 1 <= int(headers["retry-after"]) <= 60, body
    # A header a client writes names no one else.
    assert svc.front(None, "/api/tunnel/token", "-H", "X-Forwarded-For: 127.0.0.9",
                     source="127.0.0.5")[0] == 429
    assert svc.front(None, "/api/tunnel/token", source="127.0.0.6")[0] == 200
    # The plain API counts by address too, and a client is the same one on either path.
    assert svc.plain("/api/tunnel/token", source="127.0.0.5")[0] == 429
    assert [svc.plain("/api/tunnel/token", source="127.0.0.7")[0] for _ in range(4)] == [200, 200, 200, 429]
    # Other endpoints are not limited.
    assert svc.front(None, "/version", source="127.0.0.5")[0] == 200


class SMTPSink:
    """Accepts mail on loopback, one connection after another; keeps each message's text."""

    def __init__(self):
        self.messages = []
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.url = "smtp://127.0.0.1:%d" % self.server.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with conn, conn.makefile("rwb") as f:
                f.write(b"220 sink ESMTP\r\n"); f.flush()
                data = None
                for raw in f:
                    line = raw.decode().rstrip("\r\n")
                    if data is not None:
                        if line == ".":
                            self.messages.append("\n".join(data))
                            data = None
                            f.write(b"250 queued\r\n")
                        else:
                            data.append(line)
                            continue
                    elif line.upper() == "DATA":
                        data = []
                        f.write(b"354 go\r\n")
                    elif line.upper() == "QUIT":
                        f.write(b"221 bye\r\n"); f.flush()
                        break
                    else:
                        f.write(b"250 ok\r\n")
                    f.flush()

    def close(self):
        self.server.close()


def request_code(svc, email, link):
    return svc.plain("/api/otp/email/request/", "-H", "Content-Type: application/json",
                     "-d", json.dumps({"email": email, "link": link}))[0]


def test_code_requests_are_limited_across_links_and_mail_names_only_own_links(services, pki):
    sink = SMTPSink()
    outbox = pki / "outbox.jsonl"
    svc = services("--otp-outbox", str(outbox), "--smtp-url", sink.url, "--smtp-from", "codes@" + DOMAIN,
                   "--otp-per-address", "3", "--otp-per-hour", "5")
    try:
        own = f"https://41000.{DOMAIN}/AbCd1234"
        foreign = "https://evil.example/login?next=download"
        assert [request_code(svc, "bob@example.com", link) for link in (own, foreign, "https://x.example/1")] == \
            [200] * 3
        # Many links do not make many mails for one address.
        assert request_code(svc, "bob@example.com", "https://x.example/2") == 429
        assert request_code(svc, "carol@example.com", own) == 200
        assert request_code(svc, "dave@example.com", own) == 200
        # The service as a whole has sent its hourly five.
        assert request_code(svc, "erin@example.com", own) == 429

        sent = [json.loads(line) for line in outbox.read_text().splitlines()]
        assert [s["link"] for s in sent[:2]] == [own, foreign]  # the code stays bound to the link asked for
        deadline = time.time() + 10
        while len(sink.messages) < 5 and time.time() < deadline:
            time.sleep(0.05)
        assert len(sink.messages) == 5
        to_own, to_foreign = sink.messages[0], sink.messages[1]
        assert "Your verification code is %s." % sent[0]["code"] in to_own and own in to_own
        assert "Your verification code is %s." % sent[1]["code"] in to_foreign
        assert "evil.example" not in to_foreign and "unlocks the download" not in to_foreign
    finally:
        sink.close()


def test_deeply_nested_json_is_refused_and_the_service_keeps_serving(services):
    svc = services("--otp-outbox", os.devnull)
    deep = "[" * 30000 + "]" * 30000  # 60 KB, within the body limit
    for path in ("/api/otp/email/request/", "/api/otp/email/verify/"):
        for send in (svc.plain, lambda p, *a: svc.front(None, p, *a)):
            status, _, body = send(path, "-H", "Content-Type: application/json", "--data-binary", deep)
            assert status == 400, (path, body)
    assert svc.plain("/version")[0] == 200
    assert svc.front("api", "/version")[0] == 200
    assert svc.proc.poll() is None
