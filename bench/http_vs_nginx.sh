#!/usr/bin/env bash
# CPU per request and latency of our HTTP server answering a precomputed
# shared buffer, against nginx serving the same bytes from a file, driven by
# wrk --latency on 127.0.0.1 inside a network namespace of its own (so the
# namespace's listen-queue counters, TcpExt ListenOverflows and ListenDrops
# from /proc/net/netstat, count these servers only). Two answer sizes, each
# with a server of ours: 650 bytes (about what /eph/get answers for the
# frames a real mount brings at a time) and 13,000 bytes (a full set of every
# system).
# With --service the service itself answers: ephgate, fed by the loopback
# caster of bench_eph_service_bench (with --small for the 650-byte case, the
# full set for the 13,000-byte one), serves /eph/get on its control listener
# with its default I/O threads, and nginx serves the bytes it downloaded.
#
# nginx runs in two configurations: "plain" (sendfile, access_log off, backlog
# 4096) and "tuned" (the small file held open and copied from memory:
# open_file_cache, sendfile off, keepalive_requests 1000000), both with one
# worker per core. For each size and connection count the three servers take
# turns, ROUNDS alternating rounds of DURATION each, so all see the same load.
# Per server: min and median req/s, median p50 and p99, wrk time-outs and
# socket errors, listen-queue overflows and drops over the runs, CPU per
# request (user+system time of the server's processes from /proc/PID/stat
# over the requests) and, at 10000 connections, the resident memory at the
# end of the run. Medians are true ones: the mean of the two middle values
# for an even count. Every run line carries the load average at its start,
# as the machine may be shared.
#
# The verdict is CPU per request (wrk's one core is the ceiling of req/s for
# both servers at once, so req/s is printed beside it, not judged): goal ours
# <= tuned nginx at every size and count; no overflow or drop for ours.
#
# usage: bench/http_vs_nginx.sh [--service] [build-dir]   (default build/relwithdebinfo)
# env: DURATION (5s), ROUNDS (2), CONNS ("1 64 1000 10000"), SIZES ("650
# 13000"), IO_THREADS (the bench server's I/O threads without --service;
# default: the cores), WRK_THREADS (4), PIN (a taskset core list for every
# process, e.g. 0-7), SERVER_PIN and WRK_PIN (core lists of the servers and of
# wrk apart, e.g. 2-5 and 6-7; each defaults to PIN). nginx runs one worker
# per core the servers may use. The defaults take about 4 minutes.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The mode goes through the namespace's re-run in the environment.
if [ "${1:-}" = "--service" ]; then export HTTP_VS_NGINX_SERVICE=1; shift; fi
service=${HTTP_VS_NGINX_SERVICE:-0}
. "$root/bench/netns_service.sh"
bench_netns "$(cd "${1:-$root/build/relwithdebinfo}" && pwd)"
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
dur=${DURATION:-5s}
rounds=${ROUNDS:-2}
conns=${CONNS:-1 64 1000 10000}
sizes=${SIZES:-650 13000}
wrk_threads=${WRK_THREADS:-4}
chmod 755 "$tmp"  # nginx workers run as an unprivileged user

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# Ours per size: ours_port[SIZE], ours_pid[SIZE]; nginx serves www/SIZE.
declare -A ours_port ours_pid
mkdir -p "$tmp/www" "$tmp/plain" "$tmp/tuned"
if [ "$service" = 1 ]; then
  # A service per size, fed by a caster of its own; nginx serves what it downloads.
  caster=$build/bench/bench_eph_service_bench
  [ -x "$caster" ] || caster=$build/bench_eph_service_bench
  svc=$build/src/app/ephgate
  [ -x "$caster" ] && [ -x "$svc" ] || { echo "bench_eph_service_bench or ephgate not built in $build"; exit 1; }
  for size in $sizes; do
    small=()
    [ "$size" -lt 5000 ] && small=(--small)
    mkdir -p "$tmp/svc$size"
    "$caster" --caster "$tmp/svc$size/cport" "${small[@]}" &
    pids+=($!)
    for _ in $(seq 50); do [ -s "$tmp/svc$size/cport" ] && break; sleep 0.1; done
    ours_port[$size]=$(free_port)
    (cd "$tmp/svc$size" && EPHGATE_CASTER="127.0.0.1:$(cat "$tmp/svc$size/cport")/RTCM32EPH" EPHGATE_REBUILD_MS=500 \
      exec "${server_pin[@]}" "$svc" -cmd-addr "127.0.0.1:${ours_port[$size]}" >"$tmp/svc$size/service.log" 2>&1) &
    ours_pid[$size]=$!
    pids+=($!)
    # The download is full once it stops growing between two rebuilds.
    last=0
    for _ in $(seq 100); do
      curl -sf -o "$tmp/www/$size" "http://127.0.0.1:${ours_port[$size]}/eph/get" || true
      now=$(stat -c %s "$tmp/www/$size" 2>/dev/null || echo 0)
      [ "$now" -gt 0 ] && [ "$now" = "$last" ] && break
      last=$now
      sleep 0.6
    done
    [ "$(stat -c %s "$tmp/www/$size" 2>/dev/null || echo 0)" -gt 0 ] ||
      { echo "the service serves no set"; tail -20 "$tmp/svc$size/service.log"; exit 1; }
    # Downloads now stay equal: no new frames arrive (the caster repeats the same set).
    echo "service download ($size case): $(stat -c %s "$tmp/www/$size") bytes"
  done
