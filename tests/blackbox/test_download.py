"""`ovd download` against real shares of the built binary, a plain web server and independent tools."""
import functools
import hashlib
import http.server
import json
import subprocess
import threading
import zipfile

import pytest

from test_share_serve import curl, finish, start_share

DATA = bytes(range(256)) * 11719 + b"tail"  # 3,000,068 bytes: several chunks of every size in use


@pytest.fixture
def tree(ovd):
    (ovd.cwd / "data.bin").write_bytes(DATA)
    docs = ovd.cwd / "docs"
    (docs / "sub").mkdir(parents=True)
    (docs / "a.txt").write_text("hello")
    (docs / "sub" / "b.bin").write_bytes(DATA[:100000])
    (ovd.cwd / "out").mkdir()
    return ovd.cwd


def download(ovd, *args, **kwargs):
    return ovd.run("download", *args, timeout=120, **kwargs)


@pytest.mark.parametrize("shared", ["data.bin", "docs"])
@pytest.mark.parametrize("e2ee", [False, True])
def test_plain_and_encrypted_shares_download_verified(ovd, tree, shared, e2ee):
    share, link, _ = start_share(ovd, shared, *(["--e2ee"] if e2ee else []), "--max-downloads", "1")
    r = download(ovd, link, "-o", "out/")
    code, out, err = finish(share)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert ("\U0001f512 End-to-end encryption detected" in lines) == e2ee
    assert "Checksum verified" in lines
    if shared == "data.bin":
        assert lines[-1] == "Downloaded: out/data.bin"
        assert (tree / "out" / "data.bin").read_bytes() == DATA
    else:
        assert lines[-1] == "Downloaded: out/docs.zip"
        with zipfile.ZipFile(tree / "out" / "docs.zip") as z:
            assert z.testzip() is None
            assert z.read("docs/a.txt") == b"hello" and z.read("docs/sub/b.bin") == DATA[:100000]
    # The download acknowledged itself, so the share of one download ended cleanly.
    assert code == 0, err
    assert any("Maximum downloads (1) reached" in line for line in out)


def test_encrypted_share_publishes_the_checksum_of_its_ciphertext(ovd, tree):
    share, link, _ = start_share(ovd, "data.bin", "--e2ee")
    try:
        ciphertext = curl(link + "/download").stdout
        assert len(ciphertext) == len(DATA) and ciphertext != DATA
        b2sum = subprocess.run(["b2sum"], input=ciphertext, capture_output=True, check=True).stdout.split()[0]
        record = json.loads(curl(link + "/checksum").stdout)
        assert record["ready"] and record["e2ee"] and record["size"] == len(DATA)
        assert record["checksum"] == b2sum.decode()
    finally:
        share.kill()


def test_resume_continues_at_the_byte_already_written(ovd, tree):
    log = tree / "requests.jsonl"
    share, link, _ = start_share(ovd, "data.bin", env={"OVD_DOWNLOAD_REQUEST_LOG": str(log)})
    try:
        (tree / "out" / "data.bin").write_bytes(DATA[:1048576])
        r = download(ovd, link, "-o", "out/data.bin", "--resume")
        assert r.returncode == 0, r.stdout + r.stderr
        assert (tree / "out" / "data.bin").read_bytes() == DATA
        assert any(line.startswith("Resuming download from") for line in r.stdout.splitlines())
        def ranges():
            return [json.loads(line)["range"] for line in log.read_text().splitlines()
                    if json.loads(line)["method"] == "GET"]
        assert ranges() == ["bytes=1048576-"]
        # A complete file finishes at once, without a transfer.
        again = download(ovd, link, "-o", "out/data.bin", "--resume")
        assert again.returncode == 0 and again.stdout.splitlines()[-1] == "Downloaded: out/data.bin"
        assert ranges() == ["bytes=1048576-"]
    finally:
        share.kill()


@pytest.mark.parametrize("e2ee", [False, True])
def test_dropped_connection_is_resumed_with_back_off(ovd, tree, e2ee):
    share, link, _ = start_share(ovd, "data.bin", *(["--e2ee"] if e2ee else []))
    try:
        r = download(ovd, link + "?disconnect-after=1000000", "-o", "out/")
        assert r.returncode == 0, r.stdout + r.stderr
        lines = r.stdout.splitlines()
        # The sender cuts after its first whole write of 1 MiB; the retry asks for the rest.
        assert "Resuming HTTP download from 1048576 after connection error (1/8)" in lines
        assert "Checksum verified" not in lines  # a resumed stream is not verified
        assert (tree / "out" / "data.bin").read_bytes() == DATA
    finally:
        share.kill()


def test_stdout_and_name_conflicts(ovd, tree):
    share, link, _ = start_share(ovd, "data.bin")
    try:
        proc = subprocess.run([ovd_bin(ovd), "download", link, "--stdout"], cwd=tree, env=ovd.env,
                              capture_output=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout == DATA
        assert proc.stderr.decode().splitlines()[-1] == "Download complete"
        # A name the server chose never replaces a file that is already there.
        (tree / "out" / "data.bin").write_bytes(b"mine")
        r = download(ovd, link, "-o", "out")
        assert r.returncode == 0, r.stdout + r.stderr
        assert r.stdout.splitlines()[-1] == "Downloaded: out/data (1).bin"
        assert (tree / "out" / "data.bin").read_bytes() == b"mine"
        assert (tree / "out" / "data (1).bin").read_bytes() == DATA
        # A name the user chose is theirs to overwrite.
        r = download(ovd, link, "-o", "out/data.bin")
        assert r.returncode == 0 and (tree / "out" / "data.bin").read_bytes() == DATA
    finally:
        share.kill()


def test_server_chosen_names_stay_in_the_target_folder(ovd, tree):
    share, link, _ = start_share(ovd, "data.bin", "--name", "../../.hidden/evil.txt")
    try:
        r = download(ovd, link, "-o", "out")
        assert r.returncode == 0, r.stdout + r.stderr
        assert r.stdout.splitlines()[-1] == "Downloaded: out/evil.txt"
        assert (tree / "out" / "evil.txt").read_bytes() == DATA
    finally:
        share.kill()


def test_password_share_needs_the_password(ovd, tree):
    share, link, _ = start_share(ovd, "data.bin", "--auth-password", "s3cret")
    try:
        r = download(ovd, link, "-o", "out/")
        assert r.returncode == 1
        assert r.stdout.splitlines()[-1].startswith("Download failed: ") and "401" in r.stdout
        assert not (tree / "out" / "data.bin").exists()
        r = download(ovd, link, "-o", "out/", "--auth-password", "s3cret")
        assert r.returncode == 0, r.stdout + r.stderr
        assert (tree / "out" / "data.bin").read_bytes() == DATA
    finally:
        share.kill()


class _Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def test_generic_web_address_downloads_like_wget(ovd, tree):
    (tree / "site").mkdir()
    (tree / "site" / "report%202024.bin").write_bytes(DATA[:5000])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(_Quiet, directory=tree / "site"))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        url = f"http://127.0.0.1:{server.server_address[1]}/report%25202024.bin"
        r = download(ovd, url, "-o", "out")
        assert r.returncode == 0, r.stdout + r.stderr
        lines = r.stdout.splitlines()
        assert lines[0] == "\u26a0\ufe0f  This is not a Ovidrop URL, downloading directly via HTTP (like wget)..."
        assert "Checksum verified" not in lines
        assert lines[-1] == "Downloaded: out/report%202024.bin"
        assert hashlib.sha256((tree / "out" / "report%202024.bin").read_bytes()).digest() == \
            hashlib.sha256(DATA[:5000]).digest()
        missing = download(ovd, url.replace("report", "nothing"), "-o", "out")
        assert missing.returncode == 1 and missing.stdout.splitlines()[-1] == "Download failed: File not found or expired"
    finally:
        server.shutdown()


def test_bad_invocations_fail_before_any_request(ovd, tree):
    r = download(ovd, "http://127.0.0.1:9/abcdefgh", "--stdout", "--follow")
    assert r.returncode == 1 and r.stderr.strip() == "--follow cannot be used with --stdout"
    r = download(ovd, "http://127.0.0.1:9/abcdefgh", "-o", "missing/dir/file.bin")
    assert r.returncode == 1 and r.stdout.strip() == "Output directory does not exist: missing/dir"
    r = download(ovd, "http://127.0.0.1:9/abcdefgh#key", "-o", "out")
    assert r.returncode == 1 and r.stdout.startswith("Download failed: Invalid download URL: ")
    assert "#key" not in r.stdout + r.stderr


def ovd_bin(ovd):
    from conftest import OVD_BIN
    return OVD_BIN


