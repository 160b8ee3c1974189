#!/bin/sh
# The share port's direct TLS against OpenSSL's own TLS web server on the
# same 1 GiB file in one run: curl -k fetches the share over https (the
# "Ovidrop direct" identity, sniffed on the share port), over plain http on
# the same port, and from `openssl s_server -WWW` with a P-256 certificate
# like ours. Prints the median of three runs each and the ratios.
#
#   bench/direct_tls_vs_openssl.sh [path/to/ovd]
#
# Build ovd in Release mode first (see bench/download_vs_nginx.sh). Not a
# test: run it by hand and put the figures in the issue notes.
set -eu

OVD=${1:-build-release/ovd}
SIZE_MIB=${OVD_BENCH_SIZE_MIB:-1024}
PYTHON=/usr/bin/python3
[ -x "$OVD" ] || { echo "ovd not found: $OVD" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ovd-bench-XXXXXX")
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

mkdir -p "$WORK/home" "$WORK/www"
FILE=$WORK/www/bench.bin
head -c $((SIZE_MIB * 1048576)) /dev/urandom > "$FILE"
cat "$FILE" > /dev/null

export HOME="$WORK/home" OVD_STORAGE_LOCATION="$WORK/home" OVD_TUNNEL_DOMAIN=127.0.0.1 OVD_LOGGING_LEVEL=WARNING \
  FILESHARE_TEST=http://127.0.0.1:9 TUNNEL_TOKEN_SERVER_URL=http://127.0.0.1:9

"$OVD" "$FILE" --disable-clipboard > "$WORK/share.out" 2>&1 &
PIDS="$PIDS $!"
LINK=""
for _ in $(seq 100); do
  LINK=$(grep -o 'http://127\.0\.0\.1:[0-9]*/[A-Za-z0-9]*' "$WORK/share.out" | head -n 1 || true)
  [ -n "$LINK" ] && break
  sleep 0.1
done
[ -n "$LINK" ] || { echo "the share printed no link" >&2; cat "$WORK/share.out" >&2; exit 1; }
TLS_LINK=$(echo "$LINK" | sed 's|^http:|https:|')

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=baseline -days 1 \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
PORT=$("$PYTHON" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$WORK/www" && exec openssl s_server -quiet -WWW -accept "127.0.0.1:$PORT" -cert "$WORK/cert.pem" \
  -key "$WORK/key.pem") > /dev/null 2>&1 &
PIDS="$PIDS $!"
sleep 0.5

# median of three wall-clock times of a command, in seconds.
median3() {
  for _ in 1 2 3; do
    start=$("$PYTHON" -c 'import time; print(time.monotonic())')
    "$@" > /dev/null 2>>"$WORK/err.log"
    "$PYTHON" -c "import time; print(time.monotonic() - $start)"
  done | sort -n | sed -n 2p
}
rate() { "$PYTHON" -c "print(f'{$SIZE_MIB * 1048576 / $1 / 1e9:.2f}')"; }
fetch() { curl -s -k --noproxy '*' -o /dev/null --fail "$1"; }

tls=$(median3 fetch "$TLS_LINK/download")
plain=$(median3 fetch "$LINK/download")
openssl_tls=$(median3 fetch "https://127.0.0.1:$PORT/bench.bin")

echo "share port, TLS:       $(rate "$tls") GB/s"
echo "share port, plain:     $(rate "$plain") GB/s (TLS costs $("$PYTHON" -c "print(f'{$tls / $plain:.2f}')")x)"
echo "openssl s_server -WWW: $(rate "$openssl_tls") GB/s, ratio ovd/openssl $("$PYTHON" -c "print(f'{$openssl_tls / $tls:.2f}')")"