else
  for size in $sizes; do
    "${server_pin[@]}" "$bin" --serve "$tmp/port$size" --threads "$threads" --bytes "$size" &
    ours_pid[$size]=$!
    pids+=($!)
    for _ in $(seq 50); do [ -s "$tmp/port$size" ] && break; sleep 0.1; done
    ours_port[$size]=$(cat "$tmp/port$size")
    python3 -c "import sys; sys.stdout.write(''.join(chr(65 + i % 26) for i in range($size)))" >"$tmp/www/$size"
  done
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
    location ~ ^/([0-9]+)/eph/get\$ { try_files /\$1 =404; }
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
for size in $sizes; do
  for p in "$plain_port" "$tuned_port"; do
    curl -sf "http://127.0.0.1:$p/$size/eph/get" | cmp -s - "$tmp/www/$size" || { echo "nginx does not serve the file"; exit 1; }
  done
  curl -sf "http://127.0.0.1:${ours_port[$size]}/eph/get" | cmp -s - "$tmp/www/$size" ||
    { echo "our server does not serve the buffer ($size)"; exit 1; }
done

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
# The namespace's ListenOverflows+ListenDrops (TcpExt of /proc/net/netstat) as "overflows drops".
overflows() {
  awk '$1 == "TcpExt:" { if (!n) { for (i = 2; i <= NF; i++) k[i] = $i; n = 1 } else for (i = 2; i <= NF; i++) v[k[i]] = $i }
       END { print v["ListenOverflows"] + 0, v["ListenDrops"] + 0 }' /proc/net/netstat
}
to_ms() { awk -v v="$1" 'BEGIN { if (v ~ /us$/) { sub(/us/, "", v); print v / 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v); print v } else { sub(/s/, "", v); print v * 1000 } }'; }
hz=$(getconf CLK_TCK)

