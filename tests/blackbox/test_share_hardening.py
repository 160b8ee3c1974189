"""A share under hostile clients: connection floods, the download limit, password guessing, odd bodies."""
import re
import resource
import socket
import subprocess
import time

import pytest

from test_share_serve import curl, finish, start_share


def address(link):
    host, port, uid = re.match(r"http://([^:/]+):(\d+)/(\w+)$", link).groups()
    return host, int(port), uid


def raw_request(link, request: bytes, timeout=10) -> bytes:
    """Sends `request` on a fresh connection and returns everything until the server closes."""
    host, port, _ = address(link)
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(request)
        out = b""
        while True:
            try:
                piece = s.recv(65536)
            except socket.timeout:
                break
            if not piece:
                break
            out += piece
        return out


@pytest.fixture
def big_file(ovd):
    data = bytes(range(256)) * 4096 * 4  # 4 MiB
    path = ovd.cwd / "big.bin"
    path.write_bytes(data)
    return path, data


def test_a_real_download_succeeds_under_a_connection_flood(ovd, big_file):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    path, data = big_file
    share, link, _ = start_share(ovd, str(path))
    host, port, uid = address(link)
    flood = []
    try:
        def connect():
            s = socket.socket()
            s.settimeout(10)
            s.connect((host, port))
            flood.append(s)
            return s
        for _ in range(500):
            connect()
        for _ in range(130):
            connect().sendall(f"GET /{uid}/download HTTP/1.1\r\nHost: {host}\r\n".encode())
        streams = []
        for _ in range(128):
            s = connect()
            s.sendall(f"GET /{uid}/events HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
            streams.append(s)
        got = curl("--max-time", "30", link + "/download")
        assert got.returncode == 0 and got.stdout == data
        # Event streams beyond their own budget were told so.
        answers = []
        for s in streams:
            try:
                answers.append(s.recv(64))
            except OSError:
                answers.append(b"")
        assert any(a.startswith(b"HTTP/1.1 200") for a in answers)
        assert any(a.startswith(b"HTTP/1.1 503") for a in answers)
    finally:
        for s in flood:
            s.close()
        share.kill()
        _, _, err = finish(share)
    # The flood never turned into a wall of warnings.
    assert err.count("Connection limit") <= 3, err


def test_unread_bodies_trickled_after_the_answer_do_not_hold_the_connection_budget(ovd, big_file):
    # Without any link: a POST whose answer (404) is out while the client
    # trickles the rest of a declared body gives way to a real recipient.
    path, data = big_file
    share, link, _ = start_share(ovd, str(path))
    host, port, _ = address(link)
    socks = []
    try:
        for _ in range(130):
            s = socket.create_connection((host, port), timeout=10)
            s.sendall(b"POST /nolink HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\nA")
            socks.append(s)
        for s in socks:
            try:
                s.recv(200)
            except OSError:
                pass
        got = curl("--max-time", "20", link + "/download")
        assert got.returncode == 0 and got.stdout == data
    finally:
        for s in socks:
            s.close()
        share.kill()


def test_the_download_limit_admits_one_logical_download(ovd, big_file):
    path, data = big_file
    size = len(data)
    # One identified download that pauses and resumes is served throughout;
    # others are refused meanwhile.
    share, link, _ = start_share(ovd, str(path), "--max-downloads", "1")
    part = curl("-H", "Range: bytes=0-99", link + "/download?dl=mine").stdout
    assert part == data[:100]
    assert curl("-o", "/dev/null", "-w", "%{http_code}", link + "/download").stdout == b"503"
    assert curl("-o", "/dev/null", "-w", "%{http_code}", "-H", "Range: bytes=0-99",
                link + "/download?dl=other").stdout == b"503"
    rest = curl("-H", "Range: bytes=100-", link + "/download?dl=mine").stdout
    assert part + rest == data
    code, out, _ = finish(share)
    assert code == 0 and "Maximum downloads (1) reached. Shutting down server." in out

    # Bounded ranges without an identifier add up: a whole copy in quarters is one download.
    share, link, _ = start_share(ovd, str(path), "--max-downloads", "1")
    pieces = b""
    for i in range(4):
        start, end = i * size // 4, (i + 1) * size // 4 - 1
        pieces += curl("-H", f"Range: bytes={start}-{end}", link + "/download").stdout
    assert pieces == data
    code, out, _ = finish(share)
    assert code == 0 and "Maximum downloads (1) reached. Shutting down server." in out
    assert curl("-o", "/dev/null", "-w", "%{http_code}", link + "/download").stdout == b"000"

    # A published identifier with bounded ranges over the whole content: one copy, then the share ends.
    share, link, _ = start_share(ovd, str(path), "--max-downloads", "1")
    whole = curl("-H", f"Range: bytes=0-{size - 1}", link + "/download?dl=shared").stdout
    assert whole == data
    code, out, _ = finish(share)
    assert code == 0 and "Maximum downloads (1) reached. Shutting down server." in out


def test_password_guessing_is_locked_out_and_names_are_sanitised(ovd, big_file):
    path, data = big_file
    share, link, _ = start_share(ovd, str(path), "--auth-password", "pw")
    try:
        # Asking without credentials is how browsers start: it never counts.
        for _ in range(6):
            assert curl("-o", "/dev/null", "-w", "%{http_code}", link + "/download").stdout == b"401"
        evil = "ev\x1b[31mil\r\nFAKE LINE"
        for user in [evil, "ovd", "ovd", "x", "y"]:
            assert curl("-u", f"{user}:wrong", "-o", "/dev/null", "-w", "%{http_code}",
                        link + "/download").stdout == b"401"
        locked = curl("-i", "-u", "ovd:pw", link + "/download").stdout
        assert locked.startswith(b"HTTP/1.1 429")
        assert b"Retry-After: 300" in locked
        assert locked.endswith(b"Too many failed attempts. Try again in 5 minutes.")
    finally:
        share.kill()
    _, _, err = finish(share)
    assert "\x1b" not in err and "\nFAKE LINE" not in err
    assert "Authentication failed for user: 'ev[31mil" in err


def test_odd_request_bodies(ovd, big_file):
    path, _ = big_file
    share, link, _ = start_share(ovd, str(path))
    host, port, uid = address(link)
    try:
        # 60 KB of nested brackets: refused as a bad body; the share lives on.
        deep = b"[" * 30000 + b"]" * 30000
        for route in ("complete", "auth"):
            answer = curl("-i", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", deep,
                          f"{link}/{route}").stdout
            assert re.match(rb"HTTP/1.1 (400|404)", answer), answer[:200]
        assert curl("-o", "/dev/null", "-w", "%{http_code}", link + "/status").stdout == b"200"
        # A chunked body is read like a sized one...
        chunked = curl("-i", "-X", "POST", "-H", "Transfer-Encoding: chunked", "-H", "Content-Type: application/json",
                       "--data-binary", '{"peerId": "p1"}', link + "/complete").stdout
        assert chunked.startswith(b"HTTP/1.1 200") and b"OVD-CompleteType: webrtc" in chunked
        # ...within the same bound.
        body = b"6\r\n[1,2] \r\n" + (b"100000\r\n" + b" " * 0x100000 + b"\r\n") * 6 + b"0\r\n\r\n"
        big = raw_request(link, f"POST /{uid}/complete HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n"
                                f"Content-Type: application/json\r\n\r\n".encode() + body)
        assert big.startswith(b"HTTP/1.1 413"), big[:200]
        # A negative length is a plain-text refusal.
        negative = raw_request(link, f"POST /{uid}/complete HTTP/1.1\r\nHost: {host}\r\n"
                                     f"Content-Length: -1\r\n\r\n".encode())
        assert negative.startswith(b"HTTP/1.1 400")
        assert b"Content-Type: text/plain" in negative and negative.endswith(b"Invalid Content-Length")
        assert curl("-o", "/dev/null", "-w", "%{http_code}", link + "/status").stdout == b"200"
    finally:
        share.kill()
        finish(share)
