#!/usr/bin/env bash
# What a kept-alive connection waiting for its next request holds: CONNS
# connections (default 10,000) each make one request of the 650-byte answer
# (our bench server's prepared answer; nginx serves the same bytes from a
# file, 2 workers, access_log off) and then stay open, idle. Per server: the
# resident memory (RSS, and PSS for nginx's processes together) before the
# connections and with them, and the bytes per idle connection; then the
# goal, RSS with the connections <= nginx's + 16 MB.
# usage: bench/idle_conns_vs_nginx.sh [build-dir]   (default build/relwithdebinfo)
# env: CONNS (10000), IO_THREADS (2)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/relwithdebinfo}
. "$root/bench/peer_lib.sh"
bench_setup "$build" bench_http_serve_bench nginx python3
conns=${CONNS:-10000}
threads=${IO_THREADS:-2}
ulimit -n "$(ulimit -Hn)"
bench_tmp
mkdir -p "$tmp/www" "$tmp/nginx"
python3 -c "import sys; sys.stdout.write(''.join(chr(65 + i % 26) for i in range(650)))" >"$tmp/www/650"

"$bin" --serve "$tmp/port" --threads "$threads" --bytes 650 --idle-secs 600 &
ourpid=$!
pids+=($ourpid)
ours=$(port_from "$tmp/port")

nport=$(free_port)
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $threads;
worker_rlimit_nofile 30000;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 12000; }
http {
  access_log off;
  keepalive_timeout 600s;
  keepalive_requests 1000000;
$(nginx_temp_paths "$tmp/nginx")
  server {
    listen 127.0.0.1:$nport backlog=4096;
    root $tmp/www;
    location ~ ^/([0-9]+)/eph/get\$ { try_files /\$1 =404; }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=($!)
sleep 0.5
ngpids() { echo "$(cat "$tmp/nginx/nginx.pid") $(pgrep -P "$(cat "$tmp/nginx/nginx.pid")" | tr '\n' ' ')"; }

# kB of field (Rss or Pss) of the processes, summed.
mem_kb() { for p in $2; do awk -v k="$1:" '$1 == k {print $2}' "/proc/$p/smaps_rollup"; done | awk '{s += $1} END {print s}'; }

# Opens the connections, one request each, then holds them until its
# standard input closes; prints "ready N" once N answers came.
cat >"$tmp/hold.py" <<'PY'
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
req = b"GET /650/eph/get HTTP/1.1\r\nHost: x\r\n\r\n"
socks, ok = [], 0
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    socks.append(s)
for s in socks:
    got = b""
    while b"\r\n\r\n" not in got or len(got) < got.index(b"\r\n\r\n") + 4 + 650:
        b = s.recv(65536)
        if not b:
            break
        got += b
    ok += got.startswith(b"HTTP/1.1 200")
print("ready", ok, flush=True)
sys.stdin.read()
PY

# hold <port> <pids>: "rss_before rss_with pss_before pss_with answered"
hold() {
  local r0 p0 r1 p1 ready
  r0=$(mem_kb Rss "$2"); p0=$(mem_kb Pss "$2")
  coproc H { python3 "$tmp/hold.py" "$1" "$conns"; }
  read -r _ ready <&"${H[0]}"
  sleep 1
  r1=$(mem_kb Rss "$2"); p1=$(mem_kb Pss "$2")
  eval "exec ${H[1]}>&-"
  wait "$H_PID" 2>/dev/null || true
  echo "$r0 $r1 $p0 $p1 $ready"
}
# The idle timeout of our bench server is longer than the run.
read -r or0 or1 op0 op1 ook < <(hold "$ours" "$ourpid")
read -r nr0 nr1 np0 np1 nok < <(hold "$nport" "$(ngpids)")
mb() { awk -v k="$1" 'BEGIN{printf "%.1f", k / 1024}'; }
per() { awk -v a="$1" -v b="$2" -v n="$conns" 'BEGIN{printf "%.0f", (b - a) * 1024 / n}'; }
echo "server  answered  RSS_before_MB  RSS_with_MB  PSS_with_MB  bytes_per_idle_conn(RSS)"
echo "ours    $ook  $(mb "$or0")  $(mb "$or1")  $(mb "$op1")  $(per "$or0" "$or1")"
echo "nginx   $nok  $(mb "$nr0")  $(mb "$nr1")  $(mb "$np1")  $(per "$nr0" "$nr1")"
echo "RSS with $conns idle connections, ours - nginx: $(awk -v a="$or1" -v b="$nr1" 'BEGIN{printf "%.1f", (a - b) / 1024}') MB (goal <= 16)"
