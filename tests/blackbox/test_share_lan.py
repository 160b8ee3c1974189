"""LAN shares, inside network namespaces this test creates (never the machine's real interfaces)."""
import os
import shutil
import subprocess
import time

import pytest

from conftest import OVD_BIN
from test_share_serve import Share

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("ip"), reason="needs root and iproute2")


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


@pytest.fixture
def lan():
    """Two namespaces joined by a veth pair: the sender at 10.231.5.1, the recipient at 10.231.5.2."""
    tag = f"{os.getpid() % 10000}"
    sender, recipient = f"ovd-s{tag}", f"ovd-r{tag}"
    veth_s, veth_r = f"ovs{tag}", f"ovr{tag}"
    ip("netns", "add", sender)
    ip("netns", "add", recipient)
    try:
        ip("link", "add", veth_s, "type", "veth", "peer", "name", veth_r)
        ip("link", "set", veth_s, "netns", sender)
        ip("link", "set", veth_r, "netns", recipient)
        for ns, dev, addr in ((sender, veth_s, "10.231.5.1/24"), (recipient, veth_r, "10.231.5.2/24")):
            ip("-n", ns, "addr", "add", addr, "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")
            ip("-n", ns, "link", "set", "lo", "up")
        yield sender, recipient
    finally:
        ip("netns", "del", sender, check=False)
        ip("netns", "del", recipient, check=False)


def test_lan_share_is_reachable_from_another_host(ovd, lan):
    sender, recipient = lan
    data = os.urandom(3 * 1024 * 1024)
    (ovd.cwd / "lan.bin").write_bytes(data)
    env = dict(ovd.env, OVD_TUNNEL_DOMAIN="lan")
    proc = subprocess.Popen(["ip", "netns", "exec", sender, OVD_BIN, "lan.bin",
                             "--disable-clipboard", "--max-downloads", "1"],
                            cwd=ovd.cwd, env=env, text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    share = Share(proc)
    try:
        deadline = time.time() + 20
        link = None
        while time.time() < deadline and not link:
            link = next((l for l in share.out if l.startswith("http://10.231.5.1:")), None)
            time.sleep(0.05)
        assert link, share.out
        got = subprocess.run(["ip", "netns", "exec", recipient, "curl", "-s", "--noproxy", "*", link + "/download"],
                             capture_output=True, timeout=60)
        assert got.stdout == data
        code, out, err = share.finish()
        assert code == 0, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_loopback_lan_host_is_refused(ovd):
    (ovd.cwd / "a.txt").write_text("x")
    r = ovd.run("a.txt", "--disable-clipboard", env={"OVD_TUNNEL_DOMAIN": "lan", "OVD_LAN_HOST": "127.0.0.1"})
    assert r.returncode == 1
    assert "OVD_LAN_HOST" in r.stdout + r.stderr
