"""Sharing a folder: one ZIP archive built while it is sent, its length known up front, any range rebuilt."""
import io
import os
import re
import signal
import stat
import struct
import subprocess
import time
import zipfile
import zlib

from test_share_serve import curl, finish, start_share

PYTHON = "/usr/bin/python3"


def headers(raw: bytes) -> dict:
    head = raw.split(b"\r\n\r\n", 1)[0].decode()
    lines = head.splitlines()
    out = {"status": int(lines[0].split()[1])}
    for line in lines[1:]:
        name, _, value = line.partition(": ")
        out[name.lower()] = value
    return out


def get_range(link, first, last=None):
    spec = f"bytes={first}-" + ("" if last is None else str(last))
    r = curl("-D", "-", "-H", f"Range: {spec}", link + "/download")
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    return headers(head + b"\r\n\r\n"), body


def stop(share):
    if share.poll() is None:
        share.send_signal(signal.SIGINT)
    return finish(share)


def independent_tools_accept(path):
    """unzip, Python's zipfile and 7-Zip all test the archive without error."""
    unzip = subprocess.run(["unzip", "-t", str(path)], capture_output=True, text=True)
    assert unzip.returncode == 0 and "No errors detected" in unzip.stdout, unzip.stdout
    py = subprocess.run([PYTHON, "-m", "zipfile", "-t", str(path)], capture_output=True, text=True)
    assert py.returncode == 0 and "Done testing" in py.stdout and "corrupted" not in py.stdout, py.stdout + py.stderr
    seven = subprocess.run(["7zz", "t", str(path)], capture_output=True, text=True)
    assert seven.returncode == 0 and "Everything is Ok" in seven.stdout, seven.stdout


