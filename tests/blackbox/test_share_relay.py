"""Shares reachable from anywhere: ovd-service's API and bore relay in a private namespace."""
import os
import time

import pytest

from relay_bed import RelayBed

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="network namespaces need root")


@pytest.fixture
def bed(ovd):
    return RelayBed(ovd)


def test_service_api_over_tls(bed):
    got = bed.run('''
        service()
        def get(path):
            r = subprocess.run(["curl", "-sS", "--cacert", BED + "/ca.pem", "https://" + DOMAIN + path],
                               capture_output=True, text=True, timeout=20)
            return json.loads(r.stdout)
        untrusted = subprocess.run(["curl", "-sS", "https://" + DOMAIN + "/api/tunnels"], capture_output=True)
        finish({"tunnels": get("/api/tunnels?size=0&types=bore,web"), "token": get("/api/tunnel/token"),
                "version": get("/version?format=json"), "untrusted": untrusted.returncode})
    ''')
    assert got["tunnels"] == [{"domain": "relay.test", "type": "bore"}]
    # "{expiry}.{nonce}.{signature}": Unix seconds, 16 and 32 bytes in base64url.
    expiry, nonce, mac = got["token"]["token"].split(".")
    assert len(nonce) == 22 and len(mac) == 43 and got["token"]["expires_in"] == 3600
    assert abs(int(expiry) - time.time() - 3600) < 60
    assert set(got["version"]) == {"version", "minimum"}
    assert got["untrusted"] == 60  # curl: the peer's certificate cannot be verified


def test_share_through_the_bore_relay(bed, ovd):
    data = os.urandom(2 * 1024 * 1024 + 5)
    (ovd.cwd / "big.bin").write_bytes(data)
    got = bed.run('''
        svc = service()
        p, link, port = share("big.bin")
        first = fetch(link + "/download")
        # The relay goes away and comes back: the share reconnects with a fresh
        # token and asks for its port again, so the link keeps working.
        svc.send_signal(signal.SIGINT); svc.wait(timeout=10)
        svc = service()
        deadline = time.time() + 30
        again = fetch(link + "/download")
        while again.returncode != 0 and time.time() < deadline:
            time.sleep(0.5)
            again = fetch(link + "/download")
        finish({"link": link, "port": port, "first": first.stdout.hex(), "firstCode": first.returncode,
                "again": again.stdout.hex(), "againCode": again.returncode, "lines": p.lines})
    ''')
    assert got["link"] and got["link"].startswith(f"https://{got['port']}.relay.test/"), got["lines"]
    assert got["firstCode"] == 0 and bytes.fromhex(got["first"]) == data
    assert got["againCode"] == 0 and bytes.fromhex(got["again"]) == data, got["lines"]


def test_download_command_through_the_relay_decrypts_and_verifies(bed, ovd):
    data = os.urandom(1024 * 1024 + 99)
    (ovd.cwd / "secret.bin").write_bytes(data)
    got = bed.run('''
        service()
        p, link, port = share("secret.bin", "--e2ee")
        with open("/etc/hosts", "a") as hosts:  # the front's name, now that its port is known
            hosts.write(FRONT + " " + link.split("/")[2] + "\\n")
        r = subprocess.run([os.environ["OVD_BIN"], "download", link, "-o", BED + "/got.bin"], env=ovd_env(),
                           capture_output=True, text=True, timeout=120)
        body = open(BED + "/got.bin", "rb").read().hex() if r.returncode == 0 else ""
        finish({"code": r.returncode, "out": r.stdout, "err": r.stderr, "got": body})
    ''')
    assert got["code"] == 0, got["out"] + got["err"]
    lines = got["out"].splitlines()
    assert "\U0001f512 End-to-end encryption detected" in lines and "Checksum verified" in lines
    assert bytes.fromhex(got["got"]) == data


def test_refused_token_and_untrusted_relay_fail_the_share(bed, ovd):
    (ovd.cwd / "a.txt").write_text("hello")
    got = bed.run('''
        service()
        # A token server that hands out tokens the relay never issued.
        fake = start([sys.executable, "-c", "\\n".join([
            "import http.server, json",
            "class H(http.server.BaseHTTPRequestHandler):",
            "    def do_GET(self):",
            "        body = json.dumps({'token': 'forged', 'expires_in': 60}).encode()",
            "        self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers()",
            "        self.wfile.write(body)",
            "    def log_message(self, *a): pass",
            "http.server.HTTPServer(('127.0.0.1', 8100), H).serve_forever()"])])
        time.sleep(0.5)
        forged = subprocess.run([os.environ["OVD_BIN"], "a.txt", "--disable-clipboard"], capture_output=True,
                                text=True, timeout=60, env=ovd_env(TUNNEL_TOKEN_SERVER_URL="http://127.0.0.1:8100"))
        env = ovd_env()
        env.pop("SSL_CERT_FILE"); env.pop("REQUESTS_CA_BUNDLE")
        untrusted = subprocess.run([os.environ["OVD_BIN"], "a.txt", "--disable-clipboard"], capture_output=True,
                                   text=True, timeout=60, env=env)
        finish({"forged": [forged.returncode, forged.stdout], "untrusted": [untrusted.returncode, untrusted.stdout]})
    ''')
    for case in ("forged", "untrusted"):
        code, out = got[case]
        assert code == 1, (case, out)
        assert "Please share the link below" not in out, (case, out)
        assert "Oops, something went wrong: Tunnel server temporarily unavailable." in out, (case, out)


def test_relay_connections_through_socks5_and_http_connect_proxies(bed, ovd):
    (ovd.cwd / "p.txt").write_text("through the proxy\n")
    (ovd.cwd / "tinyproxy.conf").write_text(
        "Port 8888\nListen 127.0.0.1\nAllow 127.0.0.1\nConnectPort 443\nTimeout 60\nLogLevel Error\n"
        f'PidFile "{ovd.cwd}/tinyproxy.pid"\n')
    got = bed.run('''
        service()
        start(["microsocks", "-i", "127.0.0.1", "-p", "1080"])
        start(["microsocks", "-i", "127.0.0.1", "-p", "1081", "-u", "alice", "-P", "s3cret"])
        start(["tinyproxy", "-d", "-c", "tinyproxy.conf"])
        time.sleep(0.5)
        results = {}
        for name, proxy in [("socks5", "socks5h://127.0.0.1:1080"), ("socks5-auth", "socks5://alice:s3cret@127.0.0.1:1081"),
                            ("connect", "http://127.0.0.1:8888")]:
            p, link, port = share("p.txt", "--proxy", proxy)
            got = fetch(link + "/download") if link else None
            results[name] = {"link": link, "body": got.stdout.decode() if got else None, "lines": p.lines}
            p.send_signal(signal.SIGINT); p.wait(timeout=15)
        finish(results)
    ''')
    for name in ("socks5", "socks5-auth", "connect"):
        r = got[name]
        assert r["link"] and r["body"] == "through the proxy\n", (name, r["lines"])
        assert any("via proxy" in line for line in r["lines"]), (name, r["lines"])
        assert not any("s3cret" in line for line in r["lines"]), name
