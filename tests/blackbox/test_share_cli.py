"""The share command line: validation rules, wildcards, list files, key generation."""
import os
import stat
import subprocess

import pytest


def write(path, text="x"):
    path.write_text(text)
    return path


@pytest.mark.parametrize("args, code, message", [
    (["a.txt", "b.txt", "--bogus"], 2, "ovd: error: unrecognized arguments: --bogus"),
    (["--port", "80", "a.txt"], 2, "ovd share: error: argument --port: Port 80 is out of valid range (1024-65535)"),
    (["--port", "http", "a.txt"], 2, "ovd share: error: argument --port: Invalid port number: http"),
    (["--max-downloads", "-1", "a.txt"], 2,
     "ovd share: error: argument --max-downloads: Max downloads -1 cannot be negative"),
    (["--timeout", "soon", "a.txt"], 2, "ovd share: error: argument --timeout: Invalid timeout value: soon"),
    (["--stdin-cache", "maybe", "-"], 2,
     "ovd share: error: argument --stdin-cache: invalid choice: 'maybe' (choose from 'on', 'off')"),
    (["share", "*.nothing"], 1, "Error: no files match pattern: *.nothing"),
    (["--pickup-code", "12345", "a.txt"], 1, "Error: --pickup-code must be exactly 6 digits"),
    (["--recipient-auth", "pubkey", "a.txt"], 1, "Use --recipient-public-key alice.ovdpub"),
    (["--recipient-public-key", "missing.ovdpub", "a.txt"], 1, "Error: public key file not found: missing.ovdpub"),
    (["--recipient-public-key", "a.txt", "--recipient-auth", "pickup", "a.txt"], 1,
     "Error: --recipient-public-key requires --recipient-auth pubkey or pubkey+pickup"),
    (["--recipient-email", " ", "a.txt"], 1, "Error: --recipient-email is required with --recipient-auth email"),
    (["--recipient-email", "bob@example.com", "a.txt"], 1, "Use --recipient-otp-api-base to specify one"),
    (["--auth-user", "bob", "a.txt"], 1, "Error: --auth-user requires --auth-password"),
    (["--pause", "50", "a.txt"], 1, "Error: --pause requires --upload"),
    (["--upload", "a.txt"], 1, "Error: --upload option requires Upload addon (not included in this build)"),
    (["--upload", "3 days", "a.txt"], 1, "Error: --upload option requires Upload addon (not included in this build)"),
    (["--vfs", "-"], 1, "Error: --vfs does not support stdin input"),
    (["--vfs", "a.txt", "b.txt"], 1, "Error: --vfs does not support multiple files"),
    (["missing.txt"], 1, "Error: file not found: {cwd}/missing.txt"),
    (["--exclude", "re:(", "a.txt"], 1,
     'Error: Invalid exclude pattern "re:(": missing closing parenthesis (at offset 1)'),
    (["@list-missing.txt"], 1, "Error: file list not found: {cwd}/list-missing.txt"),
    (["share", "--watch", "a.txt", "b.txt"], 2, "ovd share: error: --watch requires exactly one folder"),
    (["share", "--watch", "a.txt"], 2, "ovd share: error: --watch can only be used with a folder"),
    (["share", "--watch", "--upload", "6 hours", "sub"], 1,
     "Error: --upload option requires Upload addon (not included in this build)"),
])
def test_share_validation(ovd, args, code, message):
    write(ovd.cwd / "a.txt")
    write(ovd.cwd / "b.txt")
    (ovd.cwd / "sub").mkdir()
    r = ovd.run(*args)
    out = (r.stdout + r.stderr).replace(str(ovd.cwd), "{cwd}")
    assert r.returncode == code, out
    assert message in out.splitlines(), out


# Without a local tunnel type the share needs a relay, which the tests never reach.
SINGLE = "Oops, something went wrong: Failed to connect server"


@pytest.mark.parametrize("args, expected", [
    (["a.txt"], SINGLE),
    (["share", "*.log"], SINGLE),  # several paths: one archive
    (["@lists/files.txt"], SINGLE),
    (["--pickup-code", "123456", "a.txt"], SINGLE),
    (["--e2ee", "a.txt"], SINGLE),
    (["--log-level", "DEBUG", "a.txt"], SINGLE),
    (["a.txt", "--log-level", "DEBUG"], SINGLE),
    (["a.txt", "--qr", "--json", "out.json", "extra.txt"], SINGLE),
])
def test_valid_share_requests_reach_the_share_step(ovd, args, expected):
    """A valid request gets as far as its reader and tunnel; missing features are refused, never skipped."""
    for name in ("a.txt", "extra.txt", "1.log", "2.log"):
        write(ovd.cwd / name)
    (ovd.cwd / "lists").mkdir()
    write(ovd.cwd / "lists" / "files.txt", "# comment\n\n../a.txt\n../extra.txt\n")
    r = ovd.run(*args)
    assert r.returncode == 1, r.stdout + r.stderr
    assert any(line.startswith(expected) for line in r.stdout.splitlines()), r.stdout


def test_keygen_writes_a_readable_private_key_and_public_key(ovd):
    r = ovd.run("keygen", "--name", "bob")
    assert r.returncode == 0, r.stderr
    key, pub = ovd.cwd / "bob.ovdkey", ovd.cwd / "bob.ovdpub"
    assert r.stdout.splitlines() == [
        "Generated RSA-2048 keypair:",
        f"  Private key : {key}",
        f"  Public key  : {pub}  \u2190 share with sender",
        "Share the public key file with the sender who will use:",
        f"  ovd share file.bin --recipient-auth pubkey --recipient-public-key {pub}",
    ]
    assert stat.S_IMODE(os.stat(key).st_mode) == 0o600
    assert key.read_text().startswith("-----BEGIN PRIVATE KEY-----")
    text = subprocess.run(["openssl", "pkey", "-in", str(key), "-noout", "-text"], capture_output=True, text=True)
    assert text.returncode == 0 and "Private-Key: (2048 bit" in text.stdout
    pub_text = subprocess.run(["openssl", "pkey", "-pubin", "-in", str(pub), "-noout", "-text"],
                              capture_output=True, text=True)
    assert pub_text.returncode == 0 and "Public-Key: (2048 bit)" in pub_text.stdout


def test_keygen_replaces_a_link_instead_of_following_it(ovd):
    victim = write(ovd.root / "victim.txt", "keep me")
    os.symlink(victim, ovd.cwd / "bob.ovdkey")
    assert ovd.run("keygen", "--name", "bob").returncode == 0
    assert victim.read_text() == "keep me"
    assert not os.path.islink(ovd.cwd / "bob.ovdkey")
