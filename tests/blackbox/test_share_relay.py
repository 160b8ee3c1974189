"""Shares reachable from anywhere: ovd-service's API and bore relay in a private namespace."""
import os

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
    assert len(got["token"]["token"]) == 43 and got["token"]["expires_in"] == 3600
    assert set(got["version"]) == {"version", "minimum"}
    assert got["untrusted"] == 60  # curl: the peer's certificate cannot be verified
