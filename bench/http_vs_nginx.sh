#!/usr/bin/env bash
# CPU per request and latency of our HTTP server answering a precomputed
# shared buffer, against nginx serving the same bytes from a file, driven by
# wrk --latency on 127.0.0.1 inside a network namespace of its own (so the
# namespace's listen-queue counters, TcpExt ListenOverflows and ListenDrops
# from /proc/net/netstat, count these servers only). Two answer sizes, each
# with a server of ours: 650 bytes (about what /eph/get answers for the
# frames a real mount brings at a time) and 12,000 bytes (a full set of every
# system).
# With --service the service itself answers: ephgate, fed by the loopback
# caster of bench_eph_service_bench (with --small for the 650-byte case, the
# full set for the 12,000-byte one), serves /eph/get on its control listener
# with its default I/O threads, and nginx serves the bytes it downloaded.
#
# Every server runs on the same two cores (SERVER_PIN) and wrk -t2 on two
# others (WRK_PIN); wrk's own CPU is printed per run (its user+system time
# over the run's wall time, in % of its cores) and a run where it used 90 %
# or more is marked "wrk-bound": there wrk, not the server, was the ceiling.
# nginx is tuned (one worker per server core, open_file_cache, access_log
# off, keepalive_requests 1000000, backlog=4096) and runs in two
# configurations: "ngx-off" (sendfile off, the small file copied from the
# page cache) and "ngx-on" (sendfile on, tcp_nopush on); per size and
# connection count the better of the two (the lower median CPU per request)
# is the one compared with. For each size and connection count the three
# servers take turns, ROUNDS alternating rounds of DURATION each, so all see
# the same load. Per server: min and median req/s, median p50 and p99, wrk
# time-outs and socket errors (and non-2xx answers), listen-queue overflows
# and drops over the runs, CPU per request (user+system time of the server's
# processes from /proc/PID/stat over the requests) and, at 10000
# connections, the resident memory (RSS) and the proportional set size (PSS,
# from /proc/PID/smaps_rollup, which shares nginx's pages between its
# workers) late in the run. Medians are true ones: the mean of the two middle
# values for an even count. Every run line carries the load average at its
# start, as the machine may be shared.
#
# Goals per size and count, as ratios to the better nginx: CPU per request
# <= 0.9, p99 <= 1.0, no error, overflow or drop for ours; at 10000
# connections RSS <= nginx's + 16 MB. req/s is printed beside them, not
# judged (on a shared machine it is the load's, not the server's).
#
# usage: bench/http_vs_nginx.sh [--service] [build-dir]   (default build/relwithdebinfo)
# env: DURATION (5s), ROUNDS (2), CONNS ("1 64 1000 10000"), SIZES ("650
# 12000"), IO_THREADS (the bench server's I/O threads without --service;
# default: the server cores), WRK_THREADS (2), SERVER_PIN and WRK_PIN
# (taskset core lists; default the last four cores allowed, two each, e.g.
# 4,5 and 6,7; "" runs unpinned). The defaults take about 4 minutes.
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
# The cores allowed, one per line; the servers take the fourth and third
# last, wrk the last two.
allowed=$(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
if [ "$(wc -l <<<"$allowed")" -ge 4 ]; then
  default_server_pin=$(tail -4 <<<"$allowed" | head -2 | paste -sd,)
  default_wrk_pin=$(tail -2 <<<"$allowed" | paste -sd,)
else
  default_server_pin=
  default_wrk_pin=
fi
SERVER_PIN=${SERVER_PIN-$default_server_pin}
WRK_PIN=${WRK_PIN-$default_wrk_pin}
server_pin=()
wrk_pin=()
[ -n "$SERVER_PIN" ] && server_pin=(taskset -c "$SERVER_PIN")
[ -n "$WRK_PIN" ] && wrk_pin=(taskset -c "$WRK_PIN")
cores=$("${server_pin[@]}" nproc)
wrk_cores=$("${wrk_pin[@]}" nproc)
threads=${IO_THREADS:-$cores}
dur=${DURATION:-5s}
rounds=${ROUNDS:-2}
conns=${CONNS:-1 64 1000 10000}
sizes=${SIZES:-650 12000}
wrk_threads=${WRK_THREADS:-2}
echo "servers on cores ${SERVER_PIN:-any} ($cores; $threads I/O threads of ours, $cores nginx workers), wrk -t$wrk_threads on cores ${WRK_PIN:-any}"
chmod 755 "$tmp"  # nginx workers run as an unprivileged user

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# Ours per size: ours_port[SIZE], ours_pid[SIZE]; nginx serves www/SIZE.
declare -A ours_port ours_pid
mkdir -p "$tmp/www" "$tmp/ngx-off" "$tmp/ngx-on"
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
    "${server_pin[@]}" "$bin" --serve "$tmp/port$size" --threads "$threads" --bytes "$size" \
      --mem-report "$tmp/heap$size" &
    ours_pid[$size]=$!
    pids+=($!)
    for _ in $(seq 50); do [ -s "$tmp/port$size" ] && break; sleep 0.1; done
    ours_port[$size]=$(cat "$tmp/port$size")
    python3 -c "import sys; sys.stdout.write(''.join(chr(65 + i % 26) for i in range($size)))" >"$tmp/www/$size"
  done
fi

# nginx in both configurations, tuned alike but for sendfile.
ngx_tuned="  open_file_cache max=16 inactive=600s;
  keepalive_requests 1000000;"
ngx_names=(ngx-off ngx-on)
declare -A ngx_port ngx_pid
for name in "${ngx_names[@]}"; do
  ngx_port[$name]=$(free_port)
  sendfile="  sendfile off;"
  [ "$name" = ngx-on ] && sendfile="  sendfile on;
  tcp_nopush on;"
  bench_nginx "$tmp/$name" "$cores" 12000 "$ngx_tuned
$sendfile" "  server {
    listen 127.0.0.1:${ngx_port[$name]} backlog=4096;
    root $tmp/www;
    location ~ ^/([0-9]+)/eph/get\$ { try_files /\$1 =404; }
  }" "${server_pin[@]}"
  ngx_pid[$name]=$nginx_pid
done
sleep 0.5
for size in $sizes; do
  for name in "${ngx_names[@]}"; do
    curl -sf "http://127.0.0.1:${ngx_port[$name]}/$size/eph/get" | cmp -s - "$tmp/www/$size" ||
      { echo "nginx ($name) does not serve the file"; cat "$tmp/$name/error.log"; exit 1; }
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
# "RSS PSS" in MB of the processes.
mem_mb() {
  local rss=0 pss=0 p
  for p in $(procs "$1"); do
    rss=$((rss + $(awk '/^VmRSS/ {print $2}' /proc/"$p"/status 2>/dev/null || echo 0)))
    pss=$((pss + $(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)))
  done
  awk -v r="$rss" -v p="$pss" 'BEGIN{printf "%.1f %.1f\n", r / 1024, p / 1024}'
}
# The namespace's ListenOverflows+ListenDrops (TcpExt of /proc/net/netstat) as "overflows drops".
overflows() {
  awk '$1 == "TcpExt:" { if (!n) { for (i = 2; i <= NF; i++) k[i] = $i; n = 1 } else for (i = 2; i <= NF; i++) v[k[i]] = $i }
       END { print v["ListenOverflows"] + 0, v["ListenDrops"] + 0 }' /proc/net/netstat
}
to_ms() { awk -v v="$1" 'BEGIN { if (v ~ /us$/) { sub(/us/, "", v); print v / 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v); print v } else { sub(/s/, "", v); print v * 1000 } }'; }
hz=$(getconf CLK_TCK)

# run <name> <port> <pid> <size> <conns> <round>: one wrk run; appends
# "rps p50_ms p99_ms timeouts errors overflows drops cpu_us_per_req rss_mb
# pss_mb wrk_cpu_pct" to $tmp/<name>.<size>.<conns>.
run() {
  local name=$1 port=$2 pid=$3 size=$4 c=$5 t=$wrk_threads path=/eph/get
  [ "$c" -lt "$t" ] && t=$c
  [ "$name" = ours ] || path=/$size/eph/get
  local load ov0 dr0 cpu0 out rss=- pss=- sampler=
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  read -r ov0 dr0 < <(overflows)
  cpu0=$(cpu_ticks "$pid")
  if [ "$c" -ge 10000 ]; then
    # The memory with every connection open: sampled late in the run.
    # Our bench server also tells how its heap splits then (printed below).
    (sleep "$(awk -v d="${dur%s}" 'BEGIN{print d * 0.8}')"; mem_mb "$pid" >"$tmp/mem"
     [ "$name" = ours ] && [ "$service" = 0 ] && kill -USR1 "$pid") &
    sampler=$!
  fi
  # wrk's own user+system and wall time, beside its output.
  /usr/bin/time -f '%U %S %e' -o "$tmp/wrk.time" "${wrk_pin[@]}" wrk -t"$t" -c"$c" -d"$dur" --latency \
    "http://127.0.0.1:$port$path" >"$tmp/wrk.out" 2>&1 || true
  out=$(cat "$tmp/wrk.out")
  if [ -n "$sampler" ]; then
    wait "$sampler" || true
    read -r rss pss <"$tmp/mem"
  fi
  local cpu1 ov1 dr1 reqs rps p50 p99 tmo errs cpu wcpu bound=
  cpu1=$(cpu_ticks "$pid")
  read -r ov1 dr1 < <(overflows)
  wcpu=$(awk -v n="$wrk_cores" 'NF == 3 && $3 > 0 { printf "%.0f", ($1 + $2) / $3 / n * 100; ok = 1 } END { if (!ok) print "-" }' "$tmp/wrk.time")
  [ "$wcpu" != - ] && [ "$wcpu" -ge 90 ] && bound=" wrk-bound"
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
  echo "${rps:-0} ${p50:-0} ${p99:-0} ${tmo:-0} $errs $((ov1 - ov0)) $((dr1 - dr0)) $cpu $rss $pss $wcpu" >>"$tmp/$name.$size.$c"
  printf '%-7s %5s B c%-6s round %s  cpu %6s us/req  %10s req/s  p50 %8s ms  p99 %8s ms  timeouts %s  errors %s  overflows %s  drops %s  rss %s MB  pss %s MB  wrk cpu %s%%%s  (load %s)\n' \
    "$name" "$size" "$c" "$6" "$cpu" "${rps:-0}" "${p50:-0}" "${p99:-0}" "${tmo:-0}" "$errs" "$((ov1 - ov0))" "$((dr1 - dr0))" \
    "$rss" "$pss" "$wcpu" "$bound" "$load"
  if [ -n "$sampler" ] && [ "$name" = ours ] && [ "$service" = 0 ]; then
    # "MEM in_use free mapped arenas" (KiB) of the bench server, with the RSS.
    awk -v c="$c" '/^MEM/ { l = $0 } END { if (l) { split(l, f, " "); printf "ours      heap at c%s: in use %.1f MB, free in malloc %.1f MB (mapped apart %.1f MB), %d arenas\n", c, f[2] / 1024, f[3] / 1024, f[4] / 1024, f[5] } }' \
      "$tmp/heap$size" 2>/dev/null || true
  fi
}

for size in $sizes; do
  servers=("ours ${ours_port[$size]} ${ours_pid[$size]}")
  for name in "${ngx_names[@]}"; do servers+=("$name ${ngx_port[$name]} ${ngx_pid[$name]}"); done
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
# errors overflows drops cpu_us/req rss pss max_wrk_cpu".
summary() {
  local f=$tmp/$1.$2.$3
  echo "$(cut -d' ' -f1 "$f" | sort -g | head -1) $(cut -d' ' -f1 "$f" | med) $(cut -d' ' -f2 "$f" | med) \
$(cut -d' ' -f3 "$f" | med) $(awk '{t+=$4; e+=$5; o+=$6; d+=$7} END{print t, e, o, d}' "$f") $(cut -d' ' -f8 "$f" | med) \
$(cut -d' ' -f9 "$f" | sort -g | tail -1) $(cut -d' ' -f10 "$f" | sort -g | tail -1) $(cut -d' ' -f11 "$f" | sort -g | tail -1)"
}
echo
echo "size  conns server  min_rps  median_rps  p50_ms  p99_ms  timeouts errors overflows drops cpu_us/req rss_mb pss_mb wrk_cpu%"
missed=0
for size in $sizes; do
  for c in $conns; do
    for s in ours "${ngx_names[@]}"; do
      echo "$size $c $s $(summary "$s" "$size" "$c")"
    done
    # The better nginx: the lower median CPU per request.
    best=$(for s in "${ngx_names[@]}"; do echo "$(summary "$s" "$size" "$c" | cut -d' ' -f9) $s"; done | sort -g | head -1 | cut -d' ' -f2)
    read -r _ omed _ op99 otmo oerr oov odr ocpu orss opss owrk < <(summary ours "$size" "$c")
    read -r _ tmed _ tp99 _ _ _ _ tcpu trss tpss twrk < <(summary "$best" "$size" "$c")
    verdict=$(awk -v oc="$ocpu" -v tc="$tcpu" -v o="$omed" -v t="$tmed" -v op="$op99" -v tp="$tp99" -v er="$oerr" -v ov="$oov" -v dr="$odr" -v b="$best" \
      'BEGIN{ok = tc > 0 && oc / tc <= 0.9 && tp > 0 && op / tp <= 1.0 && er + ov + dr == 0
             printf "%s ours/%s CPU per request %.2f (%s vs %s us; goal <= 0.9), p99 %.2f (%s vs %s ms; goal <= 1.0), errors+overflows+drops %d (goal 0); beside it req/s %.2f",
                    (ok ? "met   " : "MISSED"), b, (tc > 0 ? oc / tc : 0), oc, tc, (tp > 0 ? op / tp : 0), op, tp, er + ov + dr, (t > 0 ? o / t : 0)}')
    echo "  ${size} B c$c: $verdict"
    case $verdict in MISSED*) missed=$((missed + 1)) ;; esac
    if [ "$c" -ge 10000 ]; then
      mem=$(awk -v o="$orss" -v t="$trss" -v op="$opss" -v tp="$tpss" \
        'BEGIN{ok = o != "-" && t != "-" && o <= t + 16
               printf "%s RSS ours %s MB vs %s MB (goal <= nginx + 16), PSS %s vs %s MB", (ok ? "met   " : "MISSED"), o, t, op, tp}')
      echo "  ${size} B c$c: $mem; ours time-outs $otmo"
      case $mem in MISSED*) missed=$((missed + 1)) ;; esac
    fi
    for w in "$owrk" "$twrk"; do
      [ "$w" != - ] && [ "$w" -ge 90 ] && echo "  ${size} B c$c: wrk used $w % of its cores: it may have been the ceiling"
    done
  done
done
echo "goals missed: $missed; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
