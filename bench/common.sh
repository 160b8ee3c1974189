# Shared part of the whole-process share benchmarks; sourced by them once OVD
# and SIZE_MIB are set. Provides:
#   WORK        a temporary folder, removed at exit together with every
#               process whose id was written to "$WORK/NAME.pid"
#   FILE        SIZE_MIB MiB of random bytes in "$WORK/www", in the page cache
#   the environment of a loopback share that never reaches the service
#   bench_share NAME [ARGS...]   starts `ovd FILE ARGS` and prints its link
#   median3 COMMAND...           median of three wall-clock times, seconds
#   rate SECONDS                 SIZE_MIB over SECONDS in GB/s
#   start_nginx ROOT             serves ROOT with nginx and prints its URL
PYTHON=/usr/bin/python3
[ -x "$OVD" ] || { echo "ovd not found: $OVD" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ovd-bench-XXXXXX")
bench_cleanup() {
  for pidfile in "$WORK"/*.pid; do
    [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap bench_cleanup EXIT INT TERM

mkdir -p "$WORK/home" "$WORK/www"
FILE=$WORK/www/bench.bin
head -c $((SIZE_MIB * 1048576)) /dev/urandom > "$FILE"
cat "$FILE" > /dev/null

export HOME="$WORK/home" OVD_STORAGE_LOCATION="$WORK/home" OVD_TUNNEL_DOMAIN=127.0.0.1 OVD_LOGGING_LEVEL=WARNING \
  FILESHARE_TEST=http://127.0.0.1:9 TUNNEL_TOKEN_SERVER_URL=http://127.0.0.1:9

# Runs in a command substitution, so the share's id goes to a file.
bench_share() {
  name=$1; shift
  "$OVD" "$FILE" --disable-clipboard "$@" > "$WORK/$name.out" 2>&1 &
  echo $! > "$WORK/$name.pid"
  for _ in $(seq 100); do
    link=$(grep -o 'http://127\.0\.0\.1:[0-9]*/[A-Za-z0-9]*' "$WORK/$name.out" | head -n 1 || true)
    [ -n "$link" ] && { echo "$link"; return; }
    sleep 0.1
  done
  echo "the share printed no link" >&2; cat "$WORK/$name.out" >&2; exit 1
}

median3() {
  for _ in 1 2 3; do
    start=$("$PYTHON" -c 'import time; print(time.monotonic())')
    "$@" > /dev/null 2>>"$WORK/err.log"
    "$PYTHON" -c "import time; print(time.monotonic() - $start)"
  done | sort -n | sed -n 2p
}

rate() { "$PYTHON" -c "print(f'{$SIZE_MIB * 1048576 / $1 / 1e9:.2f}')"; }

# start_nginx ROOT: serves ROOT with one nginx worker (sendfile on, no access
# log) on a free loopback port and prints its base URL. The worker runs as an
# unprivileged user, so ROOT and the folders above it are made readable.
start_nginx() {
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$nginx_bin" ] || { echo "nginx not found (install nginx-light)" >&2; exit 1; }
  chmod 755 "$WORK" "$1"
  chmod -R a+rX "$1"
  port=$("$PYTHON" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$WORK/nginx/logs" "$WORK/nginx/tmp"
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
  server { listen 127.0.0.1:$port; root $1; }
}
CONF
  "$nginx_bin" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" > "$WORK/nginx/out.log" 2>&1 &
  echo $! > "$WORK/nginx.pid"
  for _ in $(seq 50); do
    curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
  done
  echo "http://127.0.0.1:$port"
}
