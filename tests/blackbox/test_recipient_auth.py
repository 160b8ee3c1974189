"""Recipient verification of a share: pickup codes and public-key proofs, with curl, openssl and ovd download."""
import base64
import hashlib
import http.client
import json
import os
import re
import socket
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

from conftest import closed_loopback_port
from test_share_serve import curl, start_share
from test_share_views import answer

DATA = bytes(range(256)) * 800


def test_pickup_code_guards_content_and_locks_out_guessing(ovd):
    (ovd.cwd / "data.bin").write_bytes(DATA)
    share, link, lines = start_share(ovd, "data.bin", "--pickup-code", "123456")
    other, other_link, _ = start_share(ovd, "data.bin", "--pickup-code", "123456")
    try:
        assert "Pickup code: 123456" in share.out or "Pickup code: 123456" in lines
        assert answer(link + "/download")[:3:2] == (401, b"Invalid or missing credentials.")
        for _ in range(2):
            assert curl("-H", "X-OVD-Pickup: 123456", link + "/download").stdout == DATA
        for _ in range(5):
            assert answer("-H", "X-OVD-Pickup: 000000", link + "/download")[0] == 401
        status, headers, body = answer("-H", "X-OVD-Pickup: 123456", link + "/download")
        assert (status, headers["retry-after"], body) == (429, "300", b"Too many failed attempts. Try again in 5 minutes.")
        # Every route that reveals content or keys asks the same guard (and counts its failures).
        statuses = [answer(other_link + args[0], *args[1:])[0]
                    for args in (["/p2p/offer"], ["/p2p/answer", "-d", "{}"], ["/e2ee/init", "-d", "{}"],
                                 ["/e2ee/tags?start=0&count=1"], ["/offer"], ["/download"])]
        assert statuses == [401] * 5 + [429]
    finally:
        share.kill()
        other.kill()


def test_cookie_exchange_and_single_claim(ovd):
    (ovd.cwd / "data.bin").write_bytes(DATA)
    share, link, _ = start_share(ovd, "data.bin", "--pickup-code", "654321")
    try:
        assert answer("-d", '{"verify": "code"}', "-H", "X-OVD-Pickup: 111111", link + "/auth")[:3:2] == \
            (401, b"Invalid pickup code.")
        status, headers, _ = answer("-d", "{}", "-H", "X-OVD-Pickup: 654321", link + "/auth")
        assert status == 204
        cookie = headers["set-cookie"]
        assert cookie.endswith("; HttpOnly; Secure; SameSite=Strict; Max-Age=600; Path=/")
        token = cookie.split(";")[0]
        assert curl("-H", "Cookie: " + token, link + "/download").stdout == DATA
        assert answer("-d", "{}", "-H", "X-OVD-Pickup: 654321", link + "/auth")[:3:2] == \
            (401, b"Pickup already claimed.")
    finally:
        share.kill()


def decrypt_challenge(ovd, challenge, key="bob.ovdkey"):
    """The plaintext of one base64 challenge, opened by openssl with the recipient's key."""
    (ovd.cwd / "challenge.bin").write_bytes(base64.b64decode(challenge))
    return subprocess.run(["openssl", "pkeyutl", "-decrypt", "-inkey", str(ovd.cwd / key),
                           "-in", str(ovd.cwd / "challenge.bin"), "-pkeyopt", "rsa_padding_mode:oaep",
                           "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"],
                          capture_output=True, check=True).stdout


def link_digest(link):
    """SHA-256 of a loopback share link as challenges bind it: scheme://host:port/uid."""
    return hashlib.sha256(link.rstrip("/").encode()).digest()


def proof_from(ovd, link):
    """The proof openssl makes from the first challenge of the share's /checksum."""
    challenges = json.loads(curl(link + "/checksum").stdout)["encryptedChallenges"]
    return base64.b64encode(decrypt_challenge(ovd, challenges[0])).decode()


