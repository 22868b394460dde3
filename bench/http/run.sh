#!/usr/bin/env bash
# Load test of the till's HTTP server on loopback, against nginx serving a
# 2-byte file: requests per second and p99 latency with 64 keep-alive
# connections (wrk), and the resident memory the server adds for 1,000 idle
# keep-alive connections. The servers and the load generator run on disjoint
# CPUs (the first half of those this script may use, and the rest); nginx gets
# one worker per server CPU, as many as our server's event loops, and the
# rounds are interleaved three times, the median of each side kept. Also
# measured, without targets: the real program's "/healthz" and "/login" under
# the same load and its memory for 1,000 idle keep-alive connections.
# Installs wrk and nginx from Debian's packages when missing; builds the bench
# server and the program when missing. Nothing listens beyond 127.0.0.1.
#
#   bench/http/run.sh            (DURATION=10s ROUNDS=3 BUILD_DIR=build)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

BUILD_DIR=${BUILD_DIR:-build}
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}
CONNS=64
IDLE_CONNS=1000
OUR_PORT=${OUR_PORT:-18080}
NGINX_PORT=${NGINX_PORT:-18081}
REAL_PORT=${REAL_PORT:-18082}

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
PROGRAM="$BUILD_DIR/corvane-pos"
if [ ! -x "$SERVER" ] || [ ! -x "$PROGRAM" ]; then
  [ -f "$BUILD_DIR/build.ninja" ] || cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$BUILD_DIR" --target bench_http_server corvane-pos -j "${JOBS:-3}"
fi

# The CPUs this script may run on, split in two: servers on the first half,
# the load generator on the rest (shared when there is only one).
read -r SERVER_CPUS LOAD_CPUS SERVER_N LOAD_N < <(python3 -c '
import os
c = sorted(os.sched_getaffinity(0))
h = max(1, len(c) // 2)
s, l = c[:h], (c[h:] or c)
print(",".join(map(str, s)), ",".join(map(str, l)), len(s), len(l))')
echo "bench: servers on CPUs $SERVER_CPUS, load on CPUs $LOAD_CPUS"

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
worker_processes $SERVER_N;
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

taskset -c "$SERVER_CPUS" "$NGINX" -c "$work/nginx.conf" -p "$work" &
pids+=($!)
wait_port "$NGINX_PORT"

# p99 latency in microseconds, from wrk's --latency table.
p99_us() {
  awk '$1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
       f = (u == "us") ? 1 : (u == "ms") ? 1000 : (u == "s") ? 1000000 : 0; printf "%.0f\n", v * f }' "$1"
}
rps() { awk '/^Requests\/sec:/ { print $2 }' "$1"; }

load() {  # port path name
  taskset -c "$LOAD_CPUS" wrk -t"$LOAD_N" -c"$CONNS" -d2s "http://127.0.0.1:$1$2" >/dev/null
  taskset -c "$LOAD_CPUS" wrk -t"$LOAD_N" -c"$CONNS" -d"$DURATION" --latency "http://127.0.0.1:$1$2" >"$work/$3.txt"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

run_server() {
  taskset -c "$SERVER_CPUS" "$SERVER" "127.0.0.1:$OUR_PORT" >"$work/server.log" 2>&1 &
  server_pid=$!
  pids+=($server_pid)
  wait_port "$OUR_PORT"
}
stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
}
# The real program on a fresh data folder of its own.
run_program() {
  mkdir -p "$work/data"
  (cd "$work" && CV_DATA_DIR="$work/data" CV_LISTEN_ADDR="127.0.0.1:$REAL_PORT" CV_OPEN_BROWSER=0 \
    exec taskset -c "$SERVER_CPUS" "$OLDPWD/$PROGRAM" >"$work/program.log" 2>&1) &
  program_pid=$!
  pids+=($program_pid)
  for _ in $(seq 1 300); do
    if curl -s -o /dev/null "http://127.0.0.1:$REAL_PORT/healthz"; then return 0; fi
    sleep 0.1
  done
  echo "bench: the program did not start" >&2
  cat "$work/program.log" >&2
  return 1
}
stop_program() {
  kill "$program_pid"
  wait "$program_pid" 2>/dev/null || true
}
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# The resident kilobytes a server adds for IDLE_CONNS connections that each
# made one request (path) and stay open and idle while the size is read.
idle_extra_kb() {  # pid port path
  curl -s -o /dev/null "http://127.0.0.1:$2$3"
  sleep 0.5
  local before after
  before=$(rss_kb "$1")
  rm -f "$work/ready" "$work/done"
  mkfifo "$work/ready" "$work/done"
  python3 - "$2" "$IDLE_CONNS" "$work/ready" "$work/done" "$3" <<'PY' &
import socket, sys
port, n, ready, done, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    socks.append(s)
for s in socks:
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(65536)
    head, _, body = got.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(body) < length:
        body += s.recv(65536)
open(ready, "w").write("ready\n")
open(done).read()
for s in socks:
    s.close()
PY
  local client_pid=$!
  pids+=($client_pid)
  read -r _ <"$work/ready"
  sleep 0.5
  after=$(rss_kb "$1")
  echo done >"$work/done"
  wait "$client_pid" || true
  echo $((after - before))
}

run_server
run_program
# A set-up till, so "/login" is the sign-in page rather than the way to the
# first-run form.
curl -s -o /dev/null -H "Origin: http://127.0.0.1:$REAL_PORT" \
  --data "store_name=Bench+shop&pin=1357&pin_confirm=1357" "http://127.0.0.1:$REAL_PORT/api/auth/setup"
for path in /healthz /login; do
  echo "bench: the program answers $path with $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$REAL_PORT$path")"
