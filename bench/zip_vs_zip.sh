#!/bin/sh
# Compares the folder archive of a folder share with `zip -0 -r - DIR | cat
# >/dev/null` on the same folders, in one run: time to first byte, throughput
# and peak memory of each, with the ratios ours / zip (for the time to first
# byte lower is better, for throughput higher is better). Two folders are
# made under a temporary directory and removed at the end:
#   mixed  2,000 small files (1-16 KiB) and 3 files of 64 MiB
#   many   100,000 small files (1 KiB)
#
#   bench/zip_vs_zip.sh [path/to/ovd_zip_bench]
#
# Build the benchmark in Release mode first, e.g.
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-release --target ovd_zip_bench
# Not a test: run it by hand and put the figures in the issue notes. Targets:
# peak memory under 100 MB for 100,000 files, throughput close to zip -0.
set -eu

BENCH=${1:-build/bench/ovd_zip_bench}
PYTHON=/usr/bin/python3
[ -x "$BENCH" ] || { echo "benchmark program not found: $BENCH" >&2; exit 1; }
command -v zip >/dev/null || { echo "zip not found" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ovd-zip-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

"$PYTHON" - "$BENCH" "$WORK" <<'PY'
import json, os, random, subprocess, sys, time

bench, work = sys.argv[1], sys.argv[2]
rng = random.Random(1)


def make_mixed(root):
    for i in range(2000):
        d = os.path.join(root, "d%02d" % (i % 40))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%04d.bin" % i), "wb") as f:
            f.write(rng.randbytes(rng.randint(1024, 16384)))
    for i in range(3):
        with open(os.path.join(root, "large%d.bin" % i), "wb") as f:
            block = rng.randbytes(1 << 20)
            for _ in range(64):
                f.write(block)


def make_many(root):
    block = rng.randbytes(1024)
    for i in range(100000):
        d = os.path.join(root, "d%03d" % (i % 500))
        if i < 500:
            os.makedirs(d)
        with open(os.path.join(d, "f%06d.txt" % i), "wb") as f:
            f.write(block)


def warm(root):  # both tools read from the page cache
    for d, _, files in os.walk(root):
        for name in files:
            with open(os.path.join(d, name), "rb") as f:
                while f.read(1 << 20):
                    pass


def run_pipeline(first_argv, env=None):
    """first_argv | cat > /dev/null: wall time and the first program's peak RSS (KiB) and stderr."""
    start = time.monotonic()
    devnull = open(os.devnull, "wb")
    producer = subprocess.Popen(first_argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    cat = subprocess.Popen(["cat"], stdin=producer.stdout, stdout=devnull)
    producer.stdout.close()
    err = producer.stderr.read()
    _, status, usage = os.wait4(producer.pid, 0)
    cat.wait()
    elapsed = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) not in (0, 12):  # zip: 12 means "nothing to do"
        sys.exit("%s failed: %s" % (first_argv[0], err.decode(errors="replace")))
    return elapsed, usage.ru_maxrss, err


def zip_first_byte(root):
    start = time.monotonic()
    p = subprocess.Popen(["zip", "-q", "-0", "-r", "-", os.path.basename(root)], cwd=os.path.dirname(root),
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    p.stdout.read(1)
    first = time.monotonic() - start
    p.kill()
    p.wait()
    return first


mib = 1024 * 1024
env = dict(os.environ, READER_CRC_MANIFEST_DIR=os.path.join(work, "manifests"))
for name, make in (("mixed", make_mixed), ("many", make_many)):
    root = os.path.join(work, name)
    os.makedirs(root)
    make(root)
    warm(root)
    ours_time, _, err = run_pipeline([bench, root], env)
    ours = json.loads(err.decode().strip().splitlines()[-1])
    ours_rss = ours["peakRssKiB"]
    zip_time, zip_rss, _ = run_pipeline(["sh", "-c", 'cd "$1" && exec zip -q -0 -r - "$2"', "zip", work, name])
    zip_ttfb = zip_first_byte(root)
    size = ours["bytes"]
    print("%s: %d members, %.1f MiB archive" % (name, ours["members"], size / mib))
    print("  %-28s ours %8.3f s   zip %8.3f s   ratio %.2f" % ("time to first byte", ours["firstByteSeconds"],
                                                                zip_ttfb, ours["firstByteSeconds"] / zip_ttfb))
    print("  %-28s ours %8.3f s" % ("length known after", ours["lengthKnownSeconds"]))
    print("  %-28s ours %8.1f MiB/s zip %8.1f MiB/s ratio %.2f" % ("throughput (whole run)", size / ours_time / mib,
                                                                 size / zip_time / mib, zip_time / ours_time))
    print("  %-28s ours %8.1f MiB   zip %8.1f MiB   (target for 100,000 files: < 100 MB)"
          % ("peak memory", ours_rss / 1024, zip_rss / 1024))
    subprocess.run(["rm", "-rf", root], check=True)
PY
