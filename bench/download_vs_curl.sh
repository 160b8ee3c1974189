#!/bin/sh
# `ovd download` against curl on the same 1 GiB share in one run, plain and
# end-to-end encrypted. Both write to /dev/null (ovd through --stdout, which
# keeps hashing, decryption and the status poller on); curl fetches the same
# bytes (the ciphertext, for the encrypted share). Prints the median of three
# runs each, the ratios, and the peak resident memory of `ovd download`.
# Then both write the plain share to a file on disk, with `sync` inside the
# timing, so that the figure includes getting the bytes onto the disk.
#
#   bench/download_vs_curl.sh [path/to/ovd]
#
# Build ovd in Release mode first (see bench/download_vs_nginx.sh). Not a
# test: run it by hand and put the figures in the issue notes.
set -eu

OVD=${1:-build-release/ovd}
SIZE_MIB=${OVD_BENCH_SIZE_MIB:-1024}
. "$(dirname "$0")/common.sh"

PLAIN=$(bench_share plain)
ENC=$(bench_share enc --e2ee)

curl_plain=$(median3 curl -s --noproxy '*' -o /dev/null "$PLAIN/download")
ovd_plain=$(median3 "$OVD" download "$PLAIN" --stdout)
curl_enc=$(median3 curl -s --noproxy '*' -o /dev/null "$ENC/download")
ovd_enc=$(median3 "$OVD" download "$ENC" --stdout)
# Writes to a fresh folder on the disk that holds the bench folder, then syncs.
DISK=$WORK/disk
to_disk_curl() { rm -rf "$DISK"; mkdir "$DISK"; sync; curl -s --noproxy '*' -o "$DISK/file" "$PLAIN/download"; sync; }
to_disk_ovd() { rm -rf "$DISK"; mkdir "$DISK"; sync; "$OVD" download "$PLAIN" -o "$DISK"; sync; }
curl_disk=$(median3 to_disk_curl)
ovd_disk=$(median3 to_disk_ovd)
rm -rf "$DISK"
peak=$(/usr/bin/time -f %M "$OVD" download "$ENC" --stdout 2>&1 >/dev/null | tail -n 1)

echo "plain:     curl $(rate "$curl_plain") GB/s, ovd download $(rate "$ovd_plain") GB/s, ratio $("$PYTHON" -c "print(f'{$curl_plain / $ovd_plain:.2f}')")"
echo "encrypted: curl (ciphertext) $(rate "$curl_enc") GB/s, ovd download (decrypting) $(rate "$ovd_enc") GB/s, ratio $("$PYTHON" -c "print(f'{$curl_enc / $ovd_enc:.2f}')")"
echo "to disk + sync: curl $(rate "$curl_disk") GB/s, ovd download $(rate "$ovd_disk") GB/s, ratio $("$PYTHON" -c "print(f'{$curl_disk / $ovd_disk:.2f}')")"
echo "ovd download peak RSS (encrypted): $((peak / 1024)) MiB"
