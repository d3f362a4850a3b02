# Sourced by the benchmark scripts that drive the built service inside a
# network namespace of their own (they re-run themselves under unshare first).
# bench_service ADDR PORT PLUGINS_JSON: starts the bench caster (a full
# ephemeris set) and the service listening on ADDR:PORT with the plugins
# given, waits until /eph/get answers, and sets spid. Needs build, tmp and the
# pids array (killed on exit) of the caller.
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
  (cd "$tmp" && EPHGATE_CASTER="127.0.0.1:$(cat "$tmp/cport")/RTCM32EPH" EPHGATE_REBUILD_MS=500 \
    exec "$svc" -cmd-addr "$addr:$port" -cmd-token-file "$tmp/token" -config-file "$tmp/plugins.json" \
    >"$tmp/service.log" 2>&1) &
  spid=$!
  pids+=($spid)
  for _ in $(seq 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://$addr:$port/eph/get")" = 200 ] && break
    sleep 0.1
  done
}