@pytest.mark.parametrize("shared, changed, advice", [
    # Same size, new bytes: an encrypted file is never sealed twice under one nonce.
    ("data.bin", "data.bin", []),
    ("docs", "docs/a.txt", ["The shared folder contents changed during the transfer.",
                            "Please contact the person who shared the file and ask them to share it again."]),
])
def test_content_changed_after_sharing_fails_with_the_senders_message(ovd, tree, shared, changed, advice):
    share, link, _ = start_share(ovd, shared, "--e2ee")
    try:
        path = tree / changed
        data = bytearray(path.read_bytes())
        data[1] ^= 0xFF
        path.write_bytes(bytes(data))
        r = download(ovd, link, "-o", "out/")
        assert r.returncode == 1, r.stdout
        lines = r.stdout.splitlines()
        if advice:
            assert lines[-3:-2] == [""] and lines[-2:] == advice
            assert "changed" in lines[-4].lower() or "modified" in lines[-4].lower(), lines
        else:
            assert lines[-1] == ("Download failed: File changed while being read: data.bin was modified after "
                                 "encryption started")
        assert not any(p.stat().st_size for p in (tree / "out").iterdir())
    finally:
        share.kill()


def _uploaded_share_server(plaintext, name, key, chunk=65536, fault=None, fault_at=0):
    """A stand-in for the service's storage: an encrypted uploaded share made with Python's cryptography,
    its page carrying manifest, tags, nonce base and commitment, its ciphertext under /download (ranges
    "bytes=N-" answered with 206). Faults: "cut" ends the first download after `fault_at` bytes, "stall"
    stops sending there for good, "tampered" gives the chunk holding byte `fault_at` a wrong tag."""
    import base64
    import os
    import struct
    import zlib
    from cryptography.hazmat.primitives import hashes, hmac
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF

    nonce_base = os.urandom(12)
    size = len(plaintext)
    cipher, tags = b"", []
    for i in range(0, max(1, (size + chunk - 1) // chunk)):
        aad = name.encode() + struct.pack(">qI", size, i)
        sealed = AESGCM(key).encrypt(nonce_base[:8] + struct.pack(">I", i), plaintext[i * chunk:(i + 1) * chunk], aad)
        cipher += sealed[:-16]
        tag = sealed[-16:]
        if fault == "tampered" and i == fault_at // chunk:
            tag = bytes([tag[0] ^ 1]) + tag[1:]
        tags.append({"chunkIndex": i, "tag": base64.b64encode(tag).decode()})
    derived = HKDF(hashes.SHA256(), 32, b"ovd-e2ee-v2", b"ovd-key-commitmnt").derive(key)
    mac = hmac.HMAC(derived, hashes.SHA256())
    mac.update(b"AES-256-GCM-CHUNK" + struct.pack(">QQ", chunk, size) + name.encode())
    blob = {"manifest": {"fileName": name, "fileSize": size, "chunkSize": chunk}, "tags": tags,
            "nonceBase": base64.b64encode(nonce_base).decode(), "commitment": base64.b64encode(mac.finalize()).decode()}
    page = ("<html><script>var EMBEDDED_E2EE_DATA = '%s';</script></html>"
            % base64.b64encode(zlib.compress(json.dumps(blob).encode())).decode()).encode()

    downloads = []
    stop = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def _send(self, body, kind, extra=(), status=200):
            self.send_response(status)
            self.send_header("OVD-Server", "storage")
            self.send_header("OVD-Mode", "HTTP+E2EE+Upload")
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            for k, v in extra:
                self.send_header(k, v)
            self.end_headers()
            return body

        def _route(self):
            path = self.path.split("?")[0]
            if path == "/0.up1":
                return self._send(page, "text/html")
            if path == "/0.up1/download":
                extra = [("Content-Disposition", f'attachment; filename="{name}"')]
                ranged = self.headers.get("Range", "")
                if ranged.startswith("bytes=") and ranged.endswith("-"):
                    start = int(ranged[6:-1])
                    extra.append(("Content-Range", f"bytes {start}-{len(cipher) - 1}/{len(cipher)}"))
                    return self._send(cipher[start:], "application/octet-stream", extra, 206)
                return self._send(cipher, "application/octet-stream", extra)
            if path == "/0.up1/checksum":
                return self._send(b'{"ready": false, "algorithm": "blake2b"}', "application/json")
            if path == "/0.up1/status":
                return self._send(b'{"error": null}', "application/json")
            self.send_error(404)
            return b""

        def do_HEAD(self):
            self._route()

        def do_GET(self):
            body = self._route()
            if self.path.startswith("/0.up1/download"):
                downloads.append(self.headers.get("Range"))
                if fault in ("cut", "stall") and len(downloads) == 1:
                    self.wfile.write(body[:fault_at])
                    self.wfile.flush()
                    if fault == "stall":
                        stop.wait(30)
                    self.close_connection = True
                    return
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.downloads = downloads
    server.stop = stop
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}/0.up1"


def test_encrypted_uploaded_share_takes_its_key_from_the_link_or_the_prompt(ovd, tree):
    import base64
    import os
    key = os.urandom(32)
    server, link = _uploaded_share_server(DATA[:200000], "upload.bin", key)
    try:
        r = download(ovd, link + "#" + base64.b64encode(key).decode(), "-o", "out")
        assert r.returncode == 0, r.stdout + r.stderr
        assert "\u2713 Encryption key verified successfully" in r.stdout.splitlines()
        assert (tree / "out" / "upload.bin").read_bytes() == DATA[:200000]
        # A fragment that is no key leads to the prompt; the typed key opens the file.
        r = download(ovd, link + "#tooshort", "-o", "out/typed.bin", input=base64.b64encode(key).decode() + "\n")
        assert r.returncode == 0, r.stdout + r.stderr
        assert "(The key should be provided by the person who shared this file)" in r.stdout
        assert (tree / "out" / "typed.bin").read_bytes() == DATA[:200000]
        for answer, error in [("\n", "Encryption key is required to download this file"),
                              (base64.b64encode(b"k" * 16).decode() + "\n",
                               "Invalid key length: 16 bytes (expected 32 bytes for AES-256)")]:
            r = download(ovd, link, "-o", "out/x.bin", input=answer)
            assert r.returncode == 1
            assert r.stdout.splitlines()[-1] == f"Download failed: Invalid encryption key: {error}"
        wrong = base64.b64encode(os.urandom(32)).decode()
        r = download(ovd, link + "#" + wrong, "-o", "out/x.bin")
        assert r.returncode == 1
        assert r.stdout.splitlines()[-1] == \
            "Download failed: Encryption key verification failed - incorrect key provided"
        assert wrong not in r.stdout + r.stderr
    finally:
        server.shutdown()


def test_collection_follower_downloads_only_new_items(ovd, tree):
    shares = []
    for i in (1, 2, 3):
        (tree / f"item{i}.txt").write_text(f"item {i}")
        shares.append(start_share(ovd, f"item{i}.txt"))
    items = [{"seq": i + 1, "link": link} for i, (_, link, _) in enumerate(shares)]
    seen_auth = []

    class Collection(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def _answer(self):
            seen_auth.append(self.headers.get("Authorization"))
            body = json.dumps({"items": items}).encode()
            self.send_response(200)
            self.send_header("X-OVD-Resource-Type", "collection")
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            return body

        def do_HEAD(self):
            self._answer()

        def do_GET(self):
            self.wfile.write(self._answer())

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Collection)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/c0llect"
    try:
        (tree / "out" / ".ovd-state").write_text(json.dumps({url: 2}))
        r = download(ovd, url + "/", "-o", "out", "--auth-password", "pw")
        assert r.returncode == 0, r.stdout + r.stderr
        assert r.stdout.splitlines()[-1] == "Downloaded: out/item3.txt"
        assert sorted(p.name for p in (tree / "out").iterdir()) == [".ovd-state", "item3.txt"]
        assert json.loads((tree / "out" / ".ovd-state").read_text()) == {url: 3}
        assert all(a and a.startswith("Basic ") for a in seen_auth)
        r = download(ovd, url, "-o", "missing")
        assert r.returncode == 1
        assert r.stdout.splitlines()[-1] == \
            "Download failed: Collection downloads require --output to be an existing directory"
    finally:
        server.shutdown()
        for share, _, _ in shares:
            share.kill()


@pytest.mark.parametrize("fault", ["cut", "stall", "tampered"])
def test_encrypted_stream_failing_inside_a_chunk(ovd, tree, fault):
    """The receiver passes several chunks at a time between its threads: a connection that breaks or
    stalls inside a chunk resumes after the last whole chunk, and a chunk whose tag does not match
    fails the download with only the chunks before it written."""
    import base64
    import os
    key = os.urandom(32)
    chunk = 65536
    at = 5 * chunk + 1000  # inside the sixth chunk: the second of a piece of four the receiver hands over
    server, link = _uploaded_share_server(DATA, "faulty.bin", key, chunk, fault, at)
    try:
        r = download(ovd, link + "#" + base64.b64encode(key).decode(), "-o", "out",
                     env={"HTTP_READ_TIMEOUT": "1", "HTTP_STREAM_RESUME_BASE_DELAY": "0.1"})
        written = (tree / "out" / "faulty.bin").read_bytes()
        if fault == "tampered":
            assert r.returncode == 1
            assert r.stdout.splitlines()[-1] == "Download failed: HTTP download failed: AES-GCM authentication failed"
            assert written == DATA[:5 * chunk]
        else:
            assert r.returncode == 0, r.stdout + r.stderr
            assert f"Resuming HTTP download from {5 * chunk} after connection error (1/8)" in r.stdout.splitlines()
            assert server.downloads == [None, f"bytes={5 * chunk}-"]
            assert written == DATA
    finally:
        server.stop.set()
        server.shutdown()
