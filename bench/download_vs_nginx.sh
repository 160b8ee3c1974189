#!/bin/sh
# Whole-process download benchmark over loopback: curl fetches the same 1 GiB
# file from an `ovd` share and from nginx (sendfile on) in one run. Prints each
# server's throughput (median of three), the ratio ovd / nginx for a full and a
# ranged download, and the share process's peak resident memory.
#
#   bench/download_vs_nginx.sh [path/to/ovd]
#
# Build ovd in Release mode first, e.g.
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-release --target ovd
# Needs nginx (Debian's nginx-light) and curl. Not a test: run it by hand and
# put the figures in the issue notes.
set -eu

OVD=${1:-build-release/ovd}
SIZE_MIB=${OVD_BENCH_SIZE_MIB:-1024}
PYTHON=/usr/bin/python3
[ -x "$OVD" ] || { echo "ovd not found: $OVD" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "nginx not found (install nginx-light)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ovd-bench-XXXXXX")
OVD_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$OVD_PID" ] && kill "$OVD_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

mkdir -p "$WORK/www" "$WORK/home" "$WORK/nginx/logs"
chmod 755 "$WORK" "$WORK/www"  # the nginx worker runs as an unprivileged user
FILE=$WORK/www/bench.bin
head -c $((SIZE_MIB * 1048576)) /dev/urandom > "$FILE"
chmod 644 "$FILE"
cat "$FILE" > /dev/null  # both servers read from the page cache

free_port() { "$PYTHON" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# nginx: one worker, sendfile, no access log.
NPORT=$(free_port)
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 64; }
http {
  sendfile on;
  tcp_nopush on;
  access_log off;
  client_body_temp_path $WORK/nginx/tmp;
  server { listen 127.0.0.1:$NPORT; root $WORK/www; }
}
CONF
mkdir -p "$WORK/nginx/tmp"
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!

# ovd: a foreground share on loopback; the link is the last "http" word of its output.
OPORT=$(free_port)
HOME=$WORK/home OVD_STORAGE_LOCATION=$WORK/home OVD_TUNNEL_DOMAIN=127.0.0.1 OVD_LOGGING_LEVEL=WARNING \
  FILESHARE_TEST=http://127.0.0.1:9 TUNNEL_TOKEN_SERVER_URL=http://127.0.0.1:9 \
  "$OVD" "$FILE" --port "$OPORT" --disable-clipboard > "$WORK/ovd.out" 2>&1 &
OVD_PID=$!

LINK=""
for _ in $(seq 100); do
  LINK=$(grep -o 'http://127\.0\.0\.1:[0-9]*/[A-Za-z0-9]*' "$WORK/ovd.out" | head -n 1 || true)
  [ -n "$LINK" ] && break
  sleep 0.1
done
[ -n "$LINK" ] || { echo "the share printed no link:" >&2; cat "$WORK/ovd.out" >&2; exit 1; }
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$NPORT/" && break; sleep 0.1; done

# speed URL [RANGE]: median of three curl runs in bytes per second.
speed() {
  for _ in 1 2 3; do
    if [ $# -gt 1 ]; then
      curl -s -o /dev/null -r "$2" -w '%{speed_download}\n' "$1"
    else
      curl -s -o /dev/null -w '%{speed_download}\n' "$1"
    fi
  done | sort -n | sed -n 2p
}

HALF=$((SIZE_MIB * 524288))
ovd_full=$(speed "$LINK/download")
nginx_full=$(speed "http://127.0.0.1:$NPORT/bench.bin")
ovd_range=$(speed "$LINK/download" "$HALF-")
nginx_range=$(speed "http://127.0.0.1:$NPORT/bench.bin" "$HALF-")
peak_kib=$(awk '/VmHWM/ {print $2}' "/proc/$OVD_PID/status")

"$PYTHON" - "$ovd_full" "$nginx_full" "$ovd_range" "$nginx_range" "$peak_kib" "$SIZE_MIB" <<'PY'
import sys
of, nf, orr, nr = (float(v) for v in sys.argv[1:5])
peak, size = int(sys.argv[5]), int(sys.argv[6])
gb = 1e9
print("file: %d MiB over loopback, curl to /dev/null, median of 3" % size)
print("%-28s %6.2f GB/s" % ("ovd full download", of / gb))
print("%-28s %6.2f GB/s" % ("nginx full download", nf / gb))
print("%-28s %6.2f GB/s" % ("ovd ranged (second half)", orr / gb))
print("%-28s %6.2f GB/s" % ("nginx ranged (second half)", nr / gb))
print("ratio ovd/nginx full:   %.2f" % (of / nf))
print("ratio ovd/nginx ranged: %.2f" % (orr / nr))
print("ovd peak resident memory: %.1f MiB" % (peak / 1024))
PY
