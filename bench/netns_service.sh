# Sourced by the benchmark scripts that drive the built service inside a
# network namespace of their own.
#
# bench_netns BUILD ADDR...: re-runs the calling script with BUILD under
# unshare (once), then, inside, brings the loopback up with 192.0.2.ADDR for
# each ADDR, raises the descriptor limit to the hard one and sets build, tmp
# (removed on exit) and pids (killed on exit).
bench_netns() {
  build=$1
  shift
  if [ -z "${EPHGATE_BENCH_NETNS:-}" ]; then
    local unshare
    unshare=$([ "$(id -u)" = 0 ] && echo "unshare -n" || echo "unshare -rn")
    exec env EPHGATE_BENCH_NETNS=1 $unshare "$0" "$build"
  fi
  ip link set lo up
  for a in "$@"; do ip addr add "192.0.2.$a/32" dev lo; done
  ulimit -n "$(ulimit -Hn)"
  tmp=$(mktemp -d)
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}

# bench_service ADDR PORT PLUGINS_JSON: starts the bench caster (a full
# ephemeris set) and the service listening on ADDR:PORT with the plugins
# given, waits until /eph/get answers, and sets spid (after bench_netns).
# With SERVER_PIN set (a taskset core list), the service starts on those
# cores, so that it sizes its I/O threads for them as nginx's workers are.
bench_service() {
  local addr=$1 port=$2 plugins=$3
  local svc=$build/src/app/ephgate caster=$build/bench/bench_eph_service_bench
  [ -x "$caster" ] || caster=$build/bench_eph_service_bench
  [ -x "$svc" ] && [ -x "$caster" ] || { echo "ephgate or bench_eph_service_bench not built in $build"; exit 1; }
  "$caster" --caster "$tmp/cport" &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$tmp/cport" ] && break; sleep 0.1; done
  echo "bench-token-$$-$RANDOM" >"$tmp/token"
  printf '%s\n' "$plugins" >"$tmp/plugins.json"
  local pin=()
  [ -n "${SERVER_PIN:-}" ] && pin=(taskset -c "$SERVER_PIN")
  (cd "$tmp" && EPHGATE_CASTER="127.0.0.1:$(cat "$tmp/cport")/RTCM32EPH" EPHGATE_REBUILD_MS=500 \
    exec "${pin[@]}" "$svc" -cmd-addr "$addr:$port" -cmd-token-file "$tmp/token" -config-file "$tmp/plugins.json" \
    >"$tmp/service.log" 2>&1) &
  spid=$!
  pids+=($spid)
  for _ in $(seq 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://$addr:$port/eph/get")" = 200 ] && break
    sleep 0.1
  done
}

# bench_nginx DIR WORKERS CONNECTIONS HTTP_LINES SERVER_BLOCKS [PIN...]: writes
# DIR/nginx.conf (WORKERS workers of CONNECTIONS connections each, access log
# off, temporary files in DIR, the HTTP_LINES and SERVER_BLOCKS given) and
# starts nginx in the foreground under the PIN command (e.g. taskset -c 2,3);
# sets nginx_pid (after bench_netns: nginx is killed on exit).
bench_nginx() {
  local dir=$1 workers=$2 conns=$3 http_lines=$4 servers=$5
  shift 5
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
worker_rlimit_nofile $((conns * 2 + 1000));
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections $conns; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  default_type application/octet-stream;
$http_lines
$servers
}
CONF
  "$@" nginx -p "$dir" -c "$dir/nginx.conf" &
  nginx_pid=$!
  pids+=($nginx_pid)
}
