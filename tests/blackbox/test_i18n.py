"""Console messages in Traditional (zh-TW) and Simplified (zh-CN) Chinese: a whole share, its download and
the failure paths (validation, argument errors, reported errors, a download that cannot connect)."""
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import closed_loopback_port
from test_share_serve import finish, start_share

CJK = re.compile(r"[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]")
# What may stay in Latin letters on a translated line: links, paths and file names, options and their
# metavariables, sizes, upper-case names (HTTP, ZIP, E2EE...) and the product's names.
NOT_WORDS = [re.compile(p) for p in (
    r"\b[a-z0-9]+://\S+",                   # links
    r"\S*/\S*",                             # paths
    r"\S+\.[A-Za-z0-9]+\b",                 # file names
    r"(?<![\w-])--?[A-Za-z][\w+-]*(=\S*)?",  # options
    r"\b\d+(\.\d+)?\s?(Bytes|[KMGTPE])\b",  # sizes
    r"\b[A-Z][A-Z0-9_]+\b",                 # upper-case names, metavariables
    r"\b(Ovidrop|ovd)\b",
)]
# Diagnostics (log records and the access log) are not translated.
DIAGNOSTIC = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[|127\.0\.0\.1 - - \[)")


def english_only(line):
    """True for a line that has English words and nothing translated."""
    if CJK.search(line):
        return False
    for pattern in NOT_WORDS:
        line = pattern.sub(" ", line)
    return re.search(r"[A-Za-z]{2,}", line) is not None


def untranslated(text):
    """The English-only lines of `text` that are not diagnostics (a log record runs to the next blank line:
    an error record carries the error's own text on the lines below it)."""
    found, in_record = [], False
    for line in text.splitlines():
        in_record = bool(DIAGNOSTIC.match(line)) or (in_record and line != "")
        if not in_record and english_only(line):
            found.append(line)
    return found


def test_the_detector_flags_english_and_passes_links_paths_and_sizes():
    assert english_only("Error: file not found: /tmp/x/missing.txt")
    assert english_only("Please try again or try later.")
    assert english_only("ovd share: error: argument --port: Port 80 is out of valid range (1024-65535)")
    for line in ("http://127.0.0.1:4000/AbCdEfGh", "", "  [--proxy PROXY] [--hook WEBHOOK_URL] [FILE ...]",
                 "錯誤：找不到檔案：/tmp/missing.txt", "进度：1M/2M（50.00%），1M/秒"):
        assert not english_only(line), line


# Per language: exact lines of the share, of its download, and the share's end.
SHARE = {
    "zh-TW": {
        "share": ["\U0001f4c1 以 ZIP 分享資料夾 - 傳輸期間請保持資料夾內容不變",
                  "\U0001f510 已啟用端對端加密",
                  "請將下方的連結分享給您想分享檔案的對象。",
                  "請保持應用程式執行，讓收件者可以下載檔案。",
                  "完成後請按 Ctrl+C 結束程式。",
                  "已啟用驗證 - 使用者名稱：ovd",
                  "取件碼：123456"],
        "download": ["\U0001f512 偵測到端對端加密", "總和檢查碼驗證無誤", "已下載：out/docs.zip"],
        "end": ["檔案已傳送完畢。請等收件者完成下載後，再關閉應用程式。", "已達到最大下載次數（1），正在關閉伺服器。"],
    },
    "zh-CN": {
        "share": ["\U0001f4c1 以 ZIP 分享文件夹 - 传输期间请保持文件夹内容不变",
                  "\U0001f510 已启用端到端加密",
                  "请将下方的链接分享给您想分享文件的对象。",
                  "请保持应用程序运行，以便接收方下载文件。",
                  "完成后请按 Ctrl+C 结束程序。",
                  "已启用认证 - 用户名：ovd",
                  "取件码：123456"],
        "download": ["\U0001f512 检测到端到端加密", "校验和验证通过", "已下载：out/docs.zip"],
        "end": ["文件已发送完毕。请等接收方完成下载后，再关闭应用程序。", "已达到最大下载次数（1），正在关闭服务器。"],
    },
}


@pytest.mark.parametrize("language", SHARE)
def test_a_share_and_its_download_speak_the_language(ovd, language):
    docs = ovd.cwd / "docs"
    docs.mkdir()
    (docs / "a.txt").write_text("hello")
    (docs / "b.bin").write_bytes(bytes(range(256)) * 4096)
    (ovd.cwd / "out").mkdir()
    env = {"OVD_LANGUAGE": language}
    share, link, _ = start_share(ovd, "docs", "--e2ee", "--auth-password", "secret", "--pickup-code", "123456",
                                       "--max-downloads", "1", env=env)
    try:
        got = ovd.run("download", link, "-o", "out/", "--auth-password", "secret", "--pickup-code", "123456",
                      env=env, timeout=120)
    finally:
        code, out, err = finish(share)
    expected = SHARE[language]
    assert got.returncode == 0, got.stdout + got.stderr
    assert code == 0, err
    assert link in out
    for line in expected["share"] + expected["end"]:
        assert line in out, out
    for line in expected["download"]:
        assert line in got.stdout.splitlines(), got.stdout
    assert any(line.startswith(("進度：", "进度：")) for line in out + got.stdout.splitlines())
    assert untranslated("\n".join(out)) == [], out
    assert untranslated(got.stdout + got.stderr) == [], got.stdout + got.stderr


FAILURES = [
    # (arguments, exit status, zh-TW line, zh-CN line); "{cwd}" is the working folder, "{port}" a closed port.
    (["missing.txt"], 1, "錯誤：找不到檔案：{cwd}/missing.txt", "错误：找不到文件：{cwd}/missing.txt"),
    (["--pickup-code", "12345", "a.txt"], 1,
     "錯誤：--pickup-code 必須剛好是 6 位數字", "错误：--pickup-code 必须正好是 6 位数字"),
    (["--auth-user", "bob", "a.txt"], 1,
     "請使用 --auth-password 啟用驗證（未指定時，使用者名稱預設為「ovd」）",
     "请使用 --auth-password 启用认证（未指定时，用户名默认为“ovd”）"),
    (["--port", "80", "a.txt"], 2,
     "ovd share：錯誤：參數 --port：連接埠 80 超出有效範圍（1024-65535）",
     "ovd share：错误：参数 --port：端口 80 超出有效范围（1024-65535）"),
    (["--stdin-cache", "maybe", "-"], 2,
     "ovd share：錯誤：參數 --stdin-cache：無效的選擇：'maybe'（請從 'on', 'off' 中選擇）",
     "ovd share：错误：参数 --stdin-cache：无效的选择：'maybe'（请从 'on', 'off' 中选择）"),
    (["download", "http://127.0.0.1:{port}/AbCdEfGh"], 1,
     "下載失敗：下載網址無效：無法連線到 http://127.0.0.1:{port}/AbCdEfGh：",
     "下载失败：下载网址无效：无法连接到 http://127.0.0.1:{port}/AbCdEfGh："),
    # No relay is reachable: the reported-error form with its hint and support lines.
    (["a.txt"], 1, "糟糕，發生錯誤：無法連線到伺服器", "糟糕，出错了：无法连接服务器"),
    (["a.txt"], 1, "請再試一次，或稍後再試。", "请重试，或稍后再试。"),
]


@pytest.mark.parametrize("language", ["zh-TW", "zh-CN"])
@pytest.mark.parametrize("args, code, hant, hans", FAILURES)
def test_failures_speak_the_language(ovd, language, args, code, hant, hans):
    (ovd.cwd / "a.txt").write_text("x")
    port = closed_loopback_port()
    fill = lambda text: text.replace("{cwd}", str(ovd.cwd)).replace("{port}", str(port))
    r = ovd.run(*[fill(a) for a in args], env={"OVD_LANGUAGE": language})
    text = r.stdout + r.stderr
    assert r.returncode == code, text
    expected = fill(hant if language == "zh-TW" else hans)
    assert any(line.startswith(expected) for line in text.splitlines()), text
    assert untranslated(text) == [], text


# ---------------------------------------------------------------- the catalogue check of the build

SOURCE = """
void f(int n, const char* path) {
  print(_("Hello"));
  print(_f("File: {}", path));
  print(_nf("{} file", "{} files", n, n));
  print(translateFormat("Port {} is busy", n));
  logger().info("Log lines are not extracted: {}", n);
}
"""
COMPLETE = """msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\\n"
"Plural-Forms: nplurals=1; plural=0;\\n"

msgid "Hello"
msgstr "你好"

msgid "File: {}"
msgstr "檔案：{}"

msgid "{} file"
msgid_plural "{} files"
msgstr[0] "{} 個檔案"

msgid "Port {} is busy"
msgstr "連接埠 {} 忙碌中"
"""


@pytest.mark.parametrize("broken, problem", [
    (None, None),
    (('msgid "Hello"\nmsgstr "你好"\n', ""), 'no entry for "Hello"'),
    (('msgstr "你好"', 'msgstr ""'), 'empty translation of "Hello"'),
    (('msgid "Hello"', '#, fuzzy\nmsgid "Hello"'), 'fuzzy entry for "Hello"'),
    (('"檔案：{}"', '"檔案：{name}"'), 'placeholders of the translation of "File: {}" differ'),
    (('"連接埠 {} 忙碌中"', '"連接埠忙碌中"'), 'placeholders of the translation of "Port {} is busy" differ'),
    (('msgid_plural "{} files"\nmsgstr[0] "{} 個檔案"', 'msgstr "{} 個檔案"'), '"{} file" needs plural forms'),
    (('msgstr[0] "{} 個檔案"', 'msgstr[0] "{} 個檔案"\nmsgstr[1] "{} 個檔案"'), 'has 2 plural forms'),
])
def test_the_catalogue_check_fails_on_every_gap(tmp_path, broken, problem):
    """scripts/catalogues.py, run on a small tree: xgettext extracts the wrapped texts (never those of unit
    tests), and each kind of gap in one of the two catalogues fails the check with its own message."""
    source = Path(__file__).resolve().parents[2] / "scripts" / "catalogues.py"
    (tmp_path / "scripts").mkdir()
    shutil.copy(source, tmp_path / "scripts" / "catalogues.py")
    (tmp_path / "src" / "x").mkdir(parents=True)
    (tmp_path / "src" / "x" / "a.cpp").write_text(SOURCE)
    (tmp_path / "src" / "x" / "a_test.cpp").write_text('void t() { print(_("Only in a test")); }\n')
    for language in ("zh_Hant", "zh_Hans"):
        folder = tmp_path / "locales" / language / "LC_MESSAGES"
        folder.mkdir(parents=True)
        text = COMPLETE
        if broken and language == "zh_Hans":
            assert broken[0] in text
            text = text.replace(broken[0], broken[1])
        (folder / "ovd.po").write_text(text)
    r = subprocess.run(["/usr/bin/python3", str(tmp_path / "scripts" / "catalogues.py"), "check",
                        "--template", str(tmp_path / "ovd.pot")], capture_output=True, text=True, cwd=tmp_path)
    template = (tmp_path / "ovd.pot").read_text()
    assert 'msgid "Port {} is busy"' in template and "Only in a test" not in template
    assert "Log lines" not in template
    if problem is None:
        assert r.returncode == 0, r.stderr
    else:
        assert r.returncode == 1
        assert problem in r.stderr and "zh_Hans" in r.stderr and "zh_Hant" not in r.stderr, r.stderr
