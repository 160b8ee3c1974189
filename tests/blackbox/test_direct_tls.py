"""The share port answers plain HTTP and direct TLS side by side, told apart by the first byte."""
import os
import socket
import subprocess

from test_share_serve import INTRO, curl, finish, start_share


LAX_OPENSSL_CONF = """openssl_conf = init
[init]
ssl_conf = ssl_section
[ssl_section]
system_default = system_default_section
[system_default_section]
MinProtocol = TLSv1
CipherString = DEFAULT@SECLEVEL=0
"""


def s_client(port, *args, env=None):
    """openssl s_client against the share port; standard input is empty, so it closes after the handshake."""
    return subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", *args],
                          input=b"", capture_output=True, timeout=30, env={**os.environ, **(env or {})})


def test_tls_and_plain_http_on_the_share_port(ovd):
    data = bytes(range(256)) * 8192 + b"end"  # 2 MiB and a bit
    path = ovd.cwd / "data.bin"
    path.write_bytes(data)
    # An OpenSSL configuration that would allow any old protocol and cipher:
    # only the share's own minimum refuses TLS 1.1 below.
    lax = ovd.cwd / "lax-openssl.cnf"
    lax.write_text(LAX_OPENSSL_CONF)
    share, link, lines = start_share(ovd, str(path), "--max-downloads", "2", env={"OPENSSL_CONF": str(lax)})
    port = link.split(":")[2].split("/")[0]
    try:
        hello = s_client(port, "-servername", "localhost")
        assert hello.returncode == 0, hello.stderr
        out = hello.stdout.decode()
        assert "subject=CN = Ovidrop direct" in out and "issuer=CN = Ovidrop direct" in out, out
        assert "Protocol  : TLSv1.3" in out or "New, TLSv1.3" in out, out

        # TLS 1.1 is refused even when the client would accept any cipher.
        old = s_client(port, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", env={"OPENSSL_CONF": str(lax)})
        assert old.returncode != 0
        assert "Cipher is (NONE)" in old.stdout.decode(), old

        over_tls = curl("-k", link.replace("http://", "https://") + "/download")
        assert over_tls.returncode == 0 and over_tls.stdout == data
        plain = curl(link + "/download")
        assert plain.returncode == 0 and plain.stdout == data
    except BaseException:
        share.kill()
        raise
    # Both downloads count, whichever way they came: the share ends as usual.
    code, out, err = finish(share)
    assert code == 0, err
    assert INTRO in lines
    assert "Maximum downloads (2) reached. Shutting down server." in out
    uid = link.rsplit("/", 1)[1]
    assert err.count(f'"GET /{uid}/download HTTP/1.1" 200 {len(data)}') == 2, err


def test_silent_connection_is_dropped_after_the_probe_time_out(ovd):
    path = ovd.cwd / "note.txt"
    path.write_bytes(b"hello")
    share, link, _ = start_share(ovd, str(path), env={"DIRECT_TLS_PROBE_TIMEOUT_SECONDS": "1"})
    port = int(link.split(":")[2].split("/")[0])
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=15) as silent:
            assert silent.recv(1) == b""  # closed by the server, long before the socket's own time-out
        # A connection that starts with a request line is plain HTTP, and the server still serves.
        got = curl(link + "/download")
        assert got.returncode == 0 and got.stdout == b"hello"
        assert share.poll() is None
    finally:
        share.kill()
        finish(share)