def segment_probes(archive: bytes):
    """One offset inside every kind of record, found by Python's own ZIP reader."""
    z = zipfile.ZipFile(io.BytesIO(archive))
    probes = {}
    for info in z.infolist():
        data = info.header_offset + 30 + len(info.filename.encode())
        probes.setdefault("local header", info.header_offset + 3)
        if not info.is_dir():
            if info.file_size:
                probes.setdefault("data", data + info.file_size // 2)
            probes.setdefault("descriptor", data + info.file_size + 5)
    eocd = archive.rfind(b"PK\x05\x06")
    central_size, central_start = struct.unpack("<II", archive[eocd + 12:eocd + 20])
    probes["central directory"] = central_start + central_size // 2
    probes["end record"] = len(archive) - 7
    return probes


def crc32_of_zeros(n: int) -> int:
    """zlib.crc32(bytes(n)) without making n bytes: the CRC register's zero-byte step is linear."""
    def times(matrix, vector):
        total, i = 0, 0
        while vector:
            if vector & 1:
                total ^= matrix[i]
            vector >>= 1
            i += 1
        return total

    def square(matrix):
        return [times(matrix, matrix[k]) for k in range(32)]

    odd = [0xEDB88320] + [1 << k for k in range(31)]  # one zero bit
    even = square(odd)
    odd = square(even)  # four zero bits
    register = 0xFFFFFFFF
    while True:
        even = square(odd)
        if n & 1:
            register = times(even, register)
        n >>= 1
        if not n:
            break
        odd = square(even)
        if n & 1:
            register = times(odd, register)
        n >>= 1
        if not n:
            break
    return register ^ 0xFFFFFFFF


def test_folder_length_is_announced_before_content_is_read(ovd):
    docs = ovd.cwd / "docs"
    docs.mkdir()
    a = docs / "a.txt"
    a.write_bytes(b"hello")
    mtime = a.stat().st_mtime
    os.utime(a, (mtime - 3600, mtime))  # an access time before the change time: the next read updates it
    before = a.stat().st_atime

    share, link, lines = start_share(ovd, str(docs))
    try:
        assert "\U0001f4c1 Sharing folder as ZIP - please keep folder contents unchanged during transfer" in lines
        head = headers(curl("-I", link + "/download").stdout)
        assert head["status"] == 200
        assert head["content-length"] == "139" and head["ovd-filename"] == "docs.zip", head
        assert head["content-type"] == "application/zip"
        after_head = a.stat().st_atime

        body = curl(link + "/download").stdout
        assert len(body) == 139
        for offset, signature in ((0, b"PK\x03\x04"), (45, b"PK\x07\x08"), (61, b"PK\x01\x02"), (117, b"PK\x05\x06")):
            assert body[offset:offset + 4] == signature, offset
        assert body[40:45] == b"hello"
        if a.stat().st_atime != before:  # this file system records reads: the HEAD made none
            assert after_head == before
        archive = ovd.cwd / "docs.zip"
        archive.write_bytes(body)
        independent_tools_accept(archive)
        assert zipfile.ZipFile(archive).namelist() == ["docs/a.txt"]
    finally:
        assert stop(share)[0] == 0

    empty = ovd.cwd / "empty"
    empty.mkdir()
    share, link, _ = start_share(ovd, str(empty))
    try:
        assert headers(curl("-I", link + "/download").stdout)["content-length"] == "22"
        body = curl(link + "/download").stdout
        assert body == b"PK\x05\x06" + bytes(18)
        assert zipfile.ZipFile(io.BytesIO(body)).namelist() == []
    finally:
        assert stop(share)[0] == 0


def test_ranges_match_the_full_archive_across_restarts_and_resume(ovd):
    data = ovd.cwd / "data"
    (data / "sub" / "c").mkdir(parents=True)
    (data / "a.bin").write_bytes(os.urandom(700_000))
    (data / "sub" / "b.txt").write_text("bee\n" * 1000)
    (data / "e.txt").write_bytes(b"")
    env = {"TRANSFER_CHUNK_SIZE": "65536"}

    share, link, _ = start_share(ovd, str(data), env=env)
    full = curl(link + "/download").stdout
    probes = segment_probes(full)
    assert set(probes) == {"local header", "data", "descriptor", "central directory", "end record"}

    def check_ranges(link):
        for what, offset in probes.items():
            head, body = get_range(link, offset, offset + 99)
            assert head["status"] == 206, what
            assert head["content-range"] == f"bytes {offset}-{min(offset + 99, len(full) - 1)}/{len(full)}", what
            assert body == full[offset:offset + 100], what
        head, body = get_range(link, probes["descriptor"])  # an open range to the end
        assert body == full[probes["descriptor"]:]

    check_ranges(link)
    assert stop(share)[0] == 0
    manifests = [p for p in ovd.tmp.iterdir() if ".zipcrc." in p.name]
    assert len(manifests) == 1 and manifests[0].name.startswith(".data.")
    assert stat.S_IMODE(manifests[0].stat().st_mode) == 0o600

    # A fresh process: CRCs from the manifest, then without one (read again).
    for extra in ({}, {"READER_STORE_CRC_MANIFEST": "0"}):
        share, link, _ = start_share(ovd, str(data), env={**env, **extra})
        assert headers(curl("-I", link + "/download").stdout)["content-length"] == str(len(full))
        check_ranges(link)
        assert stop(share)[0] == 0

    # An interrupted download resumed by curl ends identical.
    share, link, _ = start_share(ovd, str(data), env={**env, "READER_STORE_CRC_MANIFEST": "0"})
    target = ovd.cwd / "resumed.zip"
    broken = subprocess.run(["curl", "-s", "--noproxy", "*", "-o", str(target),
                             link + "/download?disconnect-after=100000"], timeout=30)
    assert broken.returncode != 0 and 0 < target.stat().st_size < len(full)
    resumed = subprocess.run(["curl", "-s", "--noproxy", "*", "-C", "-", "-o", str(target), link + "/download"],
                             timeout=30)
    assert resumed.returncode == 0
    assert target.read_bytes() == full
    independent_tools_accept(target)
    assert stop(share)[0] == 0


def test_sparse_file_at_the_zip64_limit(ovd):
    big = ovd.cwd / "big"
    big.mkdir()
    size = 4_294_967_295
    with open(big / "huge.bin", "wb") as f:
        f.truncate(size)
    name = b"big/huge.bin"
    total = (30 + len(name)) + size + 24 + (46 + len(name) + 20) + 56 + 20 + 22

    share, link, _ = start_share(ovd, str(big))
    try:
        started = time.time()
        head = headers(curl("-I", link + "/download").stdout)
        assert time.time() - started < 1.0
        assert head["content-length"] == str(total)

        tail_start = total - 201
        head, tail = get_range(link, tail_start)
        assert head["status"] == 206 and len(tail) == 201
        assert tail[0] == 0  # the last byte of the file's data
        crc = crc32_of_zeros(size)
        assert crc32_of_zeros(100_000) == zlib.crc32(bytes(100_000))

        descriptor = tail[1:25]
        assert descriptor[:4] == b"PK\x07\x08"
        assert struct.unpack("<IQQ", descriptor[4:]) == (crc, size, size)

        central = tail[25:25 + 46 + len(name) + 20]
        assert central[:4] == b"PK\x01\x02"
        made_by, needed, flags, method = struct.unpack("<HHHH", central[4:12])
        assert (made_by, needed, flags, method) == (45, 45, 0x0808, 0)
        assert struct.unpack("<III", central[16:28]) == (crc, 0xFFFFFFFF, 0xFFFFFFFF)
        assert struct.unpack("<HH", central[28:32]) == (len(name), 20)
        assert struct.unpack("<I", central[42:46]) == (0,)
        assert central[46:46 + len(name)] == name
        assert struct.unpack("<HHQQ", central[46 + len(name):]) == (1, 16, size, size)

        central_start = tail_start + 25
        zip64_end = tail[25 + len(central):25 + len(central) + 56]
        assert zip64_end[:4] == b"PK\x06\x06"
        assert struct.unpack("<QHHIIQQQQ", zip64_end[4:]) == (44, 45, 45, 0, 0, 1, 1, len(central), central_start)
        locator = tail[-42:-22]
        assert locator[:4] == b"PK\x06\x07"
        assert struct.unpack("<IQI", locator[4:]) == (0, central_start + len(central), 1)
        end = tail[-22:]
        assert end[:4] == b"PK\x05\x06"
        assert struct.unpack("<HHHHIIH", end[4:]) == (0, 0, 1, 1, len(central), 0xFFFFFFFF, 0)
    finally:
        stop(share)


def test_appending_to_a_member_during_a_transfer_aborts_it(ovd):
    grow = ovd.cwd / "grow"
    grow.mkdir()
    (grow / "a.bin").write_bytes(os.urandom(16 << 20))
    later = grow / "b.txt"
    later.write_bytes(b"12345")
    share, link, _ = start_share(ovd, str(grow))
    try:
        target = ovd.cwd / "partial.zip"
        # At 1 MB/s the sender, even with full socket buffers, reaches b.txt
        # seconds after the first bytes arrive.
        download = subprocess.Popen(["curl", "-s", "--noproxy", "*", "--limit-rate", "1M", "-o", str(target),
                                     link + "/download"])
        # Grow the member only once the transfer is under way (a slow start
        # on a loaded machine must not let the sender see the new size first).
        deadline = time.monotonic() + 20
        while not (target.exists() and target.stat().st_size > 0) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert target.exists() and target.stat().st_size > 0
        with open(later, "ab") as f:
            f.write(b"more")
        assert download.wait(timeout=30) != 0  # the transfer was cut off
        assert target.stat().st_size < (16 << 20) + 200
    finally:
        code, out, _ = stop(share)
    message = f"File size changed during transfer: {later} (expected 5, got 9)"
    assert f"\u26a0\ufe0f  TRANSFER ABORTED: {message}" in out, out
    assert "The shared folder contents changed during the transfer." in out


def test_deflate_mode_streams_first_then_serves_the_cached_archive(ovd):
    docs = ovd.cwd / "docs"
    (docs / "sub").mkdir(parents=True)
    (docs / "text.txt").write_text("compress me\n" * 20000)
    (docs / "sub" / "rand.bin").write_bytes(os.urandom(50_000))
    share, link, _ = start_share(ovd, str(docs), env={"READER_FOLDER_COMPRESSION": "deflate"})
    try:
        first = curl("-D", "-", link + "/download").stdout
        head, _, body = first.partition(b"\r\n\r\n")
        head = headers(head + b"\r\n\r\n")
        assert head.get("transfer-encoding") == "chunked" and "content-length" not in head, head
        assert head["ovd-filename"] == "docs.zip"
        assert len(body) < 200_000  # the text compressed
        archive = ovd.cwd / "deflated.zip"
        archive.write_bytes(body)
        independent_tools_accept(archive)
        with zipfile.ZipFile(archive) as z:
            assert z.getinfo("docs/text.txt").compress_type == zipfile.ZIP_DEFLATED
            assert z.read("docs/text.txt") == (docs / "text.txt").read_bytes()

        second = curl("-D", "-", link + "/download").stdout
        head2, _, body2 = second.partition(b"\r\n\r\n")
        assert headers(head2 + b"\r\n\r\n")["content-length"] == str(len(body))
        assert body2 == body
        head3, _ = get_range(link, 10, 20)
        assert head3["status"] == 416
    finally:
        assert stop(share)[0] == 0
    assert not [p for p in ovd.tmp.iterdir() if p.name.startswith("zip_deflate_")]  # the cache is removed
