#!/usr/bin/env bash
# Requests per second and latency of our HTTP server answering a precomputed
# 13,000-byte shared buffer, against nginx serving the same bytes from a file;
# all on 127.0.0.1 with free ports, driven by wrk --latency.
# With --service the service itself answers: ephgate, fed a full set (every
# system, about 13 kB doubled) by the loopback caster of
# bench_eph_service_bench, serves /eph/get on its control listener with its
# default I/O threads, and nginx serves the bytes it downloaded.
#
# nginx runs in two configurations: "plain" (sendfile, access_log off, backlog
# 4096) and "tuned" (the small file held open and copied from memory:
# open_file_cache, sendfile off, keepalive_requests 1000000), both with one
# worker per core. For each connection count (1, 64, 1000, 10000) the three
# servers take turns, ROUNDS alternating rounds of DURATION each, so all see
# the same load. Per server and count: min and median req/s, median p50 and
# p99, wrk time-outs and socket errors, listen-queue overflows (the
# TcpExtListenOverflows counter over the runs), CPU per request (user+system
# time of the server's processes from /proc/PID/stat over the requests) and,
# at 10000 connections, the resident memory at the end of the run. Every run
# line carries the load average at its start, as the machine may be shared.
#
# usage: bench/http_vs_nginx.sh [--service] [build-dir]   (default build/relwithdebinfo)
# env: DURATION (10s), ROUNDS (3), CONNS ("1 64 1000 10000"), IO_THREADS (the
# bench server's I/O threads without --service; default: the cores),
# WRK_THREADS (4), PIN (a taskset core list for every process, e.g. 0-7),
# SERVER_PIN and WRK_PIN (core lists of the servers and of wrk apart, e.g.
# 2-5 and 6-7; each defaults to PIN). nginx runs one worker per core the
# servers may use.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
service=0
if [ "${1:-}" = "--service" ]; then service=1; shift; fi
build=${1:-$root/build/relwithdebinfo}
bin=$build/bench/bench_http_serve_bench
[ -x "$bin" ] || bin=$build/bench_http_serve_bench
for p in wrk nginx; do
  command -v "$p" >/dev/null || { echo "SKIP: $p is not installed"; exit 0; }
done
[ "$service" = 1 ] || [ -x "$bin" ] || { echo "bench_http_serve_bench not built in $build"; exit 1; }
server_pin=()
wrk_pin=()
[ -n "${SERVER_PIN:-${PIN:-}}" ] && server_pin=(taskset -c "${SERVER_PIN:-$PIN}")
[ -n "${WRK_PIN:-${PIN:-}}" ] && wrk_pin=(taskset -c "${WRK_PIN:-$PIN}")
cores=$("${server_pin[@]}" nproc)
threads=${IO_THREADS:-$cores}
dur=${DURATION:-10s}
rounds=${ROUNDS:-3}
conns=${CONNS:-1 64 1000 10000}
wrk_threads=${WRK_THREADS:-4}
# 10000 clients and as many server connections: the descriptor limit as high
# as allowed (every process started below inherits it).
ulimit -n "$(ulimit -Hn)"
tmp=$(mktemp -d)
chmod 755 "$tmp"  # nginx workers run as an unprivileged user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

mkdir -p "$tmp/www" "$tmp/plain" "$tmp/tuned"
if [ "$service" = 1 ]; then
  # The service, fed by the bench caster; nginx serves what it downloads.
  caster=$build/bench/bench_eph_service_bench
  [ -x "$caster" ] || caster=$build/bench_eph_service_bench
  svc=$build/src/app/ephgate
  [ -x "$caster" ] && [ -x "$svc" ] || { echo "bench_eph_service_bench or ephgate not built in $build"; exit 1; }
  "$caster" --caster "$tmp/cport" &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$tmp/cport" ] && break; sleep 0.1; done
  ours=$(free_port)
  EPHGATE_CASTER="127.0.0.1:$(cat "$tmp/cport")/RTCM32EPH" EPHGATE_REBUILD_MS=500 \
    "${server_pin[@]}" "$svc" -cmd-addr "127.0.0.1:$ours" >"$tmp/service.log" 2>&1 &
  ours_pid=$!
  pids+=($ours_pid)
  for _ in $(seq 100); do
    curl -sf -o "$tmp/www/get" "http://127.0.0.1:$ours/eph/get" && [ "$(stat -c %s "$tmp/www/get")" -gt 10000 ] && break
    sleep 0.1
  done
  [ "$(stat -c %s "$tmp/www/get" 2>/dev/null || echo 0)" -gt 10000 ] || { echo "the service serves no full set"; tail -20 "$tmp/service.log"; exit 1; }
  # Downloads now stay equal: no new frames arrive (the caster repeats the same set).
  echo "service download: $(stat -c %s "$tmp/www/get") bytes"
else
  "${server_pin[@]}" "$bin" --serve "$tmp/port" --threads "$threads" --bytes 13000 &
  ours_pid=$!
  pids+=($ours_pid)
  for _ in $(seq 50); do [ -s "$tmp/port" ] && break; sleep 0.1; done
  ours=$(cat "$tmp/port")
  python3 -c "import sys; sys.stdout.write(''.join(chr(65 + i % 26) for i in range(13000)))" >"$tmp/www/get"
fi

# nginx_conf <dir> <port> <extra http lines> <extra listen parameters>
nginx_conf() {
  cat >"$1/nginx.conf" <<CONF
worker_processes $cores;
worker_rlimit_nofile 30000;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 12000; }
http {
  access_log off;
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
  default_type application/octet-stream;
$3
  server {
    listen 127.0.0.1:$2 $4;
    root $tmp/www;
    location = /eph/get { try_files /get =404; }
  }
}
CONF
}
plain_port=$(free_port)
tuned_port=$(free_port)
nginx_conf "$tmp/plain" "$plain_port" "  sendfile on;
  tcp_nopush on;" "backlog=4096"
nginx_conf "$tmp/tuned" "$tuned_port" "  sendfile off;
  open_file_cache max=16 inactive=600s;
  keepalive_requests 1000000;" "backlog=4096"
"${server_pin[@]}" nginx -p "$tmp/plain" -c "$tmp/plain/nginx.conf" &
plain_pid=$!
pids+=($plain_pid)
"${server_pin[@]}" nginx -p "$tmp/tuned" -c "$tmp/tuned/nginx.conf" &
tuned_pid=$!
pids+=($tuned_pid)
sleep 0.5
for p in "$plain_port" "$tuned_port"; do
  curl -sf "http://127.0.0.1:$p/eph/get" | cmp -s - "$tmp/www/get" || { echo "nginx does not serve the file"; exit 1; }
done
curl -sf "http://127.0.0.1:$ours/eph/get" | cmp -s - "$tmp/www/get" || { echo "our server does not serve the buffer"; exit 1; }

