#!/bin/sh
# Whole-process benchmark of the bore relay: one `ovd` share of a 1 GiB file,
# downloaded with curl once straight from the share server and once through
# ovd-service's relay (TLS front, TLS data connection, bore client), in the
# same run. Prints both throughputs, the ratio, and the CPU seconds per GB
# the sharing `ovd` process spent in each case.
#
#   bench/relay_vs_direct.sh [path/to/ovd [path/to/ovd-service]]
#
# Runs as root inside a private network and mount namespace of its own
# (unshare), so port 443 and the test names stay on this machine. Build in
# Release mode first:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-release --target ovd ovd-service
set -eu

if [ "${OVD_BENCH_INSIDE:-}" != 1 ]; then
  SCRIPT=$(realpath "$0")
  OVD=$(realpath "${1:-build-release/ovd}")
  SERVICE=$(realpath "${2:-build-release/ovd-service}")
  SIZE_MIB=${OVD_BENCH_SIZE_MIB:-1024}
fi
[ -x "$OVD" ] && [ -x "$SERVICE" ] || { echo "build ovd and ovd-service first" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "run as root (network namespace)" >&2; exit 1; }

if [ "${OVD_BENCH_INSIDE:-}" != 1 ]; then
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/ovd-relay-bench-XXXXXX")
  trap 'rm -rf "$WORK"' EXIT INT TERM
  cd "$WORK"
  printf 'subjectAltName=DNS:relay.test,DNS:*.relay.test\n' > san.cnf
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
    -days 2 -subj /CN=bench-ca 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout relay.key -out relay.csr \
    -subj /CN=relay.test 2>/dev/null
  openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out relay.pem -days 2 \
    -extfile san.cnf 2>/dev/null
  printf '127.0.0.1 localhost\n127.0.0.2 relay.test api.relay.test\n127.0.0.3 0.relay.test\n' > hosts
  head -c $((SIZE_MIB * 1048576)) /dev/urandom > bench.bin
  export OVD_BENCH_INSIDE=1 WORK OVD SERVICE SIZE_MIB SCRIPT
  exec unshare --net --mount -- /bin/sh -c \
    "ip link set lo up && mount --bind $WORK/hosts /etc/hosts && exec /bin/sh $SCRIPT"
fi

cd "$WORK"
mkdir -p home
"$SERVICE" --domain relay.test --listen 127.0.0.2:443 --listen 127.0.0.3:443 --listen 127.0.0.4:443 \
  --cert relay.pem --key relay.key --api-listen 127.0.0.1:8000 > service.out 2>&1 &
SERVICE_PID=$!
for _ in $(seq 50); do grep -q '^Relay:' service.out && break; sleep 0.1; done

HOME=$WORK/home OVD_STORAGE_LOCATION=$WORK/home OVD_LOGGING_LEVEL=WARNING FILESHARE_TEST=https://relay.test \
  BUILTIN_TUNNELS=relay.test OVD_SERVICE_DOMAIN=relay.test SSL_CERT_FILE=$WORK/ca.pem \
  REQUESTS_CA_BUNDLE=$WORK/ca.pem "$OVD" bench.bin --port 18080 --disable-clipboard > ovd.out 2>&1 &
OVD_PID=$!
LINK=""
for _ in $(seq 300); do
  LINK=$(grep -o 'https://[0-9]*\.relay\.test/[A-Za-z0-9]*' ovd.out | head -n 1 || true)
  [ -n "$LINK" ] && break
  sleep 0.1
done
[ -n "$LINK" ] || { echo "no link:" >&2; cat ovd.out >&2; kill "$OVD_PID" "$SERVICE_PID"; exit 1; }
HOST=$(echo "$LINK" | cut -d/ -f3)
UID_PATH=$(echo "$LINK" | cut -d/ -f4)
LOCAL_PORT=18080  # the namespace is empty: the port is free

cpu() { awk '{print $14 + $15}' "/proc/$OVD_PID/stat"; }
# run LABEL URL [curl args]: prints "LABEL bytes/s cpu-ticks"
run() {
  label=$1; url=$2; shift 2
  before=$(cpu)
  speed=$(curl -s -o /dev/null -w '%{speed_download}' "$@" "$url")
  after=$(cpu)
  echo "$label $speed $((after - before))"
}
TICKS=$(getconf CLK_TCK)
{
  run direct "http://127.0.0.1:$LOCAL_PORT/$UID_PATH/download"
  run relay "$LINK/download" --cacert ca.pem --resolve "$HOST:443:127.0.0.4"
  run direct "http://127.0.0.1:$LOCAL_PORT/$UID_PATH/download"
  run relay "$LINK/download" --cacert ca.pem --resolve "$HOST:443:127.0.0.4"
} > results.txt
kill -INT "$OVD_PID" "$SERVICE_PID" 2>/dev/null || true
wait 2>/dev/null || true

/usr/bin/python3 - results.txt "$SIZE_MIB" "$TICKS" <<'PY'
import sys
rows = [line.split() for line in open(sys.argv[1])]
size_gb = int(sys.argv[2]) * 1048576 / 1e9
ticks = int(sys.argv[3])
best = {}
for label, speed, cpu in rows:
    speed, cpu = float(speed), int(cpu) / ticks
    if label not in best or speed > best[label][0]:
        best[label] = (speed, cpu)
print("file: %d MiB, best of two runs each" % int(sys.argv[2]))
for label in ("direct", "relay"):
    speed, cpu = best[label]
    print("%-8s %6.2f GB/s   ovd CPU %.2f s/GB" % (label, speed / 1e9, cpu / size_gb))
print("ratio relay/direct: %.2f" % (best["relay"][0] / best["direct"][0]))
PY
