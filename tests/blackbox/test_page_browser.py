"""The download page in Debian's Chromium, driven by playwright-core.

Each test starts its shares, then runs one browser for all of its page visits
(tests/browser/page_download.mjs), since every launch costs seconds.
"""
import hashlib
import json
import os
import shutil
import subprocess
import threading
import time

import pytest

from conftest import closed_loopback_port
from test_recipient_auth import OTPService, RelayingShare
from test_share_serve import curl, finish, start_share

BROWSER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser")
SCRIPT = os.path.join(BROWSER_DIR, "page_download.mjs")

MIB = 1024 * 1024
FOLDER_CHANGED = "The sender's folder changed during the transfer. Ask them to share it again."
FILE_CHANGED = "The sender's file changed during the transfer. Ask them to share it again."


def pattern(n):
    """(i * 7 + 3) mod 256 for i < n: the same bytes the browser script makes."""
    cycle = bytes((i * 7 + 3) % 256 for i in range(256))
    return (cycle * (n // 256 + 1))[:n]


def start_browser(*visits, resume_checks=None):
    """Starts one Chromium for all the visits (see page_download.mjs)."""
    if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
        pytest.fail("playwright-core is not installed: run `npm ci` in tests/browser (scripts/test does)")
    node = shutil.which("node")
    assert node, "node is required for the browser tests"
    plan = {"visits": [{k: str(v) if k == "save" else v for k, v in visit.items()} for visit in visits]}
    if resume_checks is not None:
        plan["resumeChecks"] = resume_checks
    plan = json.dumps(plan)
    return subprocess.Popen([node, SCRIPT, plan], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def findings(browser, everything=False):
    """What each visit found (everything: the whole output); no visit may
    have raised a script error."""
    try:
        out, err = browser.communicate(timeout=300)
    finally:
        if browser.poll() is None:
            browser.kill()
    assert browser.returncode == 0, err
    result = json.loads(out.strip().splitlines()[-1])
    for visit in result["visits"]:
        assert visit["errors"] == [], visit["errors"]
    return result if everything else result["visits"]


def browse(*visits):
    return findings(start_browser(*visits))


def wait_for_output(share, text, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if any(text in line for line in share.out):
            return
        time.sleep(0.05)
    pytest.fail(f"the share never printed {text!r}: {share.out}")


def feed(share, data):
    """Writes data to the share's standard input and closes it, on a thread:
    the sender reads it only while a recipient downloads."""
    def write():
        try:
            share.proc.stdin.buffer.write(data)
            share.proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
    thread = threading.Thread(target=write, daemon=True)
    thread.start()
    return thread


def stop(*shares):
    for share in shares:
        if share.poll() is None:
            share.kill()


def test_plain_share_is_verified_saved_and_then_ends(ovd, tmp_path):
    data = pattern(3 * MIB + 17)
    name = "résumé 2.bin"
    (ovd.cwd / name).write_bytes(data)
    share, link, _ = start_share(ovd, name, "--max-downloads", "1")
    lengths = [0, 1, 3, 127, 128, 129, 255, 256, 257, 1000, MIB]
    shots = [{"width": 390, "height": 844, "path": str(tmp_path / "plain-390x844.png")},
             {"width": 1280, "height": 800, "path": str(tmp_path / "plain-1280x800.png")}]
    try:
        (found,) = browse({"link": link, "click": True, "save": ovd.cwd / "saved.bin", "secondTab": True,
                           "blake2b": lengths, "screenshots": shots})
        code, out, _ = finish(share)
    finally:
        stop(share)

    # The page's BLAKE2b agrees with Python's, whole and fed in uneven pieces.
    expected = {str(n): hashlib.blake2b(pattern(n)).hexdigest() for n in lengths}
    assert found["blake2b"]["whole"] == expected
    assert found["blake2b"]["pieces"] == expected
    print(f"BLAKE2b in Chromium: {found['blake2b']['mbPerSecond']:.0f} MB/s")

    loaded, settled = found["loaded"], found["settled"]
    assert loaded["title"] == f"{name} · Ovidrop"
    assert (loaded["fileName"], loaded["fileSize"], loaded["remaining"]) == (name, "3M", "1 download left.")
    assert loaded["badge"] is None and loaded["buttonEnabled"] and not loaded["authForm"]
    assert (ovd.cwd / "saved.bin").read_bytes() == data
    assert found["suggestedFilename"] == name and found["failure"] is None
    assert settled["message"] == "Download complete." and settled["checksum"] == "Checksum verified"
    assert found["acknowledged"] == 200
    # The page's acknowledgement counted the download, which ended the share.
    assert code == 0 and "Maximum downloads (1) reached. Shutting down server." in out
    assert settled["remaining"] == "No downloads left." and not settled["buttonEnabled"]

    # A tab opened before that download now gets a clear message, and no file.
    assert found["shareGone"]
    second = found["secondTab"]
    assert second["state"] == "failed" and second["messageKind"] == "message error"
    assert second["message"].startswith("This share is no longer"), second["message"]
    assert "last allowed download" in second["message"]
    assert found["downloads"] == 1

    # Readable on a phone and on a desktop: nothing wider than the window.
    for shot, layout in zip(shots, found["layout"]):
        assert layout["scrollWidth"] <= shot["width"], layout
        assert os.path.getsize(shot["path"]) > 0


def test_encrypted_share_is_decrypted_in_the_page(ovd, tmp_path):
    # Small chunks so the file spans more than one batch of tags: 192 chunks
    # of 16 KiB and a 17-byte tail.
    data = pattern(3 * MIB + 17)
    name = "clé secrète.bin"
    (ovd.cwd / name).write_bytes(data)
    share, link, _ = start_share(ovd, name, "--e2ee", env={"TRANSFER_CHUNK_SIZE": "16384"})
    # Standard input has no size: it enters the associated data as -1.
    stdin_share, stdin_link, _ = start_share(ovd, "-", "--e2ee", stdin=subprocess.PIPE)
    streamed = pattern(MIB + 5)[::-1]
    shots = [{"width": 390, "height": 844, "path": str(tmp_path / "e2ee-390x844.png")},
             {"width": 1280, "height": 800, "path": str(tmp_path / "e2ee-1280x800.png")}]
    try:
        feed(stdin_share, streamed)
        saved, wrong_tag, wrong_checksum, unknown_size = browse(
            {"link": link, "click": True, "save": ovd.cwd / "saved.bin", "screenshots": shots},
            {"link": link, "click": True, "tamper": "tag"},
            {"link": link, "click": True, "tamper": "checksum"},
            {"link": stdin_link, "click": True, "save": ovd.cwd / "stdin.bin"})
    finally:
        stop(share, stdin_share)

    assert saved["loaded"]["badge"] == "End-to-end encrypted · decrypted in your browser"
    assert saved["loaded"]["buttonEnabled"] and saved["loaded"]["message"] is None
    assert (ovd.cwd / "saved.bin").read_bytes() == data
    assert saved["suggestedFilename"] == name
    # The sender hashed the ciphertext it sent; the page hashed what it received.
    assert saved["settled"]["message"] == "Download complete."
    assert saved["settled"]["checksum"] == "Checksum verified"
    assert saved["acknowledged"] == 200

    # A tag that does not match its chunk stops the download: nothing is saved.
    assert wrong_tag["downloads"] == 0 and wrong_tag["acknowledged"] is None
    assert wrong_tag["settled"]["message"] == "The encrypted file could not be decrypted. Nothing was saved."
    assert wrong_tag["settled"]["detail"].startswith("Chunk 0 failed its integrity check")

    # So does a checksum that differs from the received bytes.
    assert wrong_checksum["downloads"] == 0
    assert wrong_checksum["settled"]["message"].startswith("The file you received does not match")
    assert wrong_checksum["settled"]["detail"].startswith("Checksum verification failed: local=")

    assert unknown_size["loaded"]["fileSize"] == "Size unknown"
    assert unknown_size["settled"]["checksum"] == "Checksum verified"
    assert (ovd.cwd / "stdin.bin").read_bytes() == streamed


def test_recipient_verification_unlocks_the_download(ovd, tmp_path):
    pickup_data = pattern(200_003)
    key_data = pattern(300_001)[::-1]
    (ovd.cwd / "code.bin").write_bytes(pickup_data)
    (ovd.cwd / "key.bin").write_bytes(key_data)
    (ovd.cwd / "notes.txt").write_text("not a key\n")
    for name in ("bob", "eve"):
        assert ovd.run("keygen", "--name", name).returncode == 0
    pickup_share, pickup_link, _ = start_share(ovd, "code.bin", "--pickup-code", "123456")
    key_share, key_link, _ = start_share(ovd, "key.bin", "--recipient-auth", "pubkey",
                                         "--recipient-public-key", "bob.ovdpub")
    both_share, both_link, _ = start_share(ovd, "key.bin", "--recipient-auth", "pubkey+pickup",
                                           "--recipient-public-key", "eve.ovdpub,bob.ovdpub")
    # Away from loopback a plain-http page loses the Secure cookie: the page's
    # own requests carry the code instead.
    insecure_share, insecure_link, _ = start_share(ovd, "code.bin", "--pickup-code", "654321")
    insecure_link = insecure_link.replace("127.0.0.1", "ovd-share.test")
    # Content of unknown size goes through the service worker, whose own
    # requests carry the download-session cookie.
    streamed = pattern(MIB + 5)[::-1]
    worker_share, worker_link, _ = start_share(ovd, "-", "--pickup-code", "222222", stdin=subprocess.PIPE)
    guessed_share, guessed_link, _ = start_share(ovd, "code.bin", "--pickup-code", "333333")
    # The key exchange of an encrypted share is guarded as well; this page
    # loses its cookie and must send the code itself.
    sealed_share, sealed_link, _ = start_share(ovd, "key.bin", "--e2ee", "--pickup-code", "444444")
    # A hostile share relaying the key share's page: its challenges name the
    # key share's link, so the page must not answer them.
    relay = RelayingShare(key_link)
    try:
        feed(worker_share, streamed)
        wait_for_output(both_share, "Pickup code: ")
        (code,) = {line.split("Pickup code: ")[1].strip()[:6] for line in both_share.out if "Pickup code: " in line}
        wrong_code = "%06d" % ((int(code) + 1) % 1_000_000)
        shots = [{"width": 390, "height": 844, "path": str(tmp_path / "verify-390x844.png")},
                 {"width": 1280, "height": 800, "path": str(tmp_path / "verify-1280x800.png")}]
        by_code, by_key, by_both, insecure, by_worker, guessed, sealed, relayed = browse(
            {"link": pickup_link, "click": True, "save": ovd.cwd / "code-saved.bin",
             "unlock": [{"pickup": "12345"}, {"pickup": "000000"}, {"pickup": "123456"}]},
            {"link": key_link, "click": True, "save": ovd.cwd / "key-saved.bin",
             "unlock": [{"keyFile": str(ovd.cwd / "notes.txt")}, {"keyFile": str(ovd.cwd / "eve.ovdkey")},
                        {"keyFile": str(ovd.cwd / "bob.ovdkey")}]},
            {"link": both_link, "click": True, "save": ovd.cwd / "both-saved.bin",
             "unlock": [{"pickup": wrong_code, "keyFile": str(ovd.cwd / "bob.ovdkey")},
                        {"pickup": code, "keyFile": str(ovd.cwd / "notes.txt")},
                        {"pickup": code, "keyFile": str(ovd.cwd / "bob.ovdkey")}],
             "screenshots": shots},
            {"link": insecure_link, "click": True, "save": ovd.cwd / "insecure-saved.bin",
             "unlock": [{"pickup": "654321"}]},
            {"link": worker_link, "click": True, "save": ovd.cwd / "worker-saved.bin",
             "unlock": [{"pickup": "222222"}]},
            {"link": guessed_link, "unlock": [{"pickup": "%06d" % i} for i in range(5)] + [{"pickup": "333333"}]},
            {"link": sealed_link, "click": True, "save": ovd.cwd / "sealed-saved.bin",
             "unlock": [{"pickup": "444444"}], "dropCookies": True},
            {"link": relay.link, "unlock": [{"keyFile": str(ovd.cwd / "bob.ovdkey")}]})
        # Without the page's credentials the content stays closed.
        assert curl("-o", "/dev/null", "-w", "%{http_code}", pickup_link + "/download").stdout == b"401"
    finally:
        relay.stop()
        stop(pickup_share, key_share, both_share, insecure_share, worker_share, guessed_share, sealed_share)

    # Each page shows only the factor its share asks for, and waits for it.
    loaded = by_code["loaded"]
    assert loaded["authForm"] and loaded["pickupField"] and not loaded["keyField"]
    assert not loaded["buttonEnabled"]
    short, wrong, right = by_code["unlock"]
    assert short["message"] == "Enter the 6-digit pickup code the sender gave you."
    # The server's own words for a wrong code.
    assert (wrong["state"], wrong["message"], wrong["buttonEnabled"]) == ("failed", "Invalid pickup code.", False)
    assert right["state"] == "unlocked" and right["buttonEnabled"]
    assert (ovd.cwd / "code-saved.bin").read_bytes() == pickup_data
    assert by_code["settled"]["message"] == "Download complete."
    assert by_code["settled"]["checksum"] == "Checksum verified"

    loaded = by_key["loaded"]
    assert loaded["authForm"] and loaded["keyField"] and not loaded["pickupField"]
    assert not loaded["buttonEnabled"]
    not_a_key, other_key, own_key = by_key["unlock"]
    assert not_a_key["message"] == "This file is not a private key. Choose your .ovdkey file."
    assert other_key["message"] == "This key is not one the sender chose for this file."
    assert own_key["state"] == "unlocked" and own_key["buttonEnabled"]
    assert (ovd.cwd / "key-saved.bin").read_bytes() == key_data
    assert by_key["settled"]["checksum"] == "Checksum verified"

    # Both factors: each is checked on its own, so the message names the wrong one.
    loaded = by_both["loaded"]
    assert loaded["pickupField"] and loaded["keyField"] and not loaded["buttonEnabled"]
    wrong_code_attempt, wrong_key_attempt, both_right = by_both["unlock"]
    assert wrong_code_attempt["message"] == "Invalid pickup code."
    assert wrong_key_attempt["message"] == "This file is not a private key. Choose your .ovdkey file."
    assert both_right["state"] == "unlocked" and both_right["buttonEnabled"]
    assert (ovd.cwd / "both-saved.bin").read_bytes() == key_data
    for shot, layout in zip(shots, by_both["layout"]):
        assert layout["scrollWidth"] <= shot["width"], layout

    assert insecure["unlock"][0]["state"] == "unlocked"
    assert (ovd.cwd / "insecure-saved.bin").read_bytes() == pickup_data
    assert insecure["settled"]["checksum"] == "Checksum verified"

    assert by_worker["unlock"][0]["state"] == "unlocked"
    assert by_worker["settled"]["message"] == "Download complete."
    assert (ovd.cwd / "worker-saved.bin").read_bytes() == streamed

    # After five wrong codes even the right one is refused for a while.
    assert [a["message"] for a in guessed["unlock"]] == ["Invalid pickup code."] * 5 + [
        "Too many failed attempts. Try again in 5 minutes."]
    assert not guessed["unlock"][-1]["buttonEnabled"]

    assert sealed["settled"]["message"] == "Download complete."
    assert (ovd.cwd / "sealed-saved.bin").read_bytes() == key_data

    # The relayed page decrypted the key share's challenge, saw another link
    # in it and sent nothing: no proof ever reached the relay.
    assert relayed["loaded"]["keyField"]
    assert (relayed["unlock"][0]["state"], relayed["unlock"][0]["message"]) == (
        "failed", "This page is not at the link the sender shared, so your key was not used. "
                  "Open the exact link the sender gave you.")
    assert any(path.endswith("/checksum") or path.rstrip("/").endswith(key_link.rsplit("/", 1)[1])
               for _, path, _ in relay.seen), relay.seen
    assert not [path for _, path, headers in relay.seen if "x-ovd-proof" in headers or path.endswith("/auth")]


def test_recipient_email_code_unlocks_the_download(ovd, tmp_path):
    data = pattern(250_007)[::-1]
    (ovd.cwd / "mail.bin").write_bytes(data)
    service = OTPService(ovd.cwd)
    pair = ("--recipient-email", "bob@example.com,carol@example.com", "--recipient-otp-api-base", service.base)
    one = ("--recipient-email", "bob@example.com", "--recipient-otp-api-base", service.base)
    dead = ("--recipient-email", "bob@example.com",
            "--recipient-otp-api-base", "http://127.0.0.1:%d/api" % closed_loopback_port())
    shares = []
    try:
        pair_share, pair_link, _ = start_share(ovd, "mail.bin", *pair)
        # Away from loopback a plain-http page loses the Secure cookie: the
        # page's own requests carry the code, the address and the link.
        insecure_share, insecure_link, _ = start_share(ovd, "mail.bin", *pair)
        insecure_link = insecure_link.replace("127.0.0.1", "ovd-share.test")
        # The key exchange and the tags of an encrypted share are guarded too.
        sealed_share, sealed_link, _ = start_share(ovd, "mail.bin", "--e2ee", *one)
        locked_share, locked_link, _ = start_share(ovd, "mail.bin", *one)
        dead_share, dead_link, _ = start_share(ovd, "mail.bin", *dead)
        shares = [pair_share, insecure_share, sealed_share, locked_share, dead_share]
        outbox = str(service.outbox)
        carol = "carol@example.com"
        right = {"outbox": outbox, "email": carol}
        wrong = dict(right, wrong=True)
        shots = [{"width": 390, "height": 844, "path": str(tmp_path / "email-390x844.png")},
                 {"width": 1280, "height": 800, "path": str(tmp_path / "email-1280x800.png")}]
        by_pair, shown, insecure, sealed, locked, failing = browse(
            {"link": pair_link, "click": True, "save": ovd.cwd / "pair-saved.bin",
             "unlock": [{"address": carol, "send": True}, {"send": True}, {"code": "12345"}, wrong, right]},
            {"link": pair_link, "unlock": [{"address": carol, "send": True}], "screenshots": shots},
            {"link": insecure_link, "click": True, "save": ovd.cwd / "insecure-saved.bin",
             "unlock": [{"address": carol, "send": True}, wrong, right], "dropCookies": True},
            {"link": sealed_link, "click": True, "save": ovd.cwd / "sealed-saved.bin",
             "unlock": [{"send": True}, dict(right, email="bob@example.com")], "dropCookies": True},
            {"link": locked_link,
             "unlock": [{"send": True}] + [dict(wrong, email="bob@example.com")] * 5 +
                       [dict(right, email="bob@example.com")]},
            {"link": dead_link, "tamper": "emailAddress", "unlock": [{"send": True}] * 11})
        sent = [(line["email"], line["link"]) for line in service.codes()]
    finally:
        stop(*shares)
        service.stop()

    # Several allowed addresses: a choice; the code goes where the visitor chose.
    loaded = by_pair["loaded"]
    assert loaded["authForm"] and not loaded["buttonEnabled"]
    assert loaded["emailChoices"] == ["bob@example.com", carol] and loaded["emailAddressText"] is None
    assert loaded["sendButton"] == "Send code" and not loaded["emailCodeField"] and loaded["unlockButton"] is None
    first, again, short, wrong_code, right_code = by_pair["unlock"]
    for attempt in (first, again):
        assert (attempt["state"], attempt["message"]) == ("sent", f"We sent a 6-digit code to {carol}.")
        assert attempt["sendButton"] == "Send again" and attempt["emailCodeField"]
    assert short["message"] == "Enter the 6-digit code from the e-mail."
    assert (wrong_code["state"], wrong_code["message"], wrong_code["buttonEnabled"]) == (
        "failed", "Invalid or expired code.", False)
    # The code of the second request, which replaced the first.
    assert right_code["message"] == "Code accepted. You can download the file now."
    assert right_code["state"] == "unlocked" and right_code["buttonEnabled"]
    assert (ovd.cwd / "pair-saved.bin").read_bytes() == data
    assert by_pair["settled"]["message"] == "Download complete."
    assert by_pair["settled"]["checksum"] == "Checksum verified"

    assert shown["loaded"]["unlockButton"] is None
    assert shown["unlock"][0]["state"] == "sent"
    for shot, layout in zip(shots, shown["layout"]):
        assert layout["scrollWidth"] <= shot["width"], layout
        assert os.path.getsize(shot["path"]) > 0

    assert [a["state"] for a in insecure["unlock"]] == ["sent", "failed", "unlocked"]
    assert (ovd.cwd / "insecure-saved.bin").read_bytes() == data
    assert insecure["settled"]["checksum"] == "Checksum verified"

    assert sealed["unlock"][-1]["state"] == "unlocked"
    assert sealed["settled"]["message"] == "Download complete."
    assert (ovd.cwd / "sealed-saved.bin").read_bytes() == data

    # One allowed address is named, not offered as a choice.
    assert locked["loaded"]["emailAddressText"] == "bob@example.com" and locked["loaded"]["emailChoices"] is None
    # After five wrong codes even the right one is refused for a while.
    assert [a["message"] for a in locked["unlock"][1:]] == ["Invalid or expired code."] * 5 + [
        "Too many failed attempts. Try again in 5 minutes."]
    assert not locked["unlock"][-1]["buttonEnabled"]

    # The share refuses an address it does not allow, cannot reach the code
    # service, then limits the requests; the code field never appears.
    assert [a["message"] for a in failing["unlock"]] == [
        "This email address is not allowed to download this file."] + [
        "Could not send the code. Try again later."] * 9 + ["Too many code requests. Try again later."]
    assert not any(a["emailCodeField"] for a in failing["unlock"])

    # Each code was asked for the chosen address and the link the page was opened at.
    assert sent == [(carol, pair_link)] * 3 + [(carol, insecure_link), ("bob@example.com", sealed_link),
                                               ("bob@example.com", locked_link)]


def make_folder(path):
    path.mkdir()
    for i in range(3):
        (path / f"p{i}.jpg").write_bytes(pattern(200_000 + i))
    return path


def test_sender_side_errors_are_shown_in_plain_words(ovd):
    folder = make_folder(ovd.cwd / "photos")
    watched = make_folder(ovd.cwd / "scans")
    secret = ovd.cwd / "secret.bin"
    secret.write_bytes(pattern(MIB))
    folder_share, folder_link, _ = start_share(ovd, str(folder))
    file_share, file_link, _ = start_share(ovd, str(secret), "--e2ee")
    watched_share, watched_link, _ = start_share(ovd, str(watched))
    try:
        # These two change after the share started, before the recipient clicks.
        (folder / "p1.jpg").write_bytes(b"shorter now")
        secret.write_bytes(bytes(reversed(pattern(MIB))))  # same size, new content
        stat = secret.stat()
        os.utime(secret, ns=(stat.st_atime_ns, stat.st_mtime_ns + 2_000_000_000))
        browser = start_browser({"link": watched_link, "click": True, "stallAfter": 65536},
                                {"link": folder_link, "click": True},
                                {"link": file_link, "click": True})
        # While the page's download of the third share hangs, another
        # recipient's download fails on a changed file: the sender reports it
        # on "status", which the waiting page polls.
        wait_for_output(watched_share, "[Test] Stall injection")
        (watched / "p2.jpg").write_bytes(b"changed")
        assert curl(watched_link + "/download").returncode != 0
        watched_page, folder_page, file_page = findings(browser)
    finally:
        stop(folder_share, file_share, watched_share)

    for page in (watched_page, folder_page, file_page):
        assert page["downloads"] == 0 and page["settled"]["state"] == "failed"
        assert page["settled"]["messageKind"] == "message error"
    assert watched_page["settled"]["message"] == FOLDER_CHANGED
    assert watched_page["settled"]["detail"] == "Changed: p2.jpg"
    assert folder_page["settled"]["message"] == FOLDER_CHANGED
    assert folder_page["settled"]["detail"] == "Changed: p1.jpg"
    assert file_page["settled"]["message"] == FILE_CHANGED


# An answer to "Range: bytes=<received>-": status, headers, received, total
# (-1: unknown) and a word of the reason the worker refuses it (None: accepted).
RESUME_ANSWERS = [
    (206, {"Content-Range": "bytes 1000-4999/5000"}, 1000, 5000, None),
    (206, {"Content-Range": "bytes 0-4999/5000"}, 1000, 5000, "instead of 1000"),
    (206, {"Content-Range": "bytes 1001-4999/5000"}, 1000, 5000, "instead of 1000"),
    (206, {"Content-Range": "bytes 1000-5999/6000"}, 1000, 5000, "size changed"),
    (200, {"Content-Length": "5000"}, 1000, 5000, "HTTP 200"),
    (416, {"Content-Range": "bytes */5000"}, 1000, 5000, "HTTP 416"),
    # Content of unknown size: the sender names the offset instead.
    (206, {"OVD-Resume-Start": "1000"}, 1000, -1, None),
    (206, {"OVD-Resume-Start": "999"}, 1000, -1, "does not say where"),
    (206, {}, 1000, -1, "does not say where"),
    (206, {"Content-Range": "bytes 1000-1999/*"}, 1000, -1, None),
    (206, {"Content-Range": "bytes 1000-1999"}, 1000, -1, "does not say where"),
]


def test_big_plain_downloads_stream_through_the_service_worker(ovd):
    # Standard input has no size, so the page always hands it to the browser's
    # download: through its service worker on a secure page (loopback), by a
    # plain link elsewhere.
    streamed = pattern(3 * MIB + 5)[::-1]
    counted, counted_link, _ = start_share(ovd, "-", "--max-downloads", "1", stdin=subprocess.PIPE)
    broken, broken_link, _ = start_share(ovd, "-", stdin=subprocess.PIPE)
    plain, plain_link, _ = start_share(ovd, "-", "--max-downloads", "1", stdin=subprocess.PIPE)
    # A name that is not a loopback address: plain http there is no secure
    # context, so the browser offers no service worker.
    insecure_link = plain_link.replace("127.0.0.1", "ovd-share.test")
    try:
        # The worker's scope is the share's path, above the script's folder.
        script = curl("-D", "-", "-o", "/dev/null", counted_link + "/static/js/ProgressServiceWorker.js")
        assert b"\nservice-worker-allowed: /\r" in script.stdout.lower(), script.stdout
        for share in (counted, broken, plain):
            feed(share, streamed)
        found = findings(start_browser(
            {"link": counted_link, "click": True, "save": ovd.cwd / "worker.bin"},
            # The sender cuts the first answer after 1 MiB; the worker resumes.
            {"link": broken_link + "?disconnect-after=1048576", "click": True, "save": ovd.cwd / "resumed.bin"},
            {"link": insecure_link, "click": True, "save": ovd.cwd / "plain.bin"},
            resume_checks=[dict(zip(("status", "headers", "received", "total"), case)) for case in RESUME_ANSWERS]), everything=True)
        worker, resumed, fallback = found["visits"]
        counted_code, counted_out, _ = finish(counted)
        assert finish(plain)[0] == 0
    finally:
        stop(counted, broken, plain)

    # The worker streamed the file to the browser's download, the page showed
    # its progress, and the worker's acknowledgement counted the download.
    assert worker["loaded"]["fileSize"] == "Size unknown"
    assert worker["loaded"]["remaining"] == "1 download left."
    assert (ovd.cwd / "worker.bin").read_bytes() == streamed
    assert worker["failure"] is None and worker["downloads"] == 1
    settled = worker["settled"]
    assert (settled["state"], settled["message"], settled["messageKind"]) == ("done", "Download complete.",
                                                                              "message success")
    assert worker["progressTexts"][0].startswith("0 Bytes received"), worker["progressTexts"]
    assert worker["progressTexts"][-1].startswith("3M received"), worker["progressTexts"]
    assert worker["acknowledged"] == 200
    assert counted_code == 0 and "Maximum downloads (1) reached. Shutting down server." in counted_out
    assert settled["remaining"] == "No downloads left." and not settled["buttonEnabled"]

    # A broken connection is resumed from the first missing byte under the
    # same logical download: the saved bytes are still the original.
    assert any("[Test] Disconnect injection" in line for line in broken.out), broken.out
    assert (ovd.cwd / "resumed.bin").read_bytes() == streamed
    assert resumed["failure"] is None and resumed["downloads"] == 1
    assert resumed["settled"]["message"] == "Download complete."
    assert resumed["progressTexts"][-1].startswith("3M received"), resumed["progressTexts"]
    assert resumed["acknowledged"] == 200

    # The worker appends a resumed answer only when it starts at the first
    # missing byte of content of the same size.
    for case, refusal in zip(RESUME_ANSWERS, found["resumeChecks"]):
        if case[4] is None:
            assert refusal is None, case
        else:
            assert refusal is not None and case[4] in refusal, (case, refusal)

    # Without a service worker the browser downloads by itself.
    assert fallback["settled"]["message"] == "Your download has started."
    assert fallback["failure"] is None and fallback["acknowledged"] is None
    assert (ovd.cwd / "plain.bin").read_bytes() == streamed


def test_encrypted_pages_that_hand_the_download_to_the_command(ovd):
    (ovd.cwd / "small.bin").write_bytes(b"x" * 1000)
    with open(ovd.cwd / "huge.bin", "wb") as f:
        f.truncate(256 * MIB + 1)  # sparse: one byte over the page's limit
    small_share, small_link, _ = start_share(ovd, "small.bin", "--e2ee")
    huge_share, huge_link, _ = start_share(ovd, "huge.bin", "--e2ee")
    # A name that is not a loopback address: plain http there is no secure
    # context, so the browser has no WebCrypto.
    insecure_link = small_link.replace("127.0.0.1", "ovd-share.test")
    try:
        insecure_page, huge_page = browse({"link": insecure_link}, {"link": huge_link})
    finally:
        stop(small_share, huge_share)

    insecure = insecure_page["loaded"]
    assert insecure["fileName"] == "small.bin" and not insecure["buttonEnabled"]
    assert insecure["badge"] == "End-to-end encrypted"
    assert insecure["message"] == ("This file is end-to-end encrypted, and this browser can decrypt it only on a "
                                   "secure (https) page. Open the link with https, or download it with the ovd "
                                   "command:")
    assert insecure["command"] == f"ovd download {insecure_link}"

    huge = huge_page["loaded"]
    assert huge["fileSize"] == "268M" and not huge["buttonEnabled"]
    assert huge["message"] == ("This encrypted file is too big to decrypt in the browser (the limit is 256 MiB). "
                               "Download it with the ovd command:")
    assert huge["command"] == f"ovd download {huge_link}"
