"""Fixtures for running the built `ovd` binary in an isolated environment.

Every run gets its own HOME, OVD_STORAGE_LOCATION, TMPDIR and working folder,
no proxy variables, and every service address pointing at a closed loopback
port, so nothing a test does can leave the machine or touch the real user's
files.
"""
import os
import socket
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

OVD_BIN = os.environ.get("OVD_BIN") or str(Path(__file__).resolve().parents[2] / "build" / "ovd")

PROXY_VARS = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
              "http_proxy", "https_proxy", "all_proxy", "no_proxy")
# Variables of the outer environment that would change the program's behaviour.
CLEARED_VARS = PROXY_VARS + ("OVD_LOGGING_LEVEL", "OVD_PUBLIC_VERSION", "OVD_PUBLIC_REVISION",
                             "DISABLE_ADDONS", "RAISE_EXCEPTION", "TUNNEL_TOKEN_SERVER_URL",
                             "BUILTIN_TUNNELS", "OVD_TUNNEL_DOMAIN", "STATIC_SERVER",
                             "TRANSFER_CHUNK_SIZE", "OVD_TUNNEL_SOCKS5", "OVD_SERVICE_DOMAIN")


def closed_loopback_port() -> int:
    """A loopback port nothing listens on (bound once, then released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class Result:
    returncode: int
    stdout: str
    stderr: str


class Ovd:
    """Runs `ovd` with an isolated environment rooted at a temporary folder."""

    def __init__(self, root: Path):
        self.root = root
        self.home = root / "home"
        self.storage = root / "storage"
        self.tmp = root / "tmp"
        self.cwd = root / "work"
        for d in (self.home, self.storage, self.tmp, self.cwd):
            d.mkdir(parents=True, exist_ok=True)
        closed = f"http://127.0.0.1:{closed_loopback_port()}"
        env = {k: v for k, v in os.environ.items() if k not in CLEARED_VARS}
        env.update({
            "HOME": str(self.home),
            "OVD_STORAGE_LOCATION": str(self.storage),
            "TMPDIR": str(self.tmp),
            "FILESHARE_TEST": closed,
            "TUNNEL_TOKEN_SERVER_URL": closed,
            # Relay probes and connections go to a closed loopback "proxy":
            # no relay name is ever looked up or dialled.
            "OVD_TUNNEL_SOCKS5": f"127.0.0.1:{closed_loopback_port()}",
            "COLUMNS": "80",
            "LC_ALL": "C.UTF-8",
        })
        self.env = env

    def run(self, *args, env=None, input=None, timeout=60, cwd=None) -> Result:
        full_env = dict(self.env)
        if env:
            full_env.update(env)
        proc = subprocess.run([OVD_BIN, *args], cwd=cwd or self.cwd, env=full_env, input=input,
                              capture_output=True, text=True, timeout=timeout)
        return Result(proc.returncode, proc.stdout, proc.stderr)

    def popen(self, *args, env=None, **kwargs) -> subprocess.Popen:
        full_env = dict(self.env)
        if env:
            full_env.update(env)
        return subprocess.Popen([OVD_BIN, *args], cwd=self.cwd, env=full_env, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


@pytest.fixture
def ovd(tmp_path) -> Ovd:
    return Ovd(tmp_path)
