"""Serving a share on loopback: the link, the bytes, limits, time-outs, interrupts."""
import json
import re
import signal
import socket
import subprocess
import threading
import time
import urllib.request

import pytest

LINK = re.compile(r"^http://127\.0\.0\.1:(\d+)/([A-Za-z0-9]{8})$")
INTRO = "Please share the link below with the person you'd like to share the file with."


class Share:
    """A running `ovd` share whose output is collected on background threads."""

    def __init__(self, proc):
        self.proc = proc
        self.out = []
        self.err = []
        self._threads = [threading.Thread(target=self._collect, args=(proc.stdout, self.out), daemon=True),
                         threading.Thread(target=self._collect, args=(proc.stderr, self.err), daemon=True)]
        for t in self._threads:
            t.start()

    @staticmethod
    def _collect(stream, lines):
        for line in stream:
            lines.append(line.rstrip("\n"))

    def wait_for_link(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for line in list(self.out):
                if LINK.match(line):
                    return line
            if self.proc.poll() is not None and not any(t.is_alive() for t in self._threads[:1]):
                break
            time.sleep(0.05)
        self.proc.kill()
        pytest.fail(f"no link printed: {self.out} {self.err}")

    def finish(self, timeout=20):
        self.proc.wait(timeout=timeout)
        for t in self._threads:
            t.join(timeout=5)
        return self.proc.returncode, list(self.out), "\n".join(self.err)

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def poll(self):
        return self.proc.poll()

    def kill(self):
        self.proc.kill()


def start_share(ovd, *args, env=None, stdin=None):
    """Starts `ovd` sharing on loopback and returns (share, link, lines printed so far)."""
    full_env = {"OVD_TUNNEL_DOMAIN": "127.0.0.1"}
    full_env.update(env or {})
    share = Share(ovd.popen(*args, "--disable-clipboard", env=full_env, stdin=stdin))
    link = share.wait_for_link()
    return share, link, list(share.out)


def finish(share, timeout=20):
    return share.finish(timeout)


def curl(*args):
    return subprocess.run(["curl", "-s", "--noproxy", "*", *args], capture_output=True, timeout=30)


@pytest.fixture
def payload(ovd):
    data = bytes(range(256)) * 4096 + b"tail"  # 1 MiB and a bit
    path = ovd.cwd / "data.bin"
    path.write_bytes(data)
    return path, data


def test_share_serves_exact_bytes_and_ends_at_the_limit(ovd, payload):
    path, data = payload
    proc, link, lines = start_share(ovd, str(path), "--json", "r.json", "--max-downloads", "1")
    assert INTRO in lines
    assert curl("-o", "/dev/null", "-w", "%{http_code}", link + "/nothing-here").stdout == b"404"
    got = curl(link + "/download")
    assert got.returncode == 0 and got.stdout == data
    code, out, err = finish(proc)
    assert code == 0, err
    assert "Maximum downloads (1) reached. Shutting down server." in out
    # One access line per answered request on standard error; 404s are left out.
    uid = link.rsplit("/", 1)[1]
    assert re.search(r'^127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4} \d\d:\d\d:\d\d\] '
                     rf'"GET /{uid}/download HTTP/1\.1" 200 {len(data)}$', err, re.M), err
    assert "nothing-here" not in err
    result = (ovd.cwd / "r.json").read_text()
    assert '"content_name": "data.bin"' in result and f'"link": "{link}"' in result


def test_headers_ranges_and_counting(ovd, payload):
    path, data = payload
    size = len(data)
    proc, link, _ = start_share(ovd, str(path), "--max-downloads", "1")
    try:
        head = curl("-D", "-", "-o", "/dev/null", link + "/download").stdout.decode()
        lines = head.splitlines()
        assert lines[0] == "HTTP/1.1 200 OK"
        assert lines[1].startswith("Date: ") and re.match(r"Date: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$", lines[1])
        for header in ("Server: OVD Server/4.2.4", "OVD-Server: 4.2.4", "OVD-FileName: data.bin",
                       f"OVD-FileSize: {size}", "Accept-Ranges: bytes", "OVD-Mode: P2P", f"Content-Length: {size}"):
            assert header in lines, (header, lines)
        # That full download counted and ended the share: start another for the ranges.
        assert finish(proc)[0] == 0
        proc, link, _ = start_share(ovd, str(path), "--max-downloads", "1")
        cases = [("bytes=100-199", 206, data[100:200], f"bytes 100-199/{size}"),
                 ("bytes=0-0", 206, data[:1], f"bytes 0-0/{size}"),
                 (f"bytes={size}-", 416, b"", f"bytes */{size}"),
                 ("bytes=abc", 416, b"", f"bytes */{size}"),
                 ("bytes=99999999999999999999999-", 416, b"", f"bytes */{size}")]
        for rng, status, body, content_range in cases:
            r = curl("-D", "-", "-H", f"Range: {rng}", link + "/download")
            head, _, got = r.stdout.partition(b"\r\n\r\n")
            assert head.splitlines()[0].decode().split()[1] == str(status), rng
            assert f"Content-Range: {content_range}".encode() in head, rng
            assert got == body, rng
        # An open range to the end completes a download and counts.
        r = curl("-H", "Range: bytes=500-", link + "/download")
        assert r.stdout == data[500:]
        code, out, _ = finish(proc)
        assert code == 0 and "Maximum downloads (1) reached. Shutting down server." in out
    finally:
        if proc.poll() is None:
            proc.kill()


def test_browser_gets_the_page_and_bots_get_no_count(ovd, payload):
    path, _ = payload
    proc, link, _ = start_share(ovd, str(path), "--max-downloads", "1", "--timeout", "8")
    page = curl("-A", "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0", link).stdout.decode()
    assert "<title>data.bin" in page and 'data-file-size="1048580"' in page
    bot = curl("-A", "Slackbot-LinkExpanding 1.0", link + "/download").stdout.decode()
    assert "<title>data.bin" in bot
    code, out, _ = finish(proc)
    assert code == 0
    assert "Timeout (8 seconds) reached. Shutting down server." in out  # nothing was counted


def test_identifier_is_required_for_content(ovd, payload):
    path, _ = payload
    proc, link, _ = start_share(ovd, str(path), "--timeout", "5")
    base = link.rsplit("/", 1)[0]
    assert curl("-o", "/dev/null", "-w", "%{http_code}", base + "/download").stdout == b"404"
    assert curl("-o", "/dev/null", "-w", "%{http_code}", base + "/AAAAAAAA/download").stdout == b"404"
    assert curl("-o", "/dev/null", "-w", "%{http_code}", base + "/static/css/page.css").stdout == b"200"
    for probe in ("/static/../CMakeLists.txt", "/static/%2e%2e/CMakeLists.txt", "/static/..%2fCMakeLists.txt"):
        code = curl("--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", link + probe).stdout
        assert code in (b"403", b"404"), probe
    finish(proc)


def test_timeout_ends_the_share(ovd, payload):
    path, _ = payload
    started = time.time()
    proc, _, _ = start_share(ovd, str(path), "--timeout", "3")
    code, out, _ = finish(proc)
    assert code == 0
    assert "Timeout (3 seconds) reached. Shutting down server." in out
    assert 2.5 <= time.time() - started <= 10


def test_busy_port_fails_and_free_port_is_used(ovd, payload):
    path, _ = payload
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        busy = s.getsockname()[1]
        r = ovd.run(str(path), "--port", str(busy), "--disable-clipboard", env={"OVD_TUNNEL_DOMAIN": "127.0.0.1"})
        assert r.returncode == 1
        assert f"Port {busy} is already in use or not available" in r.stdout
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        free = s.getsockname()[1]
    proc, link, _ = start_share(ovd, str(path), "--port", str(free), "--timeout", "2")
    assert LINK.match(link).group(1) == str(free)
    finish(proc)


def test_ctrl_c_stops_the_share(ovd, payload):
    path, _ = payload
    proc, _, _ = start_share(ovd, str(path), env={"OVD_LOGGING_LEVEL": "INFO"})
    proc.send_signal(signal.SIGINT)
    code, out, _ = finish(proc)
    assert code == 0
    assert "Exiting on user request (Ctrl+C)..." in out


def test_second_ctrl_c_exits_at_once(ovd, payload):
    path, _ = payload
    proc, link, _ = start_share(ovd, str(path))
    # Hold a download open so the first interrupt has something to unwind.
    holder = subprocess.Popen(["curl", "-s", "--noproxy", "*", "--limit-rate", "1k", "-o", "/dev/null",
                               link + "/download"])
    try:
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        proc.send_signal(signal.SIGINT)
        assert finish(proc, timeout=10)[0] == 0
    finally:
        holder.kill()
        holder.wait()


def test_standard_input_is_served(ovd):
    proc, link, _ = start_share(ovd, "-", "--max-downloads", "1", stdin=subprocess.PIPE)
    proc.proc.stdin.write("hello\n")
    proc.proc.stdin.close()
    got = curl(link + "/download")
    assert got.stdout == b"hello\n"
    assert finish(proc)[0] == 0


def test_password_protects_the_share(ovd, payload):
    path, data = payload
    proc, link, lines = start_share(ovd, str(path), "--max-downloads", "1", env={"OVD_AUTH_PASSWORD": "pw"})
    try:
        challenge = curl("-i", link + "/download").stdout.decode()
        assert challenge.startswith("HTTP/1.1 401")
        assert 'WWW-Authenticate: Basic realm="Ovidrop Protected Resource"' in challenge
        assert challenge.endswith("<h1>401 Unauthorized</h1><p>Authentication required to access this resource.</p>")
        assert curl("-u", "ovd:wrong", "-o", "/dev/null", "-w", "%{http_code}", link + "/download").stdout == b"401"
        assert curl("-u", "ovd:pw", link + "/download").stdout == data
        code, out, _ = finish(proc)
        assert code == 0
        assert "Authentication enabled - Username: ovd" in out
    finally:
        if proc.poll() is None:
            proc.kill()


def test_an_empty_password_is_no_password(ovd, payload):
    path, data = payload
    proc, link, _ = start_share(ovd, str(path), "--auth-password", "", "--max-downloads", "1",
                                env={"OVD_AUTH_PASSWORD": ""})
    try:
        assert curl(link + "/download").stdout == data
        code, out, _ = finish(proc)
        assert code == 0 and "Authentication enabled" not in out
    finally:
        if proc.poll() is None:
            proc.kill()


def test_complete_acknowledgement_counts_at_once(ovd, payload):
    path, data = payload
    proc, link, _ = start_share(ovd, str(path), "--max-downloads", "1")
    r = curl("-D", "-", link + "/download")
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    assert body == data
    download_id = re.search(rb"OVD-DownloadId: ([0-9a-f-]+)", head).group(1).decode()
    # The server waits up to 5 s for this acknowledgement before it counts.
    started = time.time()
    req = urllib.request.Request(link + "/complete", data=b'{"downloadId": "%s"}' % download_id.encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(req, timeout=10) as answer:
        assert answer.status == 200 and answer.headers["OVD-CompleteType"] == "relay"
    assert finish(proc)[0] == 0
    assert time.time() - started < 4


def test_event_order_of_a_foreground_share(ovd, payload):
    path, _ = payload
    proc, link, _ = start_share(ovd, str(path), "--max-downloads", "1", env={"OVD_LOGGING_LEVEL": "DEBUG"})
    curl(link + "/download")
    code, _, err = finish(proc)
    assert code == 0
    # Logged as each event is triggered: a merged transfer event follows its source.
    events = [line.split("ovd.events: ", 1)[1] for line in err.splitlines() if "ovd.events: " in line]
    expected = ["/share/create", "/share/start", "/tunnel/start", "/tunnel/create", "/share/link/create",
                "/session/create", "/server/create", "/share/available", "/download/create", "/transfer/create",
                "/download/complete", "/transfer/complete", "/download/limit/reach", "/session/delete",
                "/server/shutdown", "/share/complete", "/application/shutdown"]
    seen = [e for e in events if e in expected]
    assert seen == expected, events


def test_ctrl_c_reports_share_stopped(ovd, payload):
    path, _ = payload
    proc, _, _ = start_share(ovd, str(path), env={"OVD_LOGGING_LEVEL": "DEBUG"})
    proc.send_signal(signal.SIGINT)
    code, _, err = finish(proc)
    assert code == 0
    events = [line.split("ovd.events: ", 1)[1] for line in err.splitlines() if "ovd.events: " in line]
    assert events[-4:] == ["/server/shutdown", "/share/stop", "/application/interrupt", "/application/shutdown"], events


def test_qr_image_decodes_to_the_link_and_json_uses_snake_case(ovd, payload):
    path, _ = payload
    proc, link, _ = start_share(ovd, str(path), "--qr", "link.png", "--json", "out.json", "--timeout", "2")
    code, out, _ = finish(proc)
    assert code == 0
    assert f"QR code saved to: link.png" in out
    decoded = subprocess.run(["zbarimg", "--quiet", "--raw", str(ovd.cwd / "link.png")], capture_output=True,
                             text=True)
    assert decoded.stdout.strip() == link
    import json
    result = json.loads((ovd.cwd / "out.json").read_text())
    assert list(result) == ["file", "content_name", "file_size", "upload_mode", "tunnel_type", "link", "e2ee",
                            "pickup_code", "pubkey_enabled", "user"]


def test_terminal_qr_code_is_printed(ovd, payload):
    path, _ = payload
    proc, _, _ = start_share(ovd, str(path), "--qr", "--timeout", "1")
    code, out, _ = finish(proc)
    assert code == 0
    i = out.index("QR Code:")
    assert any("\u2588" in line or "\u2580" in line for line in out[i:i + 10])


def test_keygen_share_serves_the_key_once_and_deletes_it(ovd):
    proc = Share(ovd.popen("keygen", "--name", "carol", "--share", env={"OVD_TUNNEL_DOMAIN": "127.0.0.1"}))
    link = proc.wait_for_link()
    key_text = (ovd.cwd / "carol.ovdkey").read_text()
    got = curl(link + "/download")
    assert got.stdout.decode() == key_text
    code, out, _ = finish(proc)
    assert code == 0
    assert "Sharing private key (download once, then auto-deleted)." in out
    assert f"Private key deleted: {ovd.cwd / 'carol.ovdkey'}" in out
    assert not (ovd.cwd / "carol.ovdkey").exists()
    assert (ovd.cwd / "carol.ovdpub").exists()


def test_event_stream_snapshot_and_request_log(ovd, payload):
    path, data = payload
    log = ovd.cwd / "requests.jsonl"
    share, link, _ = start_share(ovd, str(path), "--max-downloads", "3", env={"OVD_DOWNLOAD_REQUEST_LOG": str(log)})
    try:
        curl("-H", "Range: bytes=0-9", link + "/download?dl=abc")
        stream = curl("-m", "2", link + "/events").stdout.decode()
        frames = [f for f in stream.split("\n\n") if f.startswith("id: ")]
        events = [json.loads(f.split("data: ", 1)[1]) for f in frames[:2]]
        assert [e["topic"] for e in events] == ["session.hello", "share.snapshot"]
        assert events[0]["payload"] == {"uid": link.rsplit("/", 1)[1]}
        assert events[1]["payload"] == {"fileName": "data.bin", "fileSize": len(data), "e2eeEnabled": False,
                                        "maxDownloads": 3, "remainingDownloads": 3}
        # A reconnect with Last-Event-ID replays what came after it, not the greeting again.
        replay = curl("-m", "2", "-H", "Last-Event-ID: 1", link + "/events").stdout.decode()
        assert "share.snapshot" in replay and "session.hello" not in replay
        head = curl("-I", link + "/events").stdout.decode()
        assert "200 OK" in head and "text/event-stream" in head
        entry = json.loads(log.read_text().splitlines()[0])
        assert entry["method"] == "GET" and entry["path"].endswith("/download")
        assert entry["logicalDl"] == "abc" and entry["range"] == "bytes=0-9"
        assert entry["fileName"] == "data.bin" and entry["fileSize"] == len(data)
        assert entry["userAgent"].startswith("curl/") and entry["timestamp"].endswith("+00:00")
        assert (log.stat().st_mode & 0o777) == 0o600
    finally:
        share.kill()


def test_parallel_downloads_under_a_limit_of_one_serve_one_copy(ovd):
    # 16 MiB cannot sit in the kernel's send buffers, and the first receiver reads
    # nothing but the headers until the second request was answered: the two
    # requests surely overlap, and the second is refused.
    path = ovd.cwd / "big.bin"
    path.write_bytes(bytes(range(256)) * 65536)
    share, link, _ = start_share(ovd, str(path), "--max-downloads", "1")
    host, port = re.match(r"http://([^:/]+):(\d+)", link).groups()
    request = f"GET {link.split(port, 1)[1]}/download HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    heads = []
    socks = []
    for _ in range(2):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(30)
        s.connect((host, int(port)))
        s.sendall(request)
        socks.append(s)
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(1)
        heads.append(head)
    assert heads[0].startswith(b"HTTP/1.1 200")
    assert heads[1].startswith(b"HTTP/1.1 503")
    for s in socks:
        while s.recv(1 << 16):
            pass
        s.close()
    code, out, err = finish(share)
    assert code == 0, err
    assert sum("Maximum downloads (1) reached" in line for line in out) == 1
    assert sum(line.endswith("Downloading by user") for line in out) == 1, "\n".join(out)