#!/usr/bin/env bash
# What a refused upload costs: our server refusing every upload at its
# streaming bound (503 after the request head, then the lingering close),
# against nginx refusing the same request at once (client_max_body_size ->
# 413). Each connection sends one upload's head and a first piece of its
# body, reads the whole answer and closes (as a client that stops its
# upload at a refusal). Per server, over the same
# connections: CPU per refusal (user+system time of its processes from
# /proc/PID/stat), and in a second pass under strace -c -f the system calls
# per refusal by name. Both servers run on the same cores (SERVER_PIN,
# default 0-1; ours with as many I/O threads, nginx with as many workers),
# the clients on others (CLIENT_PIN, default 2-3).
# usage: bench/refusal_vs_nginx.sh [build-dir]   (default build/relwithdebinfo)
# env: CONNS (20000 per pass), CLIENTS (4 processes at once), ROUNDS (3)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/relwithdebinfo}
. "$root/bench/peer_lib.sh"
bench_setup "$build" bench_upload_serve_bench nginx python3 strace taskset
spin=${SERVER_PIN:-0-1}
cpin=${CLIENT_PIN:-2-3}
conns=${CONNS:-20000}
clients=${CLIENTS:-4}
rounds=${ROUNDS:-3}
cores=$(taskset -c "$spin" nproc)
bench_tmp

mkdir -p "$tmp/ours" "$tmp/nginx"
taskset -c "$spin" "$bin" --serve "$tmp/port" --root "$tmp/ours" --threads "$cores" --refuse-uploads &
ourpid=$!
pids+=($ourpid)
ours=$(port_from "$tmp/port")

nport=$(free_port)
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $cores;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_max_body_size 1k;
$(nginx_temp_paths "$tmp/nginx")
  server {
    listen 127.0.0.1:$nport backlog=4096;
    root $tmp/nginx;
    location / { dav_methods PUT; }
  }
}
CONF
taskset -c "$spin" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=($!)
sleep 0.5
ngpids() { pgrep -P "$(cat "$tmp/nginx/nginx.pid")" | tr '\n' ' '; }

# Connections, each refused once: prints how many got the status wanted.
cat >"$tmp/client.py" <<'PY'
import socket, sys, multiprocessing
port, n, clients, method, want = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
req = (f"{method} /up HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
       f"Content-Length: 10000000\r\n\r\n").encode() + b"u" * 512
def run(k):
    ok = 0
    for _ in range(k):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(req)
        # The whole answer (head and the body of its length), then the close,
        # as a client does that stops its upload at a refusal.
        got = b""
        while True:
            end = got.find(b"\r\n\r\n")
            if end >= 0:
                cl = [l for l in got[:end].split(b"\r\n") if l.lower().startswith(b"content-length:")]
                if cl and len(got) >= end + 4 + int(cl[0].split(b":")[1]):
                    break
            b = s.recv(65536)
            if not b:
                break
            got += b
        s.close()
        ok += got.startswith(b"HTTP/1.1 " + want.encode())
    return ok
with multiprocessing.Pool(clients) as p:
    print(sum(p.map(run, [n // clients] * clients)))
PY
client() { taskset -c "$cpin" python3 "$tmp/client.py" "$1" "$conns" "$clients" "$2" "$3"; }
ticks() { for p in $1; do awk '{print $14 + $15}' "/proc/$p/stat"; done | awk '{s += $1} END {print s}'; }
hz=$(getconf CLK_TCK)

echo "round  ours_us/refusal  nginx_us/refusal  ratio  (answered ours/nginx of $conns)"
sum_o=0; sum_n=0
for r in $(seq "$rounds"); do
  t0=$(ticks "$ourpid"); ok_o=$(client "$ours" POST 503); t1=$(ticks "$ourpid")
  np=$(ngpids)
  n0=$(ticks "$np"); ok_n=$(client "$nport" PUT 413); n1=$(ticks "$np")
  uo=$(awk -v a="$t0" -v b="$t1" -v h="$hz" -v n="$conns" 'BEGIN{printf "%.1f", (b - a) / h * 1e6 / n}')
  un=$(awk -v a="$n0" -v b="$n1" -v h="$hz" -v n="$conns" 'BEGIN{printf "%.1f", (b - a) / h * 1e6 / n}')
  echo "$r  $uo  $un  $(awk -v a="$uo" -v b="$un" 'BEGIN{printf "%.2f", (b > 0 ? a / b : 0)}')  ($ok_o/$ok_n)"
  sum_o=$(awk -v a="$sum_o" -v b="$uo" 'BEGIN{print a+b}')
  sum_n=$(awk -v a="$sum_n" -v b="$un" 'BEGIN{print a+b}')
done
echo "CPU per refusal ours/nginx: $(awk -v a="$sum_o" -v b="$sum_n" 'BEGIN{printf "%.2f", (b > 0 ? a / b : 0)}') (goal <= 1)"

# System calls per refusal, by name (a pass of its own: strace slows the
# server down, not what it calls).
calls() {
  local out=$1 pids=$2 port=$3 method=$4 want=$5 args=()
  for p in $pids; do args+=(-p "$p"); done
  strace -c -f -o "$out" "${args[@]}" &
  local sp=$!
  sleep 1
  client "$port" "$method" "$want" >/dev/null
  kill -INT "$sp"; wait "$sp" 2>/dev/null || true
}
calls "$tmp/ours.strace" "$ourpid" "$ours" POST 503
calls "$tmp/nginx.strace" "$(ngpids)" "$nport" PUT 413
per() { awk -v n="$conns" '$NF ~ /^[a-z_0-9]+$/ && $NF != "total" && $4 ~ /^[0-9]+$/ {
  printf "%s %.2f\n", $NF, $4 / n }' "$1" | sort; }
echo "system calls per refusal (ours | nginx):"
join -a1 -a2 -e 0 -o 0,1.2,2.2 <(per "$tmp/ours.strace") <(per "$tmp/nginx.strace") |
  awk '{printf "  %-14s %6s  %6s\n", $1, $2, $3; o += $2; g += $3} END {printf "  %-14s %6.2f  %6.2f\n", "all", o, g}'
