#!/bin/sh
# `ovd download` against curl on the same 1 GiB share in one run, plain and
# end-to-end encrypted. Both write to /dev/null (ovd through --stdout, which
# keeps hashing, decryption and the status poller on); curl fetches the same
# bytes (the ciphertext, for the encrypted share). Prints the median of three
# runs each, the ratios, and the peak resident memory of `ovd download`.
#
#   bench/download_vs_curl.sh [path/to/ovd]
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

mkdir -p "$WORK/home"
FILE=$WORK/bench.bin
head -c $((SIZE_MIB * 1048576)) /dev/urandom > "$FILE"
cat "$FILE" > /dev/null

export HOME="$WORK/home" OVD_STORAGE_LOCATION="$WORK/home" OVD_TUNNEL_DOMAIN=127.0.0.1 OVD_LOGGING_LEVEL=WARNING \
  FILESHARE_TEST=http://127.0.0.1:9 TUNNEL_TOKEN_SERVER_URL=http://127.0.0.1:9

# share NAME [ARGS...]: starts a share and prints its link.
share() {
  name=$1; shift
  "$OVD" "$FILE" --disable-clipboard "$@" > "$WORK/$name.out" 2>&1 &
  PIDS="$PIDS $!"
  for _ in $(seq 100); do
    link=$(grep -o 'http://127\.0\.0\.1:[0-9]*/[A-Za-z0-9]*' "$WORK/$name.out" | head -n 1 || true)
    [ -n "$link" ] && { echo "$link"; return; }
    sleep 0.1
  done
  echo "the share printed no link" >&2; cat "$WORK/$name.out" >&2; exit 1
}

PLAIN=$(share plain)
ENC=$(share enc --e2ee)

# median of three wall-clock times of a command, in seconds.
median3() {
  for _ in 1 2 3; do
    start=$("$PYTHON" -c 'import time; print(time.monotonic())')
    "$@" > /dev/null 2>>"$WORK/err.log"
    "$PYTHON" -c "import time; print(time.monotonic() - $start)"
  done | sort -n | sed -n 2p
}
rate() { "$PYTHON" -c "print(f'{$SIZE_MIB * 1048576 / $1 / 1e9:.2f}')"; }

curl_plain=$(median3 curl -s --noproxy '*' -o /dev/null "$PLAIN/download")
ovd_plain=$(median3 "$OVD" download "$PLAIN" --stdout)
curl_enc=$(median3 curl -s --noproxy '*' -o /dev/null "$ENC/download")
ovd_enc=$(median3 "$OVD" download "$ENC" --stdout)
peak=$(/usr/bin/time -f %M "$OVD" download "$ENC" --stdout 2>&1 >/dev/null | tail -n 1)

echo "plain:     curl $(rate "$curl_plain") GB/s, ovd download $(rate "$ovd_plain") GB/s, ratio $("$PYTHON" -c "print(f'{$curl_plain / $ovd_plain:.2f}')")"
echo "encrypted: curl (ciphertext) $(rate "$curl_enc") GB/s, ovd download (decrypting) $(rate "$ovd_enc") GB/s, ratio $("$PYTHON" -c "print(f'{$curl_enc / $ovd_enc:.2f}')")"
echo "ovd download peak RSS (encrypted): $((peak / 1024)) MiB"
