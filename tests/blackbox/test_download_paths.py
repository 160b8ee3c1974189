"""Ranged and resumed downloads, which go from the file to the socket in steps, keep every rule of
the download: exact bytes, counting, acknowledgement, test faults, interrupts and file changes."""
import http.client
import json
import os
import random
import re
import signal
import subprocess
import time
import urllib.request

import pytest

from test_share_serve import curl, finish, start_share

STEP = 4 * 1024 * 1024  # bytes per send step of the share


@pytest.fixture
def big(ovd):
    data = random.Random(7).randbytes(2 * STEP + 12345)
    path = ovd.cwd / "big.bin"
    path.write_bytes(data)
    return path, data


def ranged(link, rng, *args):
    """(status, headers in lower case, body) of one GET with a Range header."""
    r = curl("-D", "-", "-H", f"Range: {rng}", *args, link + "/download")
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    return int(lines[0].split()[1]), headers, body


def post_complete(link, download_id):
    req = urllib.request.Request(link + "/complete", data=json.dumps({"downloadId": download_id}).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(req, timeout=10) as answer:
        return answer.status


def test_ranges_across_send_steps_are_exact(ovd, big):
    path, data = big
    size = len(data)
    share, link, _ = start_share(ovd, str(path))
    try:
        cases = [(0, 0), (size - 1, size - 1),            # the first and the last byte
                 (0, STEP - 1), (STEP, 2 * STEP - 1),     # ending at and starting from a step boundary
                 (STEP - 1, STEP), (123, size - 1),       # across a boundary; to the end, bounded
                 (size - 10, size + 1000)]                 # past the end: cut at the last byte
        for start, end in cases:
            status, headers, body = ranged(link, f"bytes={start}-{end}")
            last = min(end, size - 1)
            assert status == 206, (start, end)
            assert headers["content-range"] == f"bytes {start}-{last}/{size}"
            assert headers["content-length"] == str(last - start + 1)
            assert body == data[start:last + 1], (start, end)
        # Two ranges on one kept-alive connection (Python's client as the peer).
        host, port = re.match(r"http://([^:/]+):(\d+)", link).groups()
        conn = http.client.HTTPConnection(host, int(port), timeout=10)
        for start, end in ((STEP - 3, STEP + 2), (5, 9)):
            conn.request("GET", link + "/download", headers={"Range": f"bytes={start}-{end}"})
            answer = conn.getresponse()
            assert (answer.status, answer.read()) == (206, data[start:end + 1])
        conn.close()
        # Over direct TLS (the same port), where the file goes through memory in large pieces.
        tls = curl("-k", "-r", f"{STEP - 3}-{2 * STEP + 2}", link.replace("http://", "https://") + "/download")
        assert tls.returncode == 0 and tls.stdout == data[STEP - 3:2 * STEP + 3]
        # HEAD ignores the range: the whole length and no body.
        head = curl("-I", "-H", "Range: bytes=5-10", "-w", "%{size_download}", link + "/download").stdout.decode()
        assert head.startswith("HTTP/1.1 200 OK") and f"Content-Length: {size}\r\n" in head
        assert head.endswith("\r\n\r\n0")
    finally:
        share.kill()


def test_an_open_resume_counts_and_waits_for_the_acknowledgement_bounded_ranges_never_count(ovd, big):
    path, data = big
    size = len(data)
    share, link, _ = start_share(ovd, str(path), "--max-downloads", "1")
    try:
        # Bounded ranges that do not add up to a whole copy, one of them more than a step long.
        for rng in (f"bytes={STEP - 10}-{2 * STEP}", "bytes=100-200", f"bytes={size - 1}-{size - 1}"):
            assert ranged(link, rng)[0] == 206
        time.sleep(0.5)
        assert share.poll() is None  # bounded ranges never count
        status, headers, body = ranged(link, f"bytes={STEP + 1}-")
        assert status == 206 and body == data[STEP + 1:]
        # The transfer is done, the share waits for the recipient's word before it counts.
        assert share.poll() is None
        assert post_complete(link, headers["ovd-downloadid"]) == 200
        code, out, err = finish(share)
        assert code == 0, err
        assert "Maximum downloads (1) reached. Shutting down server." in out
    finally:
        if share.poll() is None:
            share.kill()


def test_stall_after_applies_to_ranges_and_disconnect_after_does_not(ovd, big):
    path, data = big
    share, link, _ = start_share(ovd, str(path))
    try:
        # Stalls after exactly N bytes of the range, N past a send step.
        stall_after = STEP + 7
        r = curl("--max-time", "3", "-H", "Range: bytes=10-", f"{link}/download?stall-after={stall_after}")
        assert r.returncode == 28  # the time-out: the answer stopped short and stayed open
        assert r.stdout == data[10:10 + stall_after]
        assert any(f"Stall injection: blocking after {stall_after} bytes" in line for line in share.out), share.out
        # A disconnect is ignored with a range: the answer is whole.
        r = curl("-H", "Range: bytes=10-", f"{link}/download?disconnect-after=1000")
        assert r.returncode == 0 and r.stdout == data[10:]
        assert not any("Disconnect injection" in line for line in share.out)
    finally:
        share.kill()


def test_ctrl_c_ends_the_share_during_a_slow_ranged_download(ovd, big):
    path, _ = big
    share, link, _ = start_share(ovd, str(path))
    slow = subprocess.Popen(["curl", "-s", "--noproxy", "*", "--limit-rate", "100k", "-o", "/dev/null",
                             "-H", "Range: bytes=100-", link + "/download"])
    try:
        deadline = time.time() + 10
        while time.time() < deadline and not any("Downloading by user" in line for line in share.out):
            time.sleep(0.05)
        time.sleep(0.3)
        share.send_signal(signal.SIGINT)
        code, out, err = finish(share, timeout=10)
        assert code == 0, err
        assert "Exiting on user request (Ctrl+C)..." in out
    finally:
        slow.kill()
        slow.wait()
        if share.poll() is None:
            share.kill()


def test_a_file_truncated_during_a_ranged_send_fails_the_transfer(ovd):
    path = ovd.cwd / "shrinking.bin"
    size = 64 * 1024 * 1024
    path.write_bytes(random.Random(3).randbytes(size))
    share, link, _ = start_share(ovd, str(path))
    reader = subprocess.Popen(["curl", "-s", "--noproxy", "*", "--limit-rate", "8M", "-r", "100-",
                               link + "/download"], stdout=subprocess.PIPE)
    try:
        time.sleep(1)
        with open(path, "r+b") as f:
            f.truncate(1024 * 1024)
        got, _ = reader.communicate(timeout=30)
        assert reader.returncode == 18  # curl: the body ended before its Content-Length
        assert len(got) < size - 100
        deadline = time.time() + 10
        while time.time() < deadline and not any("File changed while being read" in line for line in share.out):
            time.sleep(0.05)
        assert any(f"File changed while being read: {path} ended after" in line for line in share.out), share.out
    finally:
        reader.kill()
        share.kill()


def test_an_encrypted_share_edited_in_place_is_not_sealed_again(ovd, big):
    """Sealing an edited file would reuse the nonces of its chunks: the transfer fails instead."""
    path, data = big
    share, link, _ = start_share(ovd, str(path), "--e2ee")
    try:
        whole = curl(link + "/download")  # the ciphertext: as long as the file, tags kept apart
        assert whole.returncode == 0 and len(whole.stdout) == len(data) and whole.stdout != data
        with open(path, "r+b") as f:
            f.seek(STEP + 5)
            f.write(bytes([data[STEP + 5] ^ 0xFF]))
        stat = path.stat()
        os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 10**9))
        again = subprocess.run(["curl", "-s", "--noproxy", "*", "-o", "/dev/null", link + "/download"])
        assert again.returncode == 18  # cut off before its Content-Length, never complete-looking
        deadline = time.time() + 10
        while time.time() < deadline and not any("modified after encryption started" in l for l in share.out):
            time.sleep(0.05)
        assert any("modified after encryption started" in line for line in share.out), share.out
    finally:
        share.kill()