# run <name> <port> <pid> <size> <conns> <round>: one wrk run; appends
# "rps p50_ms p99_ms timeouts errors overflows drops cpu_us_per_req rss_mb" to
# $tmp/<name>.<size>.<conns>.
run() {
  local name=$1 port=$2 pid=$3 size=$4 c=$5 t=$wrk_threads path=/eph/get
  [ "$c" -lt "$t" ] && t=$c
  [ "$name" = ours ] || path=/$size/eph/get
  local load ov0 dr0 cpu0 out rss=- sampler=
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  read -r ov0 dr0 < <(overflows)
  cpu0=$(cpu_ticks "$pid")
  if [ "$c" -ge 10000 ]; then
    # The resident memory with every connection open: sampled late in the run.
    (sleep "$(awk -v d="${dur%s}" 'BEGIN{print d * 0.8}')"; rss_mb "$pid" >"$tmp/rss") &
    sampler=$!
  fi
  out=$("${wrk_pin[@]}" wrk -t"$t" -c"$c" -d"$dur" --latency "http://127.0.0.1:$port$path" 2>&1 || true)
  if [ -n "$sampler" ]; then
    wait "$sampler"
    rss=$(cat "$tmp/rss")
  fi
  local cpu1 ov1 dr1 reqs rps p50 p99 tmo errs cpu
  cpu1=$(cpu_ticks "$pid")
  read -r ov1 dr1 < <(overflows)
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
  echo "${rps:-0} ${p50:-0} ${p99:-0} ${tmo:-0} $errs $((ov1 - ov0)) $((dr1 - dr0)) $cpu $rss" >>"$tmp/$name.$size.$c"
  printf '%-6s %5s B c%-6s round %s  cpu %6s us/req  %10s req/s  p50 %8s ms  p99 %8s ms  timeouts %s  errors %s  overflows %s  drops %s  rss %s MB  (load %s)\n' \
    "$name" "$size" "$c" "$6" "$cpu" "${rps:-0}" "${p50:-0}" "${p99:-0}" "${tmo:-0}" "$errs" "$((ov1 - ov0))" "$((dr1 - dr0))" "$rss" "$load"
}

for size in $sizes; do
  servers=("ours ${ours_port[$size]} ${ours_pid[$size]}" "plain $plain_port $plain_pid" "tuned $tuned_port $tuned_pid")
  for c in $conns; do
    for r in $(seq "$rounds"); do
      for s in "${servers[@]}"; do
        read -r name port pid <<<"$s"
        run "$name" "$port" "$pid" "$size" "$c" "$r"
      done
    done
  done
done

# The median of a column: the middle value, or the mean of the two middle
# values for an even count.
med() { sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# summary <server> <size> <conns>: "min_rps median_rps p50 p99 timeouts
# errors overflows drops cpu_us/req rss".
summary() {
  local f=$tmp/$1.$2.$3
  echo "$(cut -d' ' -f1 "$f" | sort -g | head -1) $(cut -d' ' -f1 "$f" | med) $(cut -d' ' -f2 "$f" | med) \
$(cut -d' ' -f3 "$f" | med) $(awk '{t+=$4; e+=$5; o+=$6; d+=$7} END{print t, e, o, d}' "$f") $(cut -d' ' -f8 "$f" | med) \
$(cut -d' ' -f9 "$f" | sort -g | tail -1)"
}
echo
echo "size  conns server  min_rps  median_rps  p50_ms  p99_ms  timeouts errors overflows drops cpu_us/req rss_mb"
missed=0
for size in $sizes; do
  for c in $conns; do
    for s in ours plain tuned; do
      echo "$size $c $s $(summary "$s" "$size" "$c")"
    done
    read -r _ omed _ op99 otmo _ oov odr ocpu orss < <(summary ours "$size" "$c")
    read -r _ tmed _ tp99 _ _ _ _ tcpu _ < <(summary tuned "$size" "$c")
    verdict=$(awk -v oc="$ocpu" -v tc="$tcpu" -v o="$omed" -v t="$tmed" -v op="$op99" -v tp="$tp99" -v ov="$oov" -v dr="$odr" \
      'BEGIN{ok = tc > 0 && oc / tc <= 1.0 && ov + dr == 0
             printf "%s ours/tuned CPU per request %.2f (%s vs %s us; goal <= 1.0), overflows+drops %d (goal 0); beside it req/s %.2f, p99 %s vs %s ms",
                    (ok ? "met   " : "MISSED"), (tc > 0 ? oc / tc : 0), oc, tc, ov + dr, (t > 0 ? o / t : 0), op, tp}')
    echo "  ${size} B c$c: $verdict"
    case $verdict in MISSED*) missed=$((missed + 1)) ;; esac
    if [ "$c" -ge 10000 ]; then
      echo "  ${size} B c$c: ours time-outs $otmo, rss $orss MB (goal <= 64)"
    fi
  done
done
echo "goals missed: $missed; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
