#!/usr/bin/env bash
# Requests per second and p99 latency of our HTTP server answering a
# precomputed 13,000-byte shared buffer, against nginx serving the same bytes
# from a file; both on 127.0.0.1 with free ports, under
# wrk -t4 -c64 -d10s --latency, three alternating runs each.
# With --service the service itself answers: ephgate, fed a full set (every
# system, about 13 kB doubled) by the loopback caster of
# bench_eph_service_bench, serves /eph/get on its control listener, and nginx
# serves the bytes it downloaded.
# usage: bench/http_vs_nginx.sh [--service] [build-dir]   (default build/relwithdebinfo)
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
threads=${IO_THREADS:-4}
dur=${DURATION:-10s}
tmp=$(mktemp -d)
chmod 755 "$tmp"  # nginx workers run as an unprivileged user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

mkdir -p "$tmp/www" "$tmp/nginx"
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
    "$svc" -cmd-addr "127.0.0.1:$ours" >"$tmp/service.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    curl -sf -o "$tmp/www/get" "http://127.0.0.1:$ours/eph/get" && [ "$(stat -c %s "$tmp/www/get")" -gt 10000 ] && break
    sleep 0.1
  done
  [ "$(stat -c %s "$tmp/www/get" 2>/dev/null || echo 0)" -gt 10000 ] || { echo "the service serves no full set"; tail -20 "$tmp/service.log"; exit 1; }
  # Downloads now stay equal: no new frames arrive (the caster repeats the same set).
  echo "service download: $(stat -c %s "$tmp/www/get") bytes"
else
  "$bin" --serve "$tmp/port" --threads "$threads" --bytes 13000 &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$tmp/port" ] && break; sleep 0.1; done
  ours=$(cat "$tmp/port")
  python3 -c "import sys; sys.stdout.write(''.join(chr(65 + i % 26) for i in range(13000)))" >"$tmp/www/get"
fi

# nginx with a temporary configuration.
nport=$(free_port)
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $threads;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nport;
    root $tmp/www;
    location = /eph/get { try_files /get =404; }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=($!)
sleep 0.5
curl -sf "http://127.0.0.1:$nport/eph/get" | cmp -s - "$tmp/www/get" || { echo "nginx does not serve the file"; exit 1; }
curl -sf "http://127.0.0.1:$ours/eph/get" | cmp -s - "$tmp/www/get" || { echo "our server does not serve the buffer"; exit 1; }

# wrk prints "Requests/sec: N" and the 99% latency line.
run() {
  local out
  out=$(wrk -t4 -c64 -d"$dur" --latency "http://127.0.0.1:$1/eph/get")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  echo "$rps $p99"
}
to_ms() { awk -v v="$1" 'BEGIN { if (v ~ /us$/) { sub(/us/, "", v); print v / 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v); print v } else { sub(/s/, "", v); print v * 1000 } }'; }

echo "run  ours_rps  ours_p99  nginx_rps  nginx_p99"
sum_o=0; sum_n=0; p99s_o=(); p99s_n=()
for i in 1 2 3; do
  read -r ro po < <(run "$ours")
  read -r rn pn < <(run "$nport")
  echo "$i  $ro  $po  $rn  $pn"
  sum_o=$(awk -v a="$sum_o" -v b="$ro" 'BEGIN{print a+b}')
  sum_n=$(awk -v a="$sum_n" -v b="$rn" 'BEGIN{print a+b}')
  p99s_o+=("$(to_ms "$po")"); p99s_n+=("$(to_ms "$pn")")
done
ratio=$(awk -v a="$sum_o" -v b="$sum_n" 'BEGIN{printf "%.3f", a/b}')
mo=$(printf '%s\n' "${p99s_o[@]}" | sort -g | sed -n 2p)
mn=$(printf '%s\n' "${p99s_n[@]}" | sort -g | sed -n 2p)
echo "requests/s ratio ours/nginx: $ratio (goal >= 1.0)"
echo "median p99 ms: ours $mo, nginx $mn (goal ours <= nginx)"
