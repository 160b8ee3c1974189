#!/bin/sh
# Every download path beside its baseline, in one run on the same machine
# state (files in the page cache, loopback). Each figure is the median of
# three runs; each ratio is ours / baseline in throughput (higher is better,
# 1.00 is parity):
#
#   encrypted      ovd download --stdout of an --e2ee share / the same file plain
#   receiver       ovd download --stdout, plain / b2sum of the file (the receiver hashes too)
#   to disk        ovd download -o DIR / curl -o DIR from nginx, each followed by sync
#   full           curl of the whole file from the share (hashed there) / b2sum of the file
#   ranged         curl of the second half from the share / the same from nginx (sendfile on)
#   folder ZIP     curl of a 2,000-file folder share / zip -0 -r - of the folder
#
# then the CPU seconds of the receiver, of the share sending the whole file
# and of b2sum (where the two cores go when both ends hash on one machine),
# and the peak resident memory of the share (after serving every download
# above) and of `ovd download` (encrypted).
#
#   bench/download_paths.sh [path/to/ovd]
#
# Build in Release mode first, e.g.
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-release --target ovd
# Needs nginx (Debian's nginx-light), curl, b2sum and zip. Not a test: run it
# by hand and put the figures in the issue notes. OVD_BENCH_SIZE_MIB sets the
# file size (1024 by default).
set -eu

OVD=$(realpath "${1:-build-release/ovd}")
SIZE_MIB=${OVD_BENCH_SIZE_MIB:-1024}
. "$(dirname "$0")/common.sh"
for tool in curl b2sum zip; do
  command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 1; }
done

NGINX_URL=$(start_nginx "$WORK/www")

# The folder: 2,000 files of 1-128 KiB in 40 sub-folders, in the page cache.
"$PYTHON" - "$WORK/tree/folder" <<'PY'
import os, random, sys
rng = random.Random(1)
root = sys.argv[1]
for i in range(2000):
    d = os.path.join(root, "d%02d" % (i % 40))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%04d.bin" % i), "wb") as f:
        f.write(rng.randbytes(rng.randint(1024, 131072)))
PY
find "$WORK/tree" -type f -exec cat {} + > /dev/null

PLAIN=$(bench_share plain)
ENC=$(bench_share enc --e2ee)
FOLDER=$(FILE=$WORK/tree/folder bench_share folder)
mkdir -p "$WORK/out"

"$PYTHON" - "$OVD" "$FILE" "$SIZE_MIB" "$PLAIN" "$ENC" "$FOLDER" "$NGINX_URL" "$WORK" <<'PY'
import os, resource, statistics, subprocess, sys, time

ovd, file, size_mib, plain, enc, folder, nginx, work = sys.argv[1:]
size = int(size_mib) * 1048576
half = size // 2
out = os.path.join(work, "out")
devnull = subprocess.DEVNULL


def clear_out():
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))


def run(argv, **kwargs):
    subprocess.run(argv, check=True, stdout=kwargs.pop("stdout", devnull), stderr=devnull, **kwargs)


cpu_of_last = {}  # name -> median CPU seconds of the last measurement of that kind


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def process_cpu(pid):
    fields = open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def median_seconds(action, prepare=None, cpu=None):
    """Median wall time of three runs; with `cpu` (name, pid or None for the children), also
    records the median CPU seconds of that process (or of the programs run) in cpu_of_last."""
    times, cpus = [], []
    for _ in range(3):
        if prepare:
            prepare()
        before = children_cpu() if cpu and cpu[1] is None else process_cpu(cpu[1]) if cpu else 0
        start = time.monotonic()
        action()
        times.append(time.monotonic() - start)
        if cpu:
            cpus.append((children_cpu() if cpu[1] is None else process_cpu(cpu[1])) - before)
    if cpu:
        cpu_of_last[cpu[0]] = statistics.median(cpus)
    return statistics.median(times)


def curl(url, *extra, output="/dev/null"):
    return lambda: run(["curl", "-sf", "--noproxy", "*", "-o", output, *extra, url])


def ovd_stdout(link):
    return lambda: run([ovd, "download", link, "--stdout"])


def then_sync(action):
    def both():
        action()
        os.sync()
    return both


def folder_bytes():
    return int(subprocess.run(["curl", "-sf", "--noproxy", "*", "-o", "/dev/null", "-w", "%{size_download}",
                               folder + "/download"], check=True, capture_output=True).stdout)


rows = []


def row(name, ours_label, ours, base_label, base, nbytes):
    rows.append((name, ours_label, nbytes / ours / 1e9, base_label, nbytes / base / 1e9, base / ours))


row("encrypted", "ovd download --stdout, e2ee", median_seconds(ovd_stdout(enc)),
    "same, plain", median_seconds(ovd_stdout(plain)), size)
row("receiver", "ovd download --stdout", median_seconds(ovd_stdout(plain), cpu=("receiver", None)),
    "b2sum of the file", median_seconds(lambda: run(["b2sum", file]), cpu=("b2sum", None)), size)
row("to disk", "ovd download -o DIR + sync",
    median_seconds(then_sync(lambda: run([ovd, "download", plain, "-o", out])), clear_out),
    "curl -o DIR (nginx) + sync",
    median_seconds(then_sync(curl(nginx + "/bench.bin", output=os.path.join(out, "bench.bin"))), clear_out),
    size)
clear_out()
plain_pid = open(os.path.join(work, "plain.pid")).read().strip()
row("full", "share, whole file (hashed)", median_seconds(curl(plain + "/download"), cpu=("share", plain_pid)),
    "b2sum of the file", median_seconds(lambda: run(["b2sum", file])), size)
row("ranged", "share, second half", median_seconds(curl(plain + "/download", "-r", "%d-" % half)),
    "nginx, second half", median_seconds(curl(nginx + "/bench.bin", "-r", "%d-" % half)), size - half)
tree = os.path.join(work, "tree")
zipped = folder_bytes()
row("folder ZIP", "share, 2,000 files", median_seconds(curl(folder + "/download")),
    "zip -0 -r - DIR", median_seconds(lambda: run(["zip", "-q", "-0", "-r", "-", "folder"], cwd=tree)), zipped)

share_peak = next(int(l.split()[1]) for l in open("/proc/%s/status" % plain_pid) if l.startswith("VmHWM"))
measured = subprocess.run(["/usr/bin/time", "-f", "%M", ovd, "download", enc, "--stdout"],
                          stdout=devnull, stderr=subprocess.PIPE, check=True)
download_peak = int(measured.stderr.decode().strip().splitlines()[-1])

print("file: %d MiB, folder: 2,000 files (%.0f MiB ZIP); loopback, page cache, median of 3" %
      (int(size_mib), zipped / 1048576))
print("%-11s %-30s %7s   %-28s %7s  %s" % ("path", "ours", "GB/s", "baseline", "GB/s", "ratio"))
for name, ours_label, ours_rate, base_label, base_rate, ratio in rows:
    print("%-11s %-30s %7.2f   %-28s %7.2f  %.2f" % (name, ours_label, ours_rate, base_label, base_rate, ratio))
print("CPU seconds per transfer (median of 3): ovd download --stdout %.2f, the share sending the whole file %.2f, "
      "b2sum %.2f" % (cpu_of_last["receiver"], cpu_of_last["share"], cpu_of_last["b2sum"]))
print("peak RSS: share %.1f MiB (after every download above), ovd download (e2ee) %.1f MiB" %
      (share_peak / 1024, download_peak / 1024))
PY
