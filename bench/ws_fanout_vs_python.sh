#!/usr/bin/env bash
# Fan-out of the topic server ("net.ws.serv", bench_ws_fanout_bench) against a
# python3-websockets broadcast server written as a python user writes one:
# each message parsed once, serialised once and handed to
# websockets.broadcast() for all its subscribers. Both on 127.0.0.1 with free
# ports, one python driver for both, rounds alternating (ROUNDS, default 3).
# Per round and server: wall time of the run, the server's CPU seconds and
# peak RSS (from /proc); per case the medians and the ratio ours/python of
# wall time and of CPU (below 1: ours is faster), with the load average.
#   fanout-small  100 subscribers, 2,000 messages of 100 B
#   fanout-large  100 subscribers, 20 messages of 1 MB (our server's queue
#                 bound raised to 64 MiB: the one driver reading all 100
#                 subscribers falls up to the whole run, 20 MB, behind)
#   stall         500 subscribers that never read plus 1 reader of another
#                 topic, 16 publishes of 256 KB; the reader's worst latency
# usage: [ROUNDS=n] [MODES="fanout-small stall"] [PERF=1] bench/ws_fanout_vs_python.sh [build-dir]
#        (default build/rel, else build/relwithdebinfo; all three cases)
# PERF=1: after the rounds, one more run of ours per case sampled by
# "perf record -g -p" and the top of its report (where our CPU goes);
# ROUNDS=0 PERF=1 for the profile alone.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/rel}
[ -n "${1:-}" ] || [ -d "$build" ] || build=$root/build/relwithdebinfo
bin=$build/bench/bench_ws_fanout_bench
[ -x "$bin" ] || bin=$build/bench_ws_fanout_bench
[ -x "$bin" ] || { echo "bench_ws_fanout_bench not built in $build"; exit 1; }
py=/usr/bin/python3  # the system's, with python3-websockets
"$py" -c 'import websockets' 2>/dev/null || { echo "SKIP: python3-websockets is not installed"; exit 0; }
rounds=${ROUNDS:-3}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat >"$tmp/pyserver.py" <<'PY'
import asyncio, json, websockets
subs = {}
async def handler(ws, path=None):
    mine = set()
    try:
        async for m in ws:
            msg = json.loads(m)
            topic = msg.get("__topic") or "unkown"
            if topic == "/cmd":
                n = 0
                for name in [c.strip() for c in msg.get("channels", "").split(",") if c.strip()]:
                    if name not in mine:
                        mine.add(name); subs.setdefault(name, set()).add(ws); n += 1
                await ws.send(json.dumps({"code": 0, "channels": msg.get("channels", ""), "n": n}, indent=1))
                continue
            websockets.broadcast(subs.get(topic, ()), json.dumps(msg))
    except websockets.ConnectionClosed:
        pass
    finally:
        for name in mine:
            subs.get(name, set()).discard(ws)
