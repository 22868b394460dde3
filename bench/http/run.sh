#!/usr/bin/env bash
# Load test of the till's HTTP server on loopback, against nginx serving a
# 2-byte file: requests per second and p99 latency with 64 keep-alive
# connections (wrk), and the resident memory the server adds for 1,000 idle
# keep-alive connections. Installs wrk and nginx from Debian's packages when
# missing; builds the bench server when missing. Nothing listens beyond 127.0.0.1.
#
#   bench/http/run.sh            (DURATION=10s THREADS=4 BUILD_DIR=build)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

BUILD_DIR=${BUILD_DIR:-build}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-4}
CONNS=64
IDLE_CONNS=1000
OUR_PORT=${OUR_PORT:-18080}
NGINX_PORT=${NGINX_PORT:-18081}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
missing=()
command -v wrk >/dev/null 2>&1 || missing+=(wrk)
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
command -v python3 >/dev/null 2>&1 || missing+=(python3)
if [ "${#missing[@]}" -gt 0 ]; then
  echo "bench: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

SERVER="$BUILD_DIR/bench/http/bench_http_server"
if [ ! -x "$SERVER" ]; then
  [ -f "$BUILD_DIR/build.ninja" ] || cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$BUILD_DIR" --target bench_http_server -j "${JOBS:-3}"
fi

ulimit -n 8192
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www"
printf 'ok' >"$work/www/index.txt"
chmod -R a+rX "$work"
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/tmp_body;
  proxy_temp_path $work/tmp_proxy;
  fastcgi_temp_path $work/tmp_fastcgi;
  uwsgi_temp_path $work/tmp_uwsgi;
  scgi_temp_path $work/tmp_scgi;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $work/www;
    location / { }
  }
}
CONF

wait_port() {
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$1/"; then return 0; fi
    sleep 0.1
  done
  echo "bench: nothing answers on port $1" >&2
  return 1
}

"$NGINX" -c "$work/nginx.conf" -p "$work" &
pids+=($!)
wait_port "$NGINX_PORT"

# p99 latency in microseconds, from wrk's --latency table.
p99_us() {
  awk '$1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
       f = (u == "us") ? 1 : (u == "ms") ? 1000 : (u == "s") ? 1000000 : 0; printf "%.0f\n", v * f }' "$1"
}
rps() { awk '/^Requests\/sec:/ { print $2 }' "$1"; }

load() {  # port name
  wrk -t"$THREADS" -c"$CONNS" -d2s "http://127.0.0.1:$1/index.txt" >/dev/null
  wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "http://127.0.0.1:$1/index.txt" >"$work/$2.txt"
}

run_server() {
  "$SERVER" "127.0.0.1:$OUR_PORT" >"$work/server.log" 2>&1 &
  server_pid=$!
  pids+=($server_pid)
  wait_port "$OUR_PORT"
}
stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
}
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

run_server
load "$NGINX_PORT" nginx
load "$OUR_PORT" ours
stop_server

# Memory: a fresh server, then 1,000 connections that each made one request
# and stay open and idle while the resident size is read.
run_server
curl -s -o /dev/null "http://127.0.0.1:$OUR_PORT/"
sleep 0.5
before=$(rss_kb "$server_pid")
mkfifo "$work/ready" "$work/done"
python3 - "$OUR_PORT" "$IDLE_CONNS" "$work/ready" "$work/done" <<'PY' &
import socket, sys
port, n, ready, done = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n")
    socks.append(s)
for s in socks:
    got = b""
    while not got.endswith(b"ok"):
        got += s.recv(4096)
open(ready, "w").write("ready\n")
open(done).read()
for s in socks:
    s.close()
PY
client_pid=$!
pids+=($client_pid)
read -r _ <"$work/ready"
sleep 0.5
after=$(rss_kb "$server_pid")
echo done >"$work/done"
wait "$client_pid" || true
stop_server

ours_rps=$(rps "$work/ours.txt"); nginx_rps=$(rps "$work/nginx.txt")
ours_p99=$(p99_us "$work/ours.txt"); nginx_p99=$(p99_us "$work/nginx.txt")
extra_kb=$((after - before))

awk -v orps="$ours_rps" -v nrps="$nginx_rps" -v op99="$ours_p99" -v np99="$nginx_p99" \
    -v b="$before" -v a="$after" -v x="$extra_kb" -v n="$IDLE_CONNS" -v c="$CONNS" -v d="$DURATION" 'BEGIN {
  rr = orps / nrps; pr = op99 / np99; mb = x / 1024
  printf "2-byte answer, %d keep-alive connections, %s:\n", c, d
  printf "  nginx:        %10.0f req/s   p99 %8.0f us\n", nrps, np99
  printf "  corvane http: %10.0f req/s   p99 %8.0f us\n", orps, op99
  printf "  request rate ratio %.2f (target >= 0.50): %s\n", rr, (rr >= 0.5 ? "ok" : "MISSED")
  printf "  p99 ratio          %.2f (target <= 2.00): %s\n", pr, (pr <= 2.0 ? "ok" : "MISSED")
  printf "idle keep-alive connections: %d\n", n
  printf "  resident %d kB -> %d kB, extra %.1f MB (target < 40 MB): %s\n", b, a, mb, (mb < 40 ? "ok" : "MISSED")
  exit (rr >= 0.5 && pr <= 2.0 && mb < 40) ? 0 : 1
}'