# The processes of a server: the process and its children (nginx's workers).
procs() { echo "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); }
# User+system clock ticks of the processes.
cpu_ticks() {
  local t=0 p
  for p in $(procs "$1"); do
    t=$((t + $(awk '{print $14 + $15}' /proc/"$p"/stat 2>/dev/null || echo 0)))
  done
  echo "$t"
}
rss_mb() {
  local kb=0 p
  for p in $(procs "$1"); do
    kb=$((kb + $(awk '/^VmRSS/ {print $2}' /proc/"$p"/status 2>/dev/null || echo 0)))
  done
  awk -v k="$kb" 'BEGIN{printf "%.1f", k / 1024}'
}
overflows() { nstat -asz TcpExtListenOverflows | awk '$1=="TcpExtListenOverflows" {print $2}'; }
to_ms() { awk -v v="$1" 'BEGIN { if (v ~ /us$/) { sub(/us/, "", v); print v / 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v); print v } else { sub(/s/, "", v); print v * 1000 } }'; }
hz=$(getconf CLK_TCK)

# run <name> <port> <pid> <conns> <round>: one wrk run; appends
# "rps p50_ms p99_ms timeouts errors overflows cpu_us_per_req rss_mb" to
# $tmp/<name>.<conns>.
run() {
  local name=$1 port=$2 pid=$3 c=$4 t=$wrk_threads
  [ "$c" -lt "$t" ] && t=$c
  local load ov0 cpu0 out rss=- sampler=
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  ov0=$(overflows)
  cpu0=$(cpu_ticks "$pid")
  if [ "$c" -ge 10000 ]; then
    # The resident memory with every connection open: sampled late in the run.
    (sleep "$(awk -v d="${dur%s}" 'BEGIN{print d * 0.8}')"; rss_mb "$pid" >"$tmp/rss") &
    sampler=$!
  fi
  out=$("${wrk_pin[@]}" wrk -t"$t" -c"$c" -d"$dur" --latency "http://127.0.0.1:$port/eph/get" 2>&1 || true)
  if [ -n "$sampler" ]; then
    wait "$sampler"
    rss=$(cat "$tmp/rss")
  fi
  local cpu1 ov1 reqs rps p50 p99 tmo errs cpu
  cpu1=$(cpu_ticks "$pid")
  ov1=$(overflows)
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(to_ms "$(awk '$1=="50%" {print $2}' <<<"$out")")
  p99=$(to_ms "$(awk '$1=="99%" {print $2}' <<<"$out")")
  tmo=$(awk '/Socket errors/ {gsub(",", ""); print $NF}' <<<"$out")
  errs=$(awk '/Socket errors/ {gsub(",", ""); print $4 + $6 + $8}' <<<"$out")
  local non2xx
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  errs=$((${errs:-0} + ${non2xx:-0}))
  cpu=$(awk -v a="$cpu0" -v b="$cpu1" -v hz="$hz" -v n="${reqs:-0}" 'BEGIN{ if (n > 0) printf "%.1f", (b - a) / hz * 1e6 / n; else print "-" }')
  echo "${rps:-0} ${p50:-0} ${p99:-0} ${tmo:-0} $errs $((ov1 - ov0)) $cpu $rss" >>"$tmp/$name.$c"
  printf '%-6s c%-6s round %s  %10s req/s  p50 %8s ms  p99 %8s ms  timeouts %s  errors %s  overflows %s  cpu %s us/req  rss %s MB  (load %s)\n' \
    "$name" "$c" "$5" "${rps:-0}" "${p50:-0}" "${p99:-0}" "${tmo:-0}" "$errs" "$((ov1 - ov0))" "$cpu" "$rss" "$load"
}

servers=("ours $ours $ours_pid" "plain $plain_port $plain_pid" "tuned $tuned_port $tuned_pid")
for c in $conns; do
  for r in $(seq "$rounds"); do
    for s in "${servers[@]}"; do
      # shellcheck disable=SC2086
      run $s "$c" "$r"
    done
  done
done

# Per server and count: min and median req/s, median p50 and p99, summed
# time-outs, errors and overflows, median CPU per request, largest RSS.
med() { sort -g | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }
summary() {
  local f=$tmp/$1.$2
  echo "$(cut -d' ' -f1 "$f" | sort -g | head -1) $(cut -d' ' -f1 "$f" | med) $(cut -d' ' -f2 "$f" | med) \
$(cut -d' ' -f3 "$f" | med) $(awk '{t+=$4; e+=$5; o+=$6} END{print t, e, o}' "$f") $(cut -d' ' -f7 "$f" | med) \
$(cut -d' ' -f8 "$f" | sort -g | tail -1)"
}
echo
echo "conns server  min_rps  median_rps  p50_ms  p99_ms  timeouts errors overflows cpu_us/req rss_mb"
for c in $conns; do
  for s in ours plain tuned; do
    echo "$c $s $(summary "$s" "$c")"
  done
  read -r omin omed _ op99 otmo _ oov _ orss < <(summary ours "$c")
  read -r _ tmed _ tp99 _ _ _ _ _ < <(summary tuned "$c")
  verdict=$(awk -v o="$omed" -v t="$tmed" -v op="$op99" -v tp="$tp99" \
    'BEGIN{printf "ours/tuned req/s %.2f (goal >= 1.0), p99 %s vs %s ms (goal <=)", o / t, op, tp}')
  echo "  c$c: $verdict"
  if [ "$c" -ge 10000 ]; then
    echo "  c$c: ours time-outs $otmo, overflows $oov (goal 0), rss $orss MB (goal <= 64)"
  fi
done
