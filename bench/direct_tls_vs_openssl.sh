#!/bin/sh
# The share port's direct TLS against OpenSSL's own TLS web server on the
# same 1 GiB file in one run: curl -k fetches the share over https (the
# "Ovidrop direct" identity, sniffed on the share port), over plain http on
# the same port, and from `openssl s_server -WWW` with a P-256 certificate
# like ours. Prints the median of three runs each and the ratios.
#
#   bench/direct_tls_vs_openssl.sh [path/to/ovd]
#
# Build ovd in Release mode first (see bench/download_paths.sh). Not a
# test: run it by hand and put the figures in the issue notes.
set -eu

OVD=${1:-build-release/ovd}
SIZE_MIB=${OVD_BENCH_SIZE_MIB:-1024}
. "$(dirname "$0")/common.sh"

LINK=$(bench_share tls)
TLS_LINK=$(echo "$LINK" | sed 's|^http:|https:|')

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=baseline -days 1 \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
PORT=$("$PYTHON" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$WORK/www" && exec openssl s_server -quiet -WWW -accept "127.0.0.1:$PORT" -cert "$WORK/cert.pem" \
  -key "$WORK/key.pem") > /dev/null 2>&1 &
echo $! > "$WORK/openssl.pid"
sleep 0.5

fetch() { curl -s -k --noproxy '*' -o /dev/null --fail "$1"; }

tls=$(median3 fetch "$TLS_LINK/download")
plain=$(median3 fetch "$LINK/download")
openssl_tls=$(median3 fetch "https://127.0.0.1:$PORT/bench.bin")

echo "share port, TLS:       $(rate "$tls") GB/s"
echo "share port, plain:     $(rate "$plain") GB/s (TLS costs $("$PYTHON" -c "print(f'{$tls / $plain:.2f}')")x)"
echo "openssl s_server -WWW: $(rate "$openssl_tls") GB/s, ratio ovd/openssl $("$PYTHON" -c "print(f'{$openssl_tls / $tls:.2f}')")"