async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, ping_interval=None) as srv:
        print("PORT %d" % srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.get_running_loop().run_in_executor(None, __import__("sys").stdin.read)
asyncio.run(main())
PY

cat >"$tmp/driver.py" <<'PY'
import asyncio, json, socket, sys, time, websockets
mode, port = sys.argv[1], int(sys.argv[2])
url = "ws://127.0.0.1:%d/ws" % port
async def sub(topic):
    ws = await websockets.connect(url, origin="http://bench", max_size=None, ping_interval=None)
    await ws.send(json.dumps({"__topic": "/cmd", "cmd": "subscribe", "channels": topic}))
    json.loads(await ws.recv())
    return ws
async def fanout(n, m, size):
    subs = [await sub("t") for _ in range(n)]
    pub = await sub("p")
    body = "x" * size
    async def drain(ws):
        for _ in range(m):
            await ws.recv()
    t0 = time.monotonic()
    tasks = [asyncio.create_task(drain(ws)) for ws in subs]
    for i in range(m):
        await pub.send(json.dumps({"__topic": "t", "i": i, "b": body}))
    await asyncio.gather(*tasks)
    print("WALL %.3f" % (time.monotonic() - t0), flush=True)
async def stalled(topic):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Origin: http://bench\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += s.recv(1)
    p = json.dumps({"__topic": "/cmd", "cmd": "subscribe", "channels": topic}).encode()
    s.sendall(bytes([0x81, 0x80 | 126, len(p) >> 8, len(p) & 255, 0, 0, 0, 0]) + p)
    return s
async def stall():
    bad = [await stalled("s") for _ in range(500)]
    good = await sub("g")
    pub = await sub("p")
    await asyncio.sleep(1)
    worst = 0.0
    big = "b" * (256 * 1024)
    t0 = time.monotonic()
    for i in range(16):
        await pub.send(json.dumps({"__topic": "s", "i": i, "b": big}))
        sent = time.monotonic()
        await pub.send(json.dumps({"__topic": "g", "i": i}))
        json.loads(await good.recv())
        worst = max(worst, time.monotonic() - sent)
    print("WALL %.3f" % (time.monotonic() - t0), flush=True)
    print("WORST_MS %.1f" % (worst * 1000), flush=True)
    for s in bad:
        s.close()
if mode == "fanout-small":
    asyncio.run(fanout(100, 2000, 100))
elif mode == "fanout-large":
    asyncio.run(fanout(100, 20, 1024 * 1024))
else:
    asyncio.run(stall())
PY

# run NAME MODE CMD...: starts the server, drives it, prints one line and
# appends "wall cpu rss" to $tmp/NAME.MODE; with PERF_OUT set, the server is
# sampled by perf (call graphs) into that file while it is driven.
run() {
  local name=$1 mode=$2; shift 2
  coproc SRV { exec "$@" 2>/dev/null; }
  local pid=$SRV_PID port line load perf_pid=
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  read -r line <&"${SRV[0]}"
  port=${line#PORT }
  if [ -n "${PERF_OUT:-}" ]; then
    perf record -q -g -p "$pid" -o "$PERF_OUT" 2>/dev/null &
    perf_pid=$!
    sleep 0.5
  fi
  local out
  out=$(timeout 300 "$py" "$tmp/driver.py" "$mode" "$port" 2>&1 | tr '\n' ' ')
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" 2>/dev/null || true
  fi
  local ticks hwm cpu wall
  ticks=$(awk '{print $14 + $15}' /proc/$pid/stat)
  hwm=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
  eval "exec ${SRV[1]}>&-"
  wait "$pid" 2>/dev/null || true
  cpu=$(awk -v t="$ticks" -v h="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", t / h}')
  wall=$(awk '{for (i = 1; i < NF; i++) if ($i == "WALL") print $(i + 1)}' <<<"$out")
  echo "${wall:-nan} $cpu $((hwm / 1024))" >>"$tmp/$name.$mode"
  printf '%-7s %-13s %s CPU %s s  PEAK_RSS %d MB  (load %s)\n' "$name" "$mode" "$out" "$cpu" $((hwm / 1024)) "$load"
}

# ours MODE: our server's command line for the case.
ours() {
  if [ "$1" = fanout-large ]; then
    echo "$bin --send-queue-max $((64 * 1024 * 1024))"
  else
    echo "$bin"
  fi
}

# The median of a column of numbers: the middle one, or the mean of the two
# middle ones for an even count.
med() { sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

modes=${MODES:-fanout-small fanout-large stall}
[ "$rounds" -gt 0 ] || modes_rounds=
for mode in ${modes_rounds-$modes}; do
  for r in $(seq 1 "$rounds"); do
    # shellcheck disable=SC2046
    run ours "$mode" $(ours "$mode")
    run python "$mode" "$py" "$tmp/pyserver.py"
  done
done

[ "$rounds" -gt 0 ] && echo &&
echo "case          ours_wall_s python_wall_s wall_ratio  ours_cpu_s python_cpu_s cpu_ratio  (medians of $rounds rounds; ratio ours/python)"
for mode in ${modes_rounds-$modes}; do
  ow=$(cut -d' ' -f1 "$tmp/ours.$mode" | med)
  pw=$(cut -d' ' -f1 "$tmp/python.$mode" | med)
  oc=$(cut -d' ' -f2 "$tmp/ours.$mode" | med)
  pc=$(cut -d' ' -f2 "$tmp/python.$mode" | med)
  awk -v m="$mode" -v ow="$ow" -v pw="$pw" -v oc="$oc" -v pc="$pc" \
    'BEGIN {printf "%-13s %11.3f %13.3f %10.2f  %10.2f %12.2f %9.2f\n", m, ow, pw, (pw > 0 ? ow / pw : 0), oc, pc, (pc > 0 ? oc / pc : 0)}'
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ "${PERF:-0}" = 1 ]; then
  command -v perf >/dev/null || { echo "SKIP perf: not installed"; exit 0; }
  for mode in $modes; do
    # shellcheck disable=SC2046
    PERF_OUT=$tmp/perf.$mode run ours-perf "$mode" $(ours "$mode")
    echo "== where our CPU goes in $mode: self time by symbol (perf report, top 30)"
    perf report -q -i "$tmp/perf.$mode" --no-children --sort dso,symbol --percent-limit 0.7 --stdio -g none 2>/dev/null |
      awk '/^ +[0-9]/ {$1 = $1; if (n++ < 30) print "  " $0}'
    echo "== the same with what each calls (children), top 30"
    perf report -q -i "$tmp/perf.$mode" --children --sort symbol --percent-limit 3 --stdio -g none 2>/dev/null |
      awk '/^ +[0-9]/ {$1 = $1; if (n++ < 30) print "  " $0}'
  done
fi
