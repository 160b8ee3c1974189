"""`ovd download` against servers that misbehave: resume into files it did not leave, more bytes than
announced, redirects to other origins and other schemes, very long names and deeply nested JSON."""
import http.server
import json
import stat
import threading
import urllib.parse

import pytest

from test_share_serve import start_share

DATA = bytes(range(256)) * 11719 + b"tail"  # 3,000,068 bytes
UID = "fAk3sh4r"


def download(ovd, *args, **kwargs):
    return ovd.run("download", *args, timeout=120, **kwargs)


class CloseDelimited(bytes):
    """A response body sent without Content-Length, ended by closing the connection."""


class FakeShare:
    """A loopback HTTP server that poses as a share of this program under /UID (with `mode` None, as a plain
    web server with the same paths). `routes` maps a path below
    the share ("/download", "/checksum", ...) to a function (handler, method) -> (status, headers, body);
    every request is recorded as (method, path, headers)."""

    def __init__(self, routes, mode="HTTP"):
        self.requests = []
        share = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self):
                path = urllib.parse.urlsplit(self.path).path
                share.requests.append((self.command, path, dict(self.headers)))
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                below = path[len(f"/{UID}"):] if path.startswith(f"/{UID}") else None
                if below == "":
                    status, headers, body = 200, {}, b""
                elif below in routes:
                    status, headers, body = routes[below](self, self.command)
                elif below == "/checksum":
                    status, headers, body = 200, {"Content-Type": "application/json"}, b'{"ready": false}'
                elif below == "/status":
                    status, headers, body = 200, {"Content-Type": "application/json"}, b'{"error": null}'
                elif below == "/complete":
                    status, headers, body = 200, {"Content-Type": "application/json"}, b"{}"
                else:
                    status, headers, body = 404, {}, b""
                self.send_response(status)
                if mode:
                    self.send_header("OVD-Server", "fake")
                    self.send_header("OVD-Mode", mode)
                for name, value in headers.items():
                    self.send_header(name, value)
                if isinstance(body, CloseDelimited):
                    self.send_header("Connection", "close")
                    self.close_connection = True
                elif "Content-Length" not in headers:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            do_GET = do_HEAD = do_POST = _answer

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.link = f"http://127.0.0.1:{self.server.server_address[1]}/{UID}"

    def gets(self, below):
        return [headers for method, path, headers in self.requests if method == "GET" and path == f"/{UID}{below}"]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def fake_share():
    made = []

    def make(routes, **kwargs):
        made.append(FakeShare(routes, **kwargs))
        return made[-1]

    yield make
    for share in made:
        share.close()


def serve_bytes(content, name="data.bin", announced=None, extra=b"", close_delimited=False):
    """A /download route: HEAD announces `announced` bytes (default: the content's length), GET sends the
    content plus `extra`, with a matching Content-Length or, close-delimited, with none."""
    def route(handler, method):
        headers = {"Content-Disposition": "attachment; filename*=UTF-8''" + urllib.parse.quote(name)}
        if method == "HEAD":
            return 200, {**headers, "Content-Length": str(len(content) if announced is None else announced)}, b""
        body = content + extra
        return 200, headers, CloseDelimited(body) if close_delimited else body
    return route


@pytest.fixture
def out(ovd):
    (ovd.cwd / "out").mkdir()
    (ovd.cwd / "data.bin").write_bytes(DATA)
    return ovd.cwd / "out"


def resume_records(ovd):
    folder = ovd.storage / "download-resume"
    return sorted(folder.iterdir()) if folder.exists() else []


def test_resume_continues_only_a_file_it_left_partial(ovd, out):
    share, link, _ = start_share(ovd, "data.bin")
    try:
        # Someone else's file under the server's name is never appended to.
        (out / "data.bin").write_bytes(b"my own notes")
        r = download(ovd, link, "-o", "out", "--resume")
        assert r.returncode == 0, r.stdout + r.stderr
        lines = r.stdout.splitlines()
        assert "out/data.bin is not a partial download of this link and stays as it is; saving to out/data (1).bin" \
            in lines
        assert lines[-1] == "Downloaded: out/data (1).bin"
        assert (out / "data.bin").read_bytes() == b"my own notes"
        assert (out / "data (1).bin").read_bytes() == DATA
        assert resume_records(ovd) == []  # a finished download leaves no record

        # A transfer cut short leaves its partial file and a private record of it...
        (out / "data (1).bin").unlink()
        r = download(ovd, link + "?disconnect-after=1000000", "-o", "out",
                     env={"HTTP_STREAM_RESUME_MAX_ATTEMPTS": "0"})
        assert r.returncode == 1, r.stdout + r.stderr
        assert (out / "data (1).bin").read_bytes() == DATA[:1048576]
        [record] = resume_records(ovd)
        assert stat.S_IMODE(record.stat().st_mode) == 0o600
        assert stat.S_IMODE(record.parent.stat().st_mode) == 0o700
        saved = json.loads(record.read_text())
        assert saved["url"] == link and saved["size"] == len(DATA) and saved["written"] == 1048576
        assert saved["path"] == str(out / "data (1).bin")

        # ...which --resume continues, at the byte already written.
        r = download(ovd, link, "-o", "out", "--resume")
        assert r.returncode == 0, r.stdout + r.stderr
        assert any(line.startswith("Resuming download from") for line in r.stdout.splitlines())
        assert r.stdout.splitlines()[-1] == "Downloaded: out/data (1).bin"
        assert (out / "data (1).bin").read_bytes() == DATA
        assert (out / "data.bin").read_bytes() == b"my own notes"
        assert resume_records(ovd) == []
    finally:
        share.kill()


