"""Program entry: help, version report, parse errors, logging, start-up files."""
import json
import re

import pytest

DESCRIPTION = "Ovidrop makes file sharing fast, simple, and secure."
RECORD = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[(DEBUG|INFO|WARNING|ERROR|CRITICAL)\] [\w.]+: ")


@pytest.mark.parametrize("args", [[], ["--cli"], ["--log-level", "DEBUG"], ["--cli", "--log-level=info"]])
def test_help_when_nothing_to_do(ovd, args):
    r = ovd.run(*args)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("usage: ovd ")
    assert DESCRIPTION in r.stdout
    for command in ("share", "download", "upgrade", "keygen", "daemon", "shares"):
        assert command in r.stdout


def test_version_report(ovd):
    r = ovd.run("--version")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "Ovidrop v4.2.4 (20122)"
    assert lines[1] == ""
    assert "Enabled addons:" in lines
    assert any(l.startswith("Architecture: Linux ") for l in lines)
    assert lines[-1].startswith("Support: https://")
    assert r.stderr == ""  # nothing is logged below WARNING by default


def test_version_overrides_for_tests(ovd):
    r = ovd.run("--version", env={"OVD_PUBLIC_VERSION": "9.9.9", "OVD_PUBLIC_REVISION": "77"})
    assert r.stdout.splitlines()[0] == "Ovidrop v9.9.9 (77)"


@pytest.mark.parametrize("args, message", [
    (["--bogus-flag"], "ovd: error: unrecognized arguments: --bogus-flag"),
    (["a.txt", "b.txt", "--bogus"], "ovd: error: unrecognized arguments: --bogus"),
    (["--log-level", "LOUD"], "ovd: error: argument --log-level: Invalid log level 'LOUD'. "
                              "Valid levels are: DEBUG, INFO, WARNING, ERROR, CRITICAL"),
    (["--vers"], "ovd: error: unrecognized arguments: --vers"),  # no abbreviations
    (["--proxy"], "ovd: error: argument --proxy: expected one argument"),
])
def test_parse_errors_print_usage_and_exit_2(ovd, args, message):
    r = ovd.run(*args)
    assert r.returncode == 2
    assert r.stdout == ""
    err = r.stderr.splitlines()
    assert err[0].startswith("usage: ovd")
    assert err[-1] == message


def test_debug_logging_from_environment_uses_record_format(ovd):
    r = ovd.run("--version", env={"OVD_LOGGING_LEVEL": "debug"})
    assert r.returncode == 0
    records = [l for l in r.stderr.splitlines() if l]
    assert records, "expected log records on standard error"
    assert all(RECORD.match(l) for l in records), records
    assert any("[DEBUG]" in l for l in records)


@pytest.mark.parametrize("args", [["--log-level", "DEBUG", "--version"], ["--version", "--log-level", "debug"]])
def test_log_level_option_in_any_position(ovd, args):
    r = ovd.run(*args)
    assert r.returncode == 0
    assert "[INFO] ovd.cli: Logging level set to" in r.stderr


def test_logging_configuration_file(ovd):
    cfg = ovd.cwd / "logging.json"
    cfg.write_text(json.dumps({"level": "INFO"}))
    r = ovd.run("--log-level", str(cfg), "--version")
    assert r.returncode == 0
    assert f"Logging configured from file: {cfg}" in r.stderr

    cfg.write_text("{broken")
    r = ovd.run("--log-level", str(cfg), "--version")
    assert r.returncode == 0
    assert f"Failed to load logging config from {cfg}:" in r.stdout
    assert "Falling back to default logging level configuration" in r.stdout
    assert f"Invalid logging level '{cfg}', using WARNING as default" in r.stderr


def test_env_file_from_storage_applies_but_not_from_working_folder(ovd):
    (ovd.cwd / ".env").write_text("OVD_LOGGING_LEVEL=DEBUG\n")
    r = ovd.run("--version")
    assert "[DEBUG]" not in r.stderr and "[INFO]" not in r.stderr

    (ovd.storage / ".env").write_text('# comment\nOVD_LOGGING_LEVEL="INFO"\nBROKEN LINE\n')
    r = ovd.run("--version")
    assert "Logging level set to INFO" in r.stderr
    assert ".env line 3: Invalid format (missing =): BROKEN LINE" in r.stderr

    # A variable already exported wins over the file.
    r = ovd.run("--version", env={"OVD_LOGGING_LEVEL": "ERROR"})
    assert "Logging level set to" not in r.stderr


def test_invalid_proxy_is_reported(ovd):
    r = ovd.run("--proxy", "ftp://user:secret@host:21", "--version")
    assert r.returncode == 1
    assert r.stdout.startswith("Error: Invalid proxy format: ")
    assert "secret" not in r.stdout + r.stderr


def test_commands_not_built_yet_fail_clearly(ovd):
    for args in (["daemon", "--status"],):
        r = ovd.run(*args)
        assert r.returncode == 1, args
        assert "is not available in this version" in r.stdout + r.stderr


def test_share_without_a_reachable_relay_reports_the_tunnel(ovd):
    (ovd.cwd / "notes.txt").write_text("hello")
    r = ovd.run("notes.txt", "--disable-clipboard")
    assert r.returncode == 1
    # No relay answers (the test's relay "proxy" is a closed loopback port): the race fails.
    assert "Oops, something went wrong: Failed to connect server" in r.stdout.splitlines(), r.stdout


@pytest.mark.parametrize("language, expected", [("zh-TW", "已啟用的附加元件："), ("zh_CN", "已启用的插件："),
                                                ("../../etc", "Enabled addons:")])
def test_version_report_is_translated(ovd, language, expected):
    r = ovd.run("--version", env={"OVD_LANGUAGE": language})
    assert r.returncode == 0
    assert expected in r.stdout.splitlines()


def test_proxy_that_does_not_parse_fails_the_share(ovd):
    (ovd.cwd / "notes.txt").write_text("hi")
    r = ovd.run("--proxy", "nonsense", "notes.txt")
    assert r.returncode == 1
    assert r.stdout.splitlines()[0] == "Error: Invalid proxy format: nonsense"
