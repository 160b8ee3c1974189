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
