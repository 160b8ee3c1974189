"""A private network and mount namespace that holds a whole relay set-up.

Inside, the loopback interface owns 127.0.0.0/8, binding port 443 works, a
hosts file bind-mounted over /etc/hosts names the test domain's hosts, and a
throwaway CA made with the openssl command line is the only one trusted. A
scenario is a Python script run inside the namespace; it starts ovd-service
and ovd as it needs and prints one JSON object as its last line. Nothing can
leave the namespace.
"""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

DOMAIN = "relay.test"
API_ADDR = "127.0.0.2"      # relay.test, api.relay.test: the API over TLS
CONTROL_ADDR = "127.0.0.3"  # 0.relay.test: the bore control host
FRONT_ADDR = "127.0.0.4"    # {port}.relay.test: the public front (reached with curl --resolve)

SERVICE_BIN = os.environ.get("OVD_SERVICE_BIN") or str(Path(__file__).resolve().parents[2] / "build" / "ovd-service")

# Put at the top of every scenario: helpers to start the service and shares.
PRELUDE = r'''
import json, os, re, signal, subprocess, sys, threading, time
BED = os.environ["BED_DIR"]
DOMAIN = os.environ["BED_DOMAIN"]
FRONT = os.environ["BED_FRONT_ADDR"]
procs = []

def start(argv, env=None, stdin=None):
    p = subprocess.Popen(argv, env=env, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    p.lines = []
    def read():
        for line in p.stdout:
            p.lines.append(line.rstrip("\n"))
    p.reader = threading.Thread(target=read, daemon=True)
    p.reader.start()
    procs.append(p)
    return p

def wait_for(p, pattern, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        for line in list(p.lines):
            m = re.search(pattern, line)
            if m:
                return m
        if p.poll() is not None and not p.reader.is_alive():
            break
        time.sleep(0.05)
    return None

def service(*extra):
    p = start([os.environ["OVD_SERVICE_BIN"], "--domain", DOMAIN,
               "--listen", os.environ["BED_API_ADDR"] + ":443", "--listen", os.environ["BED_CONTROL_ADDR"] + ":443",
               "--listen", FRONT + ":443", "--cert", BED + "/relay.pem", "--key", BED + "/relay.key",
               "--api-listen", "127.0.0.1:8000", *extra])
    assert wait_for(p, r"^Relay: "), p.lines
    return p

def ovd_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("BED_")}
    env.update({"FILESHARE_TEST": "https://" + DOMAIN, "BUILTIN_TUNNELS": DOMAIN, "OVD_SERVICE_DOMAIN": DOMAIN,
                "SSL_CERT_FILE": BED + "/ca.pem", "REQUESTS_CA_BUNDLE": BED + "/ca.pem"})
    env.pop("TUNNEL_TOKEN_SERVER_URL", None)
    env.pop("OVD_TUNNEL_DOMAIN", None)
    env.pop("OVD_TUNNEL_SOCKS5", None)
    env.update(extra)
    return env

def share(*args, env=None, stdin=None):
    p = start([os.environ["OVD_BIN"], *args, "--disable-clipboard"], env=env or ovd_env(), stdin=stdin)
    m = wait_for(p, r"^(https://(\d+)\." + re.escape(DOMAIN) + r"/[A-Za-z0-9]+)$")
    return p, (m.group(1) if m else None), (int(m.group(2)) if m else None)

def fetch(link, *curl_args):
    host = link.split("/")[2]
    return subprocess.run(["curl", "-fsS", "--noproxy", "*", "--cacert", BED + "/ca.pem",
                           "--resolve", host + ":443:" + FRONT, *curl_args, link],
                          capture_output=True, timeout=60)

def finish(result):
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
    for p in procs:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
    print(json.dumps(result))
'''


def make_pki(directory: Path):
    """A CA and a certificate for the domain and *.domain, from the openssl CLI."""
    def run(*argv):
        subprocess.run(["openssl", *argv], check=True, capture_output=True, cwd=directory)
    (directory / "san.cnf").write_text(f"subjectAltName=DNS:{DOMAIN},DNS:*.{DOMAIN}\n")
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
        "-out", "ca.pem", "-days", "2", "-subj", "/CN=Ovidrop Test CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "relay.key",
        "-out", "relay.csr", "-subj", f"/CN={DOMAIN}")
    run("x509", "-req", "-in", "relay.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "relay.pem", "-days", "2", "-extfile", "san.cnf")


class RelayBed:
    def __init__(self, ovd):
        self.ovd = ovd
        self.dir = ovd.root / "bed"
        self.dir.mkdir()
        make_pki(self.dir)
        (self.dir / "hosts").write_text(
            f"127.0.0.1 localhost\n{API_ADDR} {DOMAIN} api.{DOMAIN}\n{CONTROL_ADDR} 0.{DOMAIN}\n")

    def run(self, scenario: str, timeout=180) -> dict:
        env = dict(self.ovd.env)
        env.update({"BED_DIR": str(self.dir), "BED_DOMAIN": DOMAIN, "BED_API_ADDR": API_ADDR,
                    "BED_CONTROL_ADDR": CONTROL_ADDR, "BED_FRONT_ADDR": FRONT_ADDR,
                    "OVD_SERVICE_BIN": SERVICE_BIN, "OVD_BIN": env.get("OVD_BIN") or self.ovd_bin()})
        inner = f"ip link set lo up && mount --bind {self.dir}/hosts /etc/hosts && exec {sys.executable} -"
        proc = subprocess.run(["unshare", "--net", "--mount", "--", "/bin/sh", "-ec", inner],
                              input=PRELUDE + textwrap.dedent(scenario), capture_output=True, text=True,
                              env=env, cwd=self.ovd.cwd, timeout=timeout)
        lines = proc.stdout.strip().splitlines()
        assert proc.returncode == 0 and lines, (proc.stdout, proc.stderr)
        return json.loads(lines[-1])

    @staticmethod
    def ovd_bin():
        from conftest import OVD_BIN
        return OVD_BIN
