"""The download page in Debian's Chromium, driven by playwright-core."""
import json
import pathlib
import shutil
import subprocess

import pytest

from test_share_serve import finish, start_share

BROWSER_DIR = pathlib.Path(__file__).resolve().parent.parent / "browser"
SCRIPT = BROWSER_DIR / "page_download.mjs"


def open_page(link, save_path):
    if not (BROWSER_DIR / "node_modules" / "playwright-core").is_dir():
        pytest.fail("playwright-core is not installed: run `npm ci` in tests/browser (scripts/test does)")
    node = shutil.which("node")
    assert node, "node is required for the browser tests"
    run = subprocess.run([node, str(SCRIPT), link, str(save_path)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


def test_page_shows_the_file_and_saves_the_exact_bytes(ovd):
    data = bytes((i * 7 + 3) % 256 for i in range(3 * 1024 * 1024 + 17))
    name = "résumé 2.bin"
    (ovd.cwd / name).write_bytes(data)
    share, link, _ = start_share(ovd, name, "--max-downloads", "1")
    try:
        shown = open_page(link, ovd.cwd / "saved.bin")
        assert shown["errors"] == []
        assert shown["title"] == f"{name} · Ovidrop"
        assert shown["fileName"] == name and shown["fileSize"] == "3M"
        assert shown["remaining"] == "1 download left."
        assert shown["failure"] is None and shown["suggestedFilename"] == name
        assert shown["message"] == "Download complete." and shown["acknowledged"] == 200
        assert (ovd.cwd / "saved.bin").read_bytes() == data
        code, out, _ = finish(share)  # the page's acknowledgement counted the download
        assert code == 0 and "Maximum downloads (1) reached. Shutting down server." in out
    finally:
        if share.poll() is None:
            share.kill()


def test_unknown_size_goes_to_the_browsers_own_download(ovd):
    share, link, _ = start_share(ovd, "-", "--max-downloads", "1", stdin=subprocess.PIPE)
    try:
        data = b"streamed from standard input\n" * 1000
        share.proc.stdin.write(data.decode())
        share.proc.stdin.close()
        shown = open_page(link, ovd.cwd / "saved.bin")
        assert shown["errors"] == [] and shown["fileSize"] == "Size unknown"
        assert shown["remaining"] == "1 download left."
        assert shown["message"] == "Your download has started." and shown["acknowledged"] is None
        assert shown["failure"] is None
        assert (ovd.cwd / "saved.bin").read_bytes() == data
        assert finish(share)[0] == 0
    finally:
        if share.poll() is None:
            share.kill()


def test_encrypted_share_page_points_to_the_download_command(ovd):
    (ovd.cwd / "secret.bin").write_bytes(b"x" * 1000)
    share, link, _ = start_share(ovd, "secret.bin", "--e2ee")
    try:
        shown = open_page(link, "-")
        assert shown["errors"] == [] and shown["fileName"] == "secret.bin"
        assert shown["buttonEnabled"] is False
        assert shown["message"] == ("This file is end-to-end encrypted. Download it with the ovd command: "
                                    f"ovd download {link}")
    finally:
        share.kill()
