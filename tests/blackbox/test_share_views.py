"""The share server's feature endpoints, seen with curl and independent tools."""
import json
import subprocess
import threading
import time

import pytest

from test_share_serve import curl, start_share


def answer(*args):
    """(status, headers in lower case, body) of one curl request."""
    r = curl("-i", *args)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    return int(lines[0].split()[1]), headers, body


@pytest.fixture
def data(ovd):
    content = bytes(range(256)) * 2000
    (ovd.cwd / "data.bin").write_bytes(content)
    return content


def test_checksum_is_published_after_a_whole_transfer(ovd, data):
    share, link, _ = start_share(ovd, "data.bin")
    try:
        status, headers, body = answer(link + "/checksum")
        assert status == 200 and headers["cache-control"] == "no-cache"
        assert json.loads(body) == {"ready": False, "algorithm": "blake2b"}
        curl("-r", "100-", "-o", "/dev/null", link + "/download")  # a ranged transfer publishes nothing
        assert json.loads(answer(link + "/checksum")[2])["ready"] is False
        assert curl(link + "/download").stdout == data
        record = json.loads(answer(link + "/checksum")[2])
        b2sum = subprocess.run(["b2sum"], input=data, capture_output=True, check=True).stdout.split()[0].decode()
        assert record["ready"] and record["checksum"] == b2sum and record["size"] == len(data)
        assert record["transport"] == "http" and record["e2ee"] is False and record["encoding"] == "hex"
    finally:
        share.kill()


def test_encryption_views_answer_404_on_plain_shares_and_400_on_bad_input(ovd, data):
    plain, plain_link, _ = start_share(ovd, "data.bin")
    enc, enc_link, _ = start_share(ovd, "data.bin", "--e2ee")
    try:
        for args in (["/e2ee/manifest"], ["/e2ee/tags?start=0&count=5"], ["/e2ee/init", "-d", "{}"]):
            assert answer(plain_link + args[0], *args[1:])[0] == 404, args
        cases = [
            ("/e2ee/tags?start=x&count=1", [], 400, {"error": "Invalid start/count parameter"}),
            ("/e2ee/tags?start=0&count=0", [], 400, {"error": "Invalid count parameter: 0"}),
            ("/e2ee/tags?start=0&count=99999999999999999999", [], 400, {"error": "Invalid start/count parameter"}),
            ("/e2ee/init", ["-d", "{}"], 400, {"error": "Missing publicKey"}),
            ("/e2ee/init", ["-d", '{"publicKey": "not a key"}'], 400, {"error": "Invalid publicKey"}),
            ("/e2ee/tags?start=0&count=5", [], 200, {"tags": []}),
        ]
        for path, extra, status, body in cases:
            got = answer(enc_link + path, *extra)
            assert (got[0], json.loads(got[2])) == (status, body), path
        manifest = json.loads(answer(enc_link + "/e2ee/manifest")[2])
        assert manifest == {"e2eeEnabled": True, "version": 2, "fileName": "data.bin", "fileSize": len(data),
                            "chunkSize": 262144}
    finally:
        plain.kill()
        enc.kill()


def test_complete_answers_both_forms_with_their_type(ovd, data):
    share, link, _ = start_share(ovd, "data.bin")
    try:
        for body, kind in [({"downloadId": "abc"}, "relay"), ({"peerId": "p1"}, "webrtc"),
                           ({"peerId": "p1", "downloadId": "abc"}, "relay")]:
            status, headers, text = answer("-d", json.dumps(body), link + "/complete")
            assert (status, headers.get("ovd-completetype"), text) == (200, kind, b"OK"), body
        status, headers, _ = answer("-d", "{}", link + "/complete")
        assert status == 200 and "ovd-completetype" not in headers
        assert answer("-I", link + "/complete")[0] == 403
    finally:
        share.kill()


def test_peer_to_peer_views_without_engines(ovd, data):
    share, link, _ = start_share(ovd, "data.bin")
    relayed, relayed_link, _ = start_share(ovd, "data.bin", "--force-relay")
    try:
        assert answer(link + "/offer")[0] == 404  # no WebRTC engine in this build
        assert answer(link + "/offer?simulate-ice-failure=true")[:3:2] == \
            (500, b"Simulated ICE connection failure for testing")
        assert answer(link + "/candidate")[0] == 404 and answer(link + "/p2p/ping")[0] == 404
        assert answer("-I", link + "/offer")[0] == 403 and answer("-I", link + "/p2p/offer")[0] == 403
        for path in ("/offer", "/candidate?peer=x", "/p2p/offer", "/p2p/ping"):
            assert answer(relayed_link + path)[:3:2] == (403, b"Disabled by server policy"), path
        assert answer("-d", "{}", relayed_link + "/complete")[0] == 403
    finally:
        share.kill()
        relayed.kill()


def test_diagnosis_and_debug_log_are_bounded(ovd, data):
    log = ovd.cwd / "diag.jsonl"
    share, link, _ = start_share(ovd, "data.bin", env={"OVD_DIAGNOSIS_LOG": str(log), "JS_LOG_TO_SERVER_DEBUG": "True"})
    plain, plain_link, _ = start_share(ovd, "data.bin")
    try:
        status, _, body = answer(link + "/diagnosis?phase=tail%0Aforged&dl=0123456789abcdef&total=" + "9" * 500)
        assert (status, body) == (200, b"ok")
        record = json.loads(log.read_text().splitlines()[0])
        assert record["phase"] == "tailforged" and record["dl"] == "01234567" and len(record["total"]) == 200
        assert record["type"] == "unknown" and record["source"] == "sw" and record["range_ok"] == "?"
        assert (log.stat().st_mode & 0o777) == 0o600
        status, _, body = answer("-d", json.dumps({"message": "hello\nworld", "sessionId": "browser-session-1"}),
                                 link + "/debug/log")
        assert status == 200 and json.loads(body) == {"status": "success"}
        assert answer("-d", "{}", plain_link + "/debug/log")[0] == 404  # only with its switch
        for _ in range(70):
            curl("-o", "/dev/null", link + "/diagnosis")
        assert len(log.read_text().splitlines()) == 60  # at most 60 reports a minute per share
    finally:
        share.kill()
        plain.kill()
    out = "\n".join(share.out)
    assert "[CLIENT-DEBUG] [INFO] [Session:browser-] User-Agent: curl/" in out
    assert "[CLIENT-DEBUG] [CLIENT] [Session:browser-] helloworld" in out


def test_stalled_download_is_reported_once_through_the_share_link(ovd, data):
    share, link, _ = start_share(ovd, "data.bin", env={"STALL_DETECTION_SECONDS": "1"})
    stalled = subprocess.Popen(["curl", "-s", "--noproxy", "*", "-o", "/dev/null", link + "/download?stall-after=1000"])
    try:
        time.sleep(2.5)
        first = json.loads(answer(link + "/status")[2])
        assert first == {"error": None}
        deadline = time.time() + 10
        while time.time() < deadline and not any("[Diagnosis] Stall" in line for line in share.err):
            time.sleep(0.1)
        answer(link + "/status")
        time.sleep(0.5)
    finally:
        stalled.kill()
        share.kill()
    err = "\n".join(share.err)
    assert err.count("[Status] Server-side stall") == 1, err
    assert "phase=mid-stream written=1000/512000" in err
    # The report went to the share's own link, and that server logged it.
    assert "[Diagnosis] Stall | type=http phase=mid-stream delivered=1000/512000 (0.20%)" in err
    assert "source=server" in err