done
for r in $(seq 1 "$ROUNDS"); do
  load "$NGINX_PORT" /index.txt "nginx-$r"
  load "$OUR_PORT" /index.txt "ours-$r"
  load "$REAL_PORT" /healthz "healthz-$r"
  load "$REAL_PORT" /login "login-$r"
done
stop_server
real_extra_kb=$(idle_extra_kb "$program_pid" "$REAL_PORT" /healthz)
stop_program

# Memory: a fresh bench server.
run_server
extra_kb=$(idle_extra_kb "$server_pid" "$OUR_PORT" /)
stop_server

side() {  # name rps|p99
  for r in $(seq 1 "$ROUNDS"); do
    if [ "$2" = rps ]; then rps "$work/$1-$r.txt"; else p99_us "$work/$1-$r.txt"; fi
  done | median
}
non2xx() { cat "$work/$1"-*.txt | awk '/Non-2xx/ { n += $NF } END { print n + 0 }'; }

awk -v orps="$(side ours rps)" -v nrps="$(side nginx rps)" -v op99="$(side ours p99)" -v np99="$(side nginx p99)" \
    -v hrps="$(side healthz rps)" -v hp99="$(side healthz p99)" -v lrps="$(side login rps)" -v lp99="$(side login p99)" \
    -v hbad="$(non2xx healthz)" -v lbad="$(non2xx login)" -v rx="$real_extra_kb" \
    -v x="$extra_kb" -v n="$IDLE_CONNS" -v c="$CONNS" -v d="$DURATION" -v rounds="$ROUNDS" \
    -v sn="$SERVER_N" -v ln="$LOAD_N" 'BEGIN {
  rr = orps / nrps; pr = op99 / np99; mb = x / 1024
  printf "2-byte answer, %d keep-alive connections, %s per round, median of %d interleaved rounds,\n", c, d, rounds
  printf "servers on %d CPUs (nginx with %d workers), wrk on %d others:\n", sn, sn, ln
  printf "  nginx:        %10.0f req/s   p99 %8.0f us\n", nrps, np99
  printf "  corvane http: %10.0f req/s   p99 %8.0f us\n", orps, op99
  printf "  request rate ratio %.2f (target >= 0.50): %s\n", rr, (rr >= 0.5 ? "ok" : "MISSED")
  printf "  p99 ratio          %.2f (target <= 2.00): %s\n", pr, (pr <= 2.0 ? "ok" : "MISSED")
  printf "the real program under the same load:\n"
  printf "  /healthz:     %10.0f req/s   p99 %8.0f us   (%d answers not 2xx)\n", hrps, hp99, hbad
  printf "  /login:       %10.0f req/s   p99 %8.0f us   (%d answers not 2xx)\n", lrps, lp99, lbad
  printf "idle keep-alive connections: %d\n", n
  printf "  bench server: extra %.1f MB (target < 40 MB): %s\n", mb, (mb < 40 ? "ok" : "MISSED")
  printf "  the program:  extra %.1f MB\n", rx / 1024
  exit (rr >= 0.5 && pr <= 2.0 && mb < 40) ? 0 : 1
}'
