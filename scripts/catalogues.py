#!/usr/bin/env python3
"""Message catalogues of ovd: extraction, check and update.

  catalogues.py check  [--template FILE]   extract the texts of src/ and check both catalogues
  catalogues.py update                     extract and merge new texts into both catalogues

Texts are found by xgettext with the program's translation wrappers as
keywords (KEYWORDS below). `check` fails (exit status 1) when a text has no
entry in a catalogue, or its entry is empty or fuzzy, or the placeholders of a
translation differ from those of the original: brace fields ({}, {0}, {name},
{value:.2f}) and %(name)s fields compared as multisets, the same rule the
program applies when it loads a catalogue. The build runs `check` (target
ovd_catalogue_check); `update` is for developers: it adds the new texts with
empty translations, to be filled in by hand.
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LANGUAGES = ("zh_Hant", "zh_Hans")
DOMAIN_FILE = "ovd.po"
# The translation wrappers: console/i18n.h (_, _f, _nf, ngettext, N_) and,
# below the translation layer, util/report.h (translate, translateFormat, N_).
KEYWORDS = ("_", "_f", "_nf:1,2", "ngettext:1,2", "N_", "translate", "translateFormat")


def catalogue_path(language):
    return ROOT / "locales" / language / "LC_MESSAGES" / DOMAIN_FILE


def sources():
    """Every source and header of src/ except unit tests and their data, relative to ROOT."""
    found = []
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix not in (".cpp", ".h") or not path.is_file():
            continue
        if path.name.endswith("_test.cpp") or "testdata" in path.parts:
            continue
        found.append(path.relative_to(ROOT).as_posix())
    return found


def extract(template):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as listing:
        listing.write("\n".join(sources()) + "\n")
    try:
        command = ["xgettext", "--from-code=UTF-8", "--language=C++", "--add-location=file", "--sort-by-file",
                   "--package-name=ovidrop", "--directory", str(ROOT), "--files-from", listing.name,
                   "--output", str(template)]
        command += ["--keyword=" + k for k in KEYWORDS]
        subprocess.run(command, check=True)
    finally:
        os.unlink(listing.name)


# ---------------------------------------------------------------- PO files

Entry = collections.namedtuple("Entry", "msgid plural msgstrs fuzzy line")

_STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "\\": "\\", "a": "\a", "b": "\b", "f": "\f", "v": "\v"}


def _unquote(text, path, number):
    match = _STRING.fullmatch(text.strip())
    if not match:
        raise SystemExit(f"{path}:{number}: not a quoted string: {text.strip()}")
    return re.sub(r"\\(.)", lambda m: _ESCAPES.get(m.group(1), m.group(1)), match.group(1))


def parse_po(path):
    """The entries of a PO file by msgid (obsolete "#~" entries left out)."""
    entries = {}
    fields, flags, start, key = {}, set(), 0, None

    def finish():
        if "msgid" in fields:
            forms = [fields[k] for k in sorted(k for k in fields if k.startswith("msgstr"))]
            entries[fields["msgid"]] = Entry(fields["msgid"], fields.get("msgid_plural"), forms,
                                             "fuzzy" in flags, start)

    for number, raw in enumerate(Path(path).read_text(encoding="utf-8").splitlines(), 1):
        line = raw.strip()
        if not line or (line.startswith("#") and not line.startswith("#,")):
            if not line and fields:
                finish()
                fields, flags, key = {}, set(), None
            continue
        if line.startswith("#,"):
            if fields:
                finish()
                fields, key = {}, None
            flags = {f.strip() for f in line[2:].split(",")}
            continue
        if line.startswith('"'):
            if key is None:
                raise SystemExit(f"{path}:{number}: continuation line outside an entry")
            fields[key] += _unquote(line, path, number)
            continue
        word, _, rest = line.partition(" ")
        if word == "msgid" and "msgid" in fields:
            finish()
            fields, flags = {}, set()
        if word not in ("msgid", "msgid_plural", "msgctxt") and not re.fullmatch(r"msgstr(\[\d+\])?", word):
            raise SystemExit(f"{path}:{number}: unexpected line: {line}")
        if word == "msgid":
            start = number
        key = word
        fields[key] = _unquote(rest, path, number)
    if fields:
        finish()
    return entries


def plural_count(entries):
    header = entries.get("")
    match = re.search(r"nplurals\s*=\s*(\d+)", header.msgstrs[0] if header and header.msgstrs else "")
    return int(match.group(1)) if match else None


# ---------------------------------------------------------------- placeholders

def placeholders(text):
    """Brace fields ("{}", "{name:.2f}") and %(name)s fields, sorted; None when a brace is unbalanced."""
    fields, i = [], 0
    while i < len(text):
        c = text[i]
        if c in "{}" and text[i:i + 2] in ("{{", "}}"):
            i += 2
        elif c == "{":
            end = text.find("}", i)
            if end < 0 or "{" in text[i + 1:end]:
                return None
            fields.append("{" + text[i + 1:end] + "}")
            i = end + 1
        elif c == "}":
            return None
        else:
            i += 1
    fields += re.findall(r"%\([A-Za-z_]+\)[sd]", text)
    return sorted(fields)


# ---------------------------------------------------------------- check

def check(template_path):
    template = parse_po(template_path)
    wanted = [e for e in template.values() if e.msgid]
    problems = []
    for language in LANGUAGES:
        path = catalogue_path(language)
        shown = os.path.relpath(path)
        catalogue = parse_po(path)
        nplurals = plural_count(catalogue)
        if nplurals is None:
            problems.append(f"{shown}: the header has no Plural-Forms")
        for original in wanted:
            entry = catalogue.get(original.msgid)
            name = original.msgid if len(original.msgid) <= 70 else original.msgid[:67] + "..."
            if entry is None:
                problems.append(f"{shown}: no entry for \"{name}\"")
                continue
            where = f"{shown}:{entry.line}"
            if entry.fuzzy:
                problems.append(f"{where}: fuzzy entry for \"{name}\"")
            if not entry.msgstrs or any(not form for form in entry.msgstrs):
                problems.append(f"{where}: empty translation of \"{name}\"")
                continue
            if original.plural is not None:
                if entry.plural is None:
                    problems.append(f"{where}: \"{name}\" needs plural forms (msgid_plural)")
                    continue
                if nplurals is not None and len(entry.msgstrs) != nplurals:
                    problems.append(f"{where}: \"{name}\" has {len(entry.msgstrs)} plural forms, "
                                    f"the catalogue declares {nplurals}")
                allowed = [placeholders(original.msgid), placeholders(original.plural)]
            else:
                allowed = [placeholders(original.msgid)]
            for form in entry.msgstrs:
                if placeholders(form) not in allowed:
                    problems.append(f"{where}: placeholders of the translation of \"{name}\" differ: "
                                    f"{placeholders(form)} instead of {allowed[0]}")
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"{len(problems)} catalogue problem(s); add or fix the entries in locales/*/LC_MESSAGES/{DOMAIN_FILE} "
              "(scripts/catalogues.py update adds the missing ones)", file=sys.stderr)
        return 1
    return 0


def update():
    with tempfile.TemporaryDirectory() as folder:
        template = Path(folder) / "ovd.pot"
        extract(template)
        for language in LANGUAGES:
            subprocess.run(["msgmerge", "--quiet", "--update", "--backup=none", "--no-fuzzy-matching",
                            "--add-location=file", "--sort-by-file", str(catalogue_path(language)), str(template)],
                           check=True)
        return check(template)


def main():
    parser = argparse.ArgumentParser(description="Extract, check and update the message catalogues.")
    commands = parser.add_subparsers(dest="command", required=True)
    check_parser = commands.add_parser("check", help="extract the texts and check both catalogues")
    check_parser.add_argument("--template", type=Path, help="where to write the extracted template "
                              "(default: a temporary file)")
    commands.add_parser("update", help="merge new texts into both catalogues, then check")
    args = parser.parse_args()
    if args.command == "update":
        return update()
    if args.template:
        args.template.parent.mkdir(parents=True, exist_ok=True)
        extract(args.template)
        return check(args.template)
    with tempfile.TemporaryDirectory() as folder:
        template = Path(folder) / "ovd.pot"
        extract(template)
        return check(template)


if __name__ == "__main__":
    sys.exit(main())