class RelayingShare:
    """A hostile share on loopback that passes every request on to another
    share and answers with that share's answer, so its /checksum and its page
    carry the other share's key challenges. Keeps the headers it was sent."""

    def __init__(self, target_link):
        target = urlsplit(target_link)
        self.seen = []
        outer = self

        class Relay(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"  # bodies end with the connection

            def relay(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                outer.seen.append((self.command, self.path, {k.lower(): v for k, v in self.headers.items()}))
                upstream = http.client.HTTPConnection(target.hostname, target.port, timeout=30)
                upstream.request(self.command, self.path, body=body,
                                 headers={k: v for k, v in self.headers.items() if k.lower() != "connection"})
                reply = upstream.getresponse()
                self.send_response_only(reply.status, reply.reason)
                for name, value in reply.getheaders():
                    if name.lower() not in ("connection", "transfer-encoding", "keep-alive"):
                        self.send_header(name, value)
                self.end_headers()
                try:
                    while self.command != "HEAD":
                        piece = reply.read1(65536)
                        if not piece:
                            break
                        self.wfile.write(piece)
                        self.wfile.flush()
                except (http.client.HTTPException, OSError):
                    pass  # an event stream cut off when either side goes away
                finally:
                    upstream.close()

            do_GET = do_HEAD = do_POST = relay

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Relay)
        self.server.daemon_threads = True
        self.link = "http://127.0.0.1:%d%s" % (self.server.server_port, target.path)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def test_public_key_proof_from_openssl_and_the_download_command(ovd):
    (ovd.cwd / "data.bin").write_bytes(DATA)
    assert ovd.run("keygen", "--name", "bob").returncode == 0
    share, link, _ = start_share(ovd, "data.bin", "--recipient-auth", "pubkey", "--recipient-public-key", "bob.ovdpub")
    try:
        proof = proof_from(ovd, link)
        assert curl("-H", "X-OVD-Proof: " + proof, link + "/download").stdout == DATA
        assert curl("-H", "X-OVD-Proof: " + proof, link + "/download").stdout == DATA  # used again
        assert answer("-H", "X-OVD-Proof: %%%not-base64", link + "/download")[0] == 401  # never 500
        (ovd.cwd / "out").mkdir()
        r = ovd.run("download", link, "-o", "out/", "--recipient-private-key", "bob.ovdkey", timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        assert (ovd.cwd / "out" / "data.bin").read_bytes() == DATA
    finally:
        share.kill()


def test_key_challenges_are_bound_to_their_share_and_fresh(ovd):
    (ovd.cwd / "data.bin").write_bytes(DATA)
    assert ovd.run("keygen", "--name", "bob").returncode == 0
    key = ("--recipient-auth", "pubkey", "--recipient-public-key", "bob.ovdpub")
    share_a, link_a, _ = start_share(ovd, "data.bin", *key)
    share_b, link_b, _ = start_share(ovd, "data.bin", *key)
    try:
        # Each answer issues fresh challenges: tag, SHA-256 of the share's own link, random nonce.
        first, second = (json.loads(curl(link_a + "/checksum").stdout)["encryptedChallenges"] for _ in range(2))
        assert len(first) == len(second) == 1 and first != second
        plains = [decrypt_challenge(ovd, c[0]) for c in (first, second)]
        for plain in plains:
            assert (len(plain), plain[:4], plain[4:36]) == (52, b"ovd1", link_digest(link_a))
        assert plains[0][36:] != plains[1][36:]
        page = curl("-A", "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0", link_a).stdout.decode()
        (in_page,) = re.search(r'data-pubkey-challenges="([^"]*)"', page).group(1).split()
        assert decrypt_challenge(ovd, in_page)[4:36] == link_digest(link_a)

        proofs = [base64.b64encode(p).decode() for p in plains]
        for proof in proofs:  # both issued, both still valid
            assert curl("-H", "X-OVD-Proof: " + proof, link_a + "/download").stdout == DATA
        # Share B lists the same key but never issued A's challenges: the relayed proof is refused.
        assert answer("-H", "X-OVD-Proof: " + proofs[0], link_b + "/download")[:3:2] == \
            (401, b"Invalid or missing credentials.")
        assert answer("-d", '{"verify": "proof"}', "-H", "X-OVD-Proof: " + proofs[0], link_b + "/auth")[:3:2] == \
            (401, b"Invalid pubkey proof.")
        # A well-formed challenge for B's own link that B never issued is refused as well.
        forged = base64.b64encode(b"ovd1" + link_digest(link_b) + os.urandom(16)).decode()
        assert answer("-H", "X-OVD-Proof: " + forged, link_b + "/download")[0] == 401
        assert curl("-H", "X-OVD-Proof: " + proof_from(ovd, link_b), link_b + "/download").stdout == DATA
        # A share remembers its newest 256 challenges only: a flood of /checksum
        # calls pushes out the older ones, whose proofs then no longer open it.
        flood = http.client.HTTPConnection("127.0.0.1", urlsplit(link_a).port, timeout=30)
        for _ in range(256):
            flood.request("GET", urlsplit(link_a).path + "/checksum")
            assert flood.getresponse().read()
        flood.close()
        assert answer("-H", "X-OVD-Proof: " + proofs[1], link_a + "/download")[0] == 401
    finally:
        share_a.kill()
        share_b.kill()


def test_download_command_refuses_challenges_relayed_from_another_share(ovd):
    (ovd.cwd / "data.bin").write_bytes(DATA)
    assert ovd.run("keygen", "--name", "bob").returncode == 0
    share, link, _ = start_share(ovd, "data.bin", "--recipient-auth", "pubkey", "--recipient-public-key", "bob.ovdpub")
    hostile = RelayingShare(link)
    try:
        (ovd.cwd / "out").mkdir()
        r = ovd.run("download", hostile.link, "-o", "out/", "--recipient-private-key", "bob.ovdkey", timeout=120)
        assert r.returncode == 1, r.stdout + r.stderr
        assert "The share's key challenge is bound to another link; refusing to prove the key." in r.stdout
        assert any(path.endswith("/checksum") for _, path, _ in hostile.seen), hostile.seen
        assert not [path for _, path, headers in hostile.seen if "x-ovd-proof" in headers]
        assert list((ovd.cwd / "out").iterdir()) == []
    finally:
        hostile.stop()
        share.kill()


class OTPService:
    """ovd-service answering the one-time-code calls on a loopback port; codes land in an outbox file."""

    def __init__(self, tmp, *extra):
        self.outbox = tmp / "outbox.jsonl"
        self.proc = subprocess.Popen([os.environ["OVD_SERVICE_BIN"], "--domain", "otp.test", "--api-listen",
                                      "127.0.0.1:0", "--otp-outbox", str(self.outbox), *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("API: "), line
        self.base = line.split()[1].rstrip("/") + "/api"

    def codes(self):
        if not self.outbox.exists():
            return []
        return [json.loads(line) for line in self.outbox.read_text().splitlines()]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def post_json(url, body, *headers):
    args = []
    for h in headers:
        args += ["-H", h]
    return answer("-H", "Content-Type: application/json", "-d", json.dumps(body), *args, url)


def test_emailed_code_unlocks_the_share_through_the_service(ovd):
    (ovd.cwd / "data.bin").write_bytes(DATA)
    service = OTPService(ovd.cwd)
    share, link, _ = start_share(ovd, "data.bin", "--recipient-email", " Bob@Example.com ,carol@example.com",
                                 "--recipient-otp-api-base", service.base + "/")
    try:
        page = curl("-A", "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0", link).stdout.decode()
        assert 'data-email-required="true"' in page and "bob@example.com" in page
        status, _, body = post_json(link + "/email/request", {"email": "eve@example.com", "link": link})
        assert (status, json.loads(body)) == (403, {"error": "This email address is not allowed to download this file."})
        assert service.codes() == []
        # An address differing only in case and blanks is the allowed one; the service's answer is relayed.
        status, headers, body = post_json(link + "/email/request", {"email": " BOB@example.com", "link": link,
                                                                     "language": "en"})
        assert status == 200 and headers["content-type"] == "application/json; charset=utf-8", body
        assert json.loads(body)["success"] is True
        [sent] = service.codes()
        assert (sent["email"], sent["link"]) == ("bob@example.com", link) and len(sent["code"]) == 6
        code = sent["code"]
        wrong = "000000" if code != "000000" else "111111"

        assert answer(link + "/download")[:3:2] == (401, b"Invalid or missing credentials.")
        assert answer("-H", "X-OVD-EmailOTP: " + wrong, "-H", "X-OVD-EmailLink: " + link, link + "/download")[0] == 401
        creds = ["-H", "X-OVD-EmailOTP: " + code, "-H", "X-OVD-EmailAddress: Bob@Example.com",
                 "-H", "X-OVD-EmailLink: " + link]
        # The code is bound to the link it was sent for.
        assert answer("-H", "X-OVD-EmailOTP: " + code, "-H", "X-OVD-EmailLink: " + link + "x",
                      link + "/download")[0] == 401
        assert curl(*creds, link + "/download").stdout == DATA
        assert post_json(link + "/auth", {}, "X-OVD-EmailOTP: " + wrong, "X-OVD-EmailLink: " + link)[:3:2] == \
            (401, b"Invalid or expired email OTP.")
        status, headers, _ = post_json(link + "/auth", {}, *creds[1::2])
        assert status == 204 and headers["set-cookie"].startswith("ovd_dlk=")
        assert curl("-H", "Cookie: " + headers["set-cookie"].split(";")[0], link + "/download").stdout == DATA
    finally:
        share.kill()
        service.stop()


def test_email_requests_fail_cleanly(ovd):
    (ovd.cwd / "data.bin").write_bytes(DATA)
    dead = "http://127.0.0.1:%d/api" % closed_loopback_port()
    share, link, _ = start_share(ovd, "data.bin", "--recipient-email", "bob@example.com",
                                 "--recipient-otp-api-base", dead)
    pickup, pickup_link, _ = start_share(ovd, "data.bin", "--pickup-code", "123456")
    try:
        # An unreachable service: the request answers 502, the guard refuses (never crashes).
        assert post_json(link + "/email/request", {})[:3:2] == (502, b"Failed to reach OTP service")
        assert answer("-H", "X-OVD-EmailOTP: 123456", link + "/download")[0] == 401
        assert post_json(pickup_link + "/email/request", {})[:3:2] == (400, b"Email auth not enabled")
        # Code requests are limited per share, whatever they ask.
        statuses = [post_json(link + "/email/request", {"email": "x@example.com"})[0] for _ in range(10)]
        status, headers, body = post_json(link + "/email/request", {"email": "bob@example.com"})
        assert statuses.count(403) == 9 and (status, headers["retry-after"]) == (429, "600"), (statuses, body)
    finally:
        share.kill()
        pickup.kill()


def test_service_mails_codes_through_an_smtp_relay(tmp_path):
    """The service's optional mail path, against a minimal SMTP server on loopback."""
    received = []
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)

    def smtp():
        conn, _ = server.accept()
        f = conn.makefile("rwb")
        f.write(b"220 test ESMTP\r\n"); f.flush()
        data = None
        for raw in f:
            line = raw.decode().rstrip("\r\n")
            if data is not None:
                if line == ".":
                    received.append("\n".join(data))
                    data = None
                    f.write(b"250 queued\r\n")
                else:
                    data.append(line)
                    continue
            elif line.upper().startswith("EHLO"):
                f.write(b"250 test\r\n")
            elif line.upper() == "DATA":
                data = []
                f.write(b"354 go\r\n")
            elif line.upper() == "QUIT":
                f.write(b"221 bye\r\n"); f.flush()
                break
            else:
                received.append(line)
                f.write(b"250 ok\r\n")
            f.flush()
        conn.close()

    thread = threading.Thread(target=smtp, daemon=True)
    thread.start()
    service = OTPService(tmp_path, "--smtp-url", "smtp://127.0.0.1:%d" % server.getsockname()[1],
                         "--smtp-from", "codes@otp.test")
    try:
        status, _, body = post_json(service.base + "/otp/email/request/", {"email": "Bob@Example.com", "link": "L"})
        assert status == 200, body
        thread.join(10)
        assert "MAIL FROM:<codes@otp.test>" in received and "RCPT TO:<bob@example.com>" in received
        code = service.codes()[0]["code"]
        assert "Your verification code is %s." % code in received[-1]
        ok = post_json(service.base + "/otp/email/verify/", {"email": "bob@example.com", "otp": code, "link": "L"})
        assert ok[0] == 200 and json.loads(ok[2])["verificationToken"]
        # Five wrong guesses void the code.
        for _ in range(5):
            assert post_json(service.base + "/otp/email/verify/", {"email": "bob@example.com", "otp": "x", "link": "L"})[0] == 400
        assert post_json(service.base + "/otp/email/verify/", {"email": "bob@example.com", "otp": code, "link": "L"})[0] == 400
    finally:
        service.stop()
        server.close()
