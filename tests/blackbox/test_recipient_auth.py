"""Recipient verification of a share: pickup codes and public-key proofs, with curl, openssl and ovd download."""
import base64
import json
import subprocess

from test_share_serve import curl, start_share
from test_share_views import answer

DATA = bytes(range(256)) * 800


def test_pickup_code_guards_content_and_locks_out_guessing(ovd):
    (ovd.cwd / "data.bin").write_bytes(DATA)
    share, link, lines = start_share(ovd, "data.bin", "--pickup-code", "123456")
    other, other_link, _ = start_share(ovd, "data.bin", "--pickup-code", "123456")
    try:
        assert "Pickup code: 123456" in share.out or "Pickup code: 123456" in lines
        assert answer(link + "/download")[:3:2] == (401, b"Invalid or missing credentials.")
        for _ in range(2):
            assert curl("-H", "X-OVD-Pickup: 123456", link + "/download").stdout == DATA
        for _ in range(5):
            assert answer("-H", "X-OVD-Pickup: 000000", link + "/download")[0] == 401
        status, headers, body = answer("-H", "X-OVD-Pickup: 123456", link + "/download")
        assert (status, headers["retry-after"], body) == (429, "300", b"Too many failed attempts. Try again in 5 minutes.")
        # Every route that reveals content or keys asks the same guard (and counts its failures).
        statuses = [answer(other_link + args[0], *args[1:])[0]
                    for args in (["/p2p/offer"], ["/p2p/answer", "-d", "{}"], ["/e2ee/init", "-d", "{}"],
                                 ["/e2ee/tags?start=0&count=1"], ["/offer"], ["/download"])]
        assert statuses == [401] * 5 + [429]
    finally:
        share.kill()
        other.kill()


def test_cookie_exchange_and_single_claim(ovd):
    (ovd.cwd / "data.bin").write_bytes(DATA)
    share, link, _ = start_share(ovd, "data.bin", "--pickup-code", "654321")
    try:
        assert answer("-d", '{"verify": "code"}', "-H", "X-OVD-Pickup: 111111", link + "/auth")[:3:2] == \
            (401, b"Invalid pickup code.")
        status, headers, _ = answer("-d", "{}", "-H", "X-OVD-Pickup: 654321", link + "/auth")
        assert status == 204
        cookie = headers["set-cookie"]
        assert cookie.endswith("; HttpOnly; Secure; SameSite=Strict; Max-Age=600; Path=/")
        token = cookie.split(";")[0]
        assert curl("-H", "Cookie: " + token, link + "/download").stdout == DATA
        assert answer("-d", "{}", "-H", "X-OVD-Pickup: 654321", link + "/auth")[:3:2] == \
            (401, b"Pickup already claimed.")
    finally:
        share.kill()


def test_public_key_proof_from_openssl_and_the_download_command(ovd):
    (ovd.cwd / "data.bin").write_bytes(DATA)
    assert ovd.run("keygen", "--name", "bob").returncode == 0
    share, link, _ = start_share(ovd, "data.bin", "--recipient-auth", "pubkey", "--recipient-public-key", "bob.ovdpub")
    try:
        challenges = json.loads(curl(link + "/checksum").stdout)["encryptedChallenges"]
        (ovd.cwd / "challenge.bin").write_bytes(base64.b64decode(challenges[0]))
        plain = subprocess.run(["openssl", "pkeyutl", "-decrypt", "-inkey", str(ovd.cwd / "bob.ovdkey"),
                                "-in", str(ovd.cwd / "challenge.bin"), "-pkeyopt", "rsa_padding_mode:oaep",
                                "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"],
                               capture_output=True, check=True).stdout
        proof = base64.b64encode(plain).decode()
        assert curl("-H", "X-OVD-Proof: " + proof, link + "/download").stdout == DATA
        assert answer("-H", "X-OVD-Proof: %%%not-base64", link + "/download")[0] == 401  # never 500
        (ovd.cwd / "out").mkdir()
        r = ovd.run("download", link, "-o", "out/", "--recipient-private-key", "bob.ovdkey", timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        assert (ovd.cwd / "out" / "data.bin").read_bytes() == DATA
    finally:
        share.kill()