def test_a_name_the_user_chose_is_resumed_as_before(ovd, out):
    share, link, _ = start_share(ovd, "data.bin")
    try:
        (out / "mine.bin").write_bytes(DATA[:1000])
        r = download(ovd, link, "-o", "out/mine.bin", "--resume")
        assert r.returncode == 0, r.stdout + r.stderr
        assert (out / "mine.bin").read_bytes() == DATA
        assert resume_records(ovd) == []
    finally:
        share.kill()


@pytest.mark.parametrize("kind, close_delimited", [("share", False), ("share", True), ("generic", True)])
def test_bytes_beyond_the_announced_size_are_refused(ovd, out, fake_share, kind, close_delimited):
    content = DATA[:300000]
    route = serve_bytes(content, extra=b"X" * 70000, close_delimited=close_delimited)
    if kind == "share":
        server = fake_share({"/download": route})
        url = server.link
    else:
        # No share markers: a plain web address, downloaded like wget would.
        server = fake_share({"/download": route}, mode=None)
        url = server.link + "/download"
    r = download(ovd, url, "-o", "out")
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stdout.splitlines()[-1] == ("Download failed: The server sent more than the 300000 bytes it announced; "
                                         "the download stopped at that size")
    assert (out / "data.bin").read_bytes() == content  # cut at the size, nothing of the excess


def test_credentials_never_reach_a_redirected_other_origin(ovd, out, fake_share):
    content = DATA[:200000]
    other = fake_share({"/download": serve_bytes(content)}, mode=None)

    def redirect(handler, method):
        if method == "HEAD":
            return serve_bytes(content)(handler, method)
        return 302, {"Location": other.link + "/download", "Set-Cookie": "session=s3cret; Path=/"}, b""

    share = fake_share({"/download": redirect})
    r = download(ovd, share.link, "-o", "out", "--pickup-code", "123456", "--auth-password", "pw")
    assert r.returncode == 0, r.stdout + r.stderr
    assert (out / "data.bin").read_bytes() == content
    [asked] = share.gets("/download")
    assert asked["X-OVD-Pickup"] == "123456" and asked["Authorization"].startswith("Basic ")
    [followed] = other.gets("/download")
    sent = {name.lower() for name in followed}
    assert not {"x-ovd-pickup", "authorization", "cookie"} & sent, followed
    assert not any(name.startswith("x-ovd-") for name in sent), followed


def test_redirect_to_a_file_url_fails_at_once(ovd, out, fake_share):
    def redirect(handler, method):
        if method == "HEAD":
            return serve_bytes(DATA[:1000])(handler, method)
        return 302, {"Location": "file:///etc/passwd"}, b""

    share = fake_share({"/download": redirect})
    r = download(ovd, share.link, "-o", "out")
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stdout.splitlines()[-1] == ("Download failed: The server redirected the download to file:///etc/passwd; "
                                         "only http and https locations are followed")
    assert len(share.gets("/download")) == 1  # no retries
    assert "Resuming HTTP download" not in r.stdout
    assert list(out.iterdir()) == []
    # The message is the user's language.
    r = download(ovd, share.link, "-o", "out", env={"OVD_LANGUAGE": "zh_Hant"})
    assert r.returncode == 1
    assert "伺服器將下載重新導向至 file:///etc/passwd；只會跟隨 http 與 https 位址" in r.stdout


def test_a_very_long_server_name_is_shortened(ovd, out, fake_share):
    name = "\u00e9" * 150 + ".txt"  # 304 bytes
    share = fake_share({"/download": serve_bytes(DATA[:5000], name=name)})
    for expected in ["\u00e9" * 125 + ".txt", "\u00e9" * 123 + " (1).txt"]:
        r = download(ovd, share.link, "-o", "out")
        assert r.returncode == 0, r.stdout + r.stderr
        assert len(expected.encode()) <= 255
        assert r.stdout.splitlines()[-1] == f"Downloaded: out/{expected}"
        assert (out / expected).read_bytes() == DATA[:5000]
    assert len(list(out.iterdir())) == 2


DEEP = b"[" * 30000 + b"]" * 30000  # 60 KB of nesting


@pytest.mark.parametrize("endpoint, mode, code, last_line", [
    # Without usable checksum information the download goes on, unverified, and says so.
    ("/checksum", "HTTP", 0, "Downloaded: out/data.bin"),
    ("/status", "HTTP", 0, "Downloaded: out/data.bin"),
    ("/e2ee/manifest", "HTTP+E2EE", 1, "Download failed: The share is encrypted but offers no encryption manifest"),
])
def test_deeply_nested_json_from_a_share_fails_cleanly(ovd, out, fake_share, endpoint, mode, code, last_line):
    routes = {"/download": serve_bytes(DATA[:100000]),
              endpoint: lambda handler, method: (200, {"Content-Type": "application/json"}, DEEP)}
    share = fake_share(routes, mode=mode)
    r = download(ovd, share.link, "-o", "out")
    assert r.returncode == code, r.stdout + r.stderr  # never a signal (negative), never a hang (timeout)
    lines = r.stdout.splitlines()
    assert lines[-1] == last_line
    if endpoint == "/checksum":
        assert "The share's checksum information is unreadable; the download cannot be verified" in lines
    if code == 0:
        assert (out / "data.bin").read_bytes() == DATA[:100000]
