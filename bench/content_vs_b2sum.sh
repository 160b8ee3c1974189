#!/bin/sh
# Compares the content layer's checksum path with b2sum on the same 256 MiB
# file, in one run: prints each tool's throughput and the ratio ours / b2sum.
#
#   bench/content_vs_b2sum.sh [path/to/ovd_content_bench]
#
# Build the benchmark in Release mode first, e.g.
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-release --target ovd_content_bench
# Not a test: run it by hand and put the figures in the issue notes.
set -eu

BENCH=${1:-build/bench/ovd_content_bench}
PYTHON=/usr/bin/python3
[ -x "$BENCH" ] || { echo "benchmark program not found: $BENCH" >&2; exit 1; }
command -v b2sum >/dev/null || { echo "b2sum not found" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ovd-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
FILE=$WORK/bench.bin
SIZE=268435456
head -c "$SIZE" /dev/urandom > "$FILE"
cat "$FILE" > /dev/null  # both tools read from the page cache

# b2sum: best of three runs.
best=""
for _ in 1 2 3; do
  start=$(date +%s%N)
  b2sum "$FILE" > /dev/null
  end=$(date +%s%N)
  elapsed=$((end - start))
  if [ -z "$best" ] || [ "$elapsed" -lt "$best" ]; then best=$elapsed; fi
done

OVD_BENCH_FILE=$FILE "$BENCH" --benchmark_format=json --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true > "$WORK/bench.json"

"$PYTHON" - "$WORK/bench.json" "$SIZE" "$best" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
size, b2sum_ns = int(sys.argv[2]), int(sys.argv[3])
rates = {b["run_name"]: b["bytes_per_second"] for b in data["benchmarks"]
         if b.get("aggregate_name") == "median"}
b2 = size / (b2sum_ns / 1e9)
mib = 1024 * 1024
print("%-34s %8.1f MiB/s" % ("b2sum (best of 3)", b2 / mib))
for name, rate in rates.items():
    print("%-34s %8.1f MiB/s" % (name + " (median of 3)", rate / mib))
print("ratio ours/b2sum, read + hash of the file:    %.2f" % (rates["BM_ChecksumFile"] / b2))
print("ratio ours/b2sum, hash only (256 KiB chunks): %.2f" % (rates["BM_ChecksumUpdate"] / b2))
PY
