#!/usr/bin/env bash
# Fan-out of the topic server ("net.ws.serv", bench_ws_fanout_bench) against a
# python3-websockets broadcast server written as a python user writes one:
# each message parsed once, serialised once and handed to
# websockets.broadcast() for all its subscribers. Both on 127.0.0.1 with free
# ports, one python driver for both, rounds alternating (ROUNDS, default 3).
# Both sides run with compression=None, so that both servers send the same
# bytes: python negotiates permessage-deflate by default (ours does not offer
# it); one more run of python with its default shows what that costs it.
#
# The server's CPU is counted from the first publish to the last delivery
# (connecting and subscribing left out): the driver reads /proc/<pid>/stat at
# both ends. With perf there, the server's system calls in that stretch are
# counted on the syscall tracepoints (perf stat -p), and our server's heap
# allocations in it are read from its heap counters (a SIGUSR1 mark at each
# end); both are printed per delivery. Peak RSS is the server's VmHWM.
#   fanout-small     100 subscribers, 2,000 messages of 100 B
#   fanout-small-1k  1,000 subscribers, 200 messages of 100 B
#   fanout-large     100 subscribers, 20 messages of 1 MB (our server's queue
#                    bound raised to 64 MiB: the one driver reading all 100
#                    subscribers falls up to the whole run, 20 MB, behind)
#   stall            500 subscribers that never read plus 1 reader of another
#                    topic, 16 publishes of 256 KB; the reader's worst latency
# Goals (ours/python, medians): server CPU <= 0.5 for both small cases,
# <= 0.3 for fanout-large; peak RSS <= 1.
# usage: [ROUNDS=n] [MODES="fanout-small stall"] [PERF=1] [BIN=path] bench/ws_fanout_vs_python.sh [build-dir]
#        (default build/rel, else build/relwithdebinfo; all four cases)
# BIN: another build of bench_ws_fanout_bench as "ours" (an older one, to
# compare before and after).
# PERF=1: after the rounds, one more run of ours per case sampled by
# "perf record -g -p" and the top of its report (where our CPU goes);
# ROUNDS=0 PERF=1 for the profile alone.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/rel}
[ -n "${1:-}" ] || [ -d "$build" ] || build=$root/build/relwithdebinfo
bin=${BIN:-$build/bench/bench_ws_fanout_bench}
[ -x "$bin" ] || bin=$build/bench_ws_fanout_bench
[ -x "$bin" ] || { echo "bench_ws_fanout_bench not built in $build"; exit 1; }
py=/usr/bin/python3  # the system's, with python3-websockets
"$py" -c 'import websockets' 2>/dev/null || { echo "SKIP: python3-websockets is not installed"; exit 0; }
rounds=${ROUNDS:-3}
perf_stat=0
command -v perf >/dev/null && perf stat -e raw_syscalls:sys_enter true >/dev/null 2>&1 && perf_stat=1
[ "$perf_stat" = 1 ] || echo "NOTE: perf stat with syscall tracepoints is not available: no system call counts"
# perf stat opens one descriptor per event and thread (our server runs a thread per connection)
[ "$(ulimit -n)" -ge 20000 ] || ulimit -n 20000 2>/dev/null || true
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# argv[1] "deflate": python's default compression (permessage-deflate).
cat >"$tmp/pyserver.py" <<'PY'
import asyncio, json, sys, websockets
subs = {}
comp = {} if sys.argv[1:] == ["deflate"] else {"compression": None}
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
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, ping_interval=None, **comp) as srv:
        print("PORT %d" % srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.get_running_loop().run_in_executor(None, __import__("sys").stdin.read)
asyncio.run(main())
PY

# driver.py MODE PORT PID MARKS DEFLATE: MARKS is our server's marks file
# ("-": none); DEFLATE 1: clients with python's default compression.
cat >"$tmp/driver.py" <<'PY'
import asyncio, json, os, signal, socket, sys, time, websockets
sys.path.insert(0, os.environ["BENCH_DIR"])
import bench_peers
mode, port, pid, marks, deflate = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5] == "1"
url = "ws://127.0.0.1:%d/ws" % port
comp = {} if deflate else {"compression": None}
def mark():
    """The server's CPU seconds and (ours) its heap allocations so far."""
    cpu, allocs = bench_peers.cpu_secs([pid]), None
    if marks != "-":
        n = len(open(marks).readlines()) if os.path.exists(marks) else 0
        os.kill(pid, signal.SIGUSR1)
        while True:
            lines = open(marks).readlines() if os.path.exists(marks) else []
            if len(lines) > n:
                allocs = int(lines[n].split()[2])
                break
            time.sleep(0.01)
    return cpu, allocs
async def sub(topic):
    ws = await websockets.connect(url, origin="http://bench", max_size=None, ping_interval=None, **comp)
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
    calls = bench_peers.SyscallCount(pid, os.environ["PERF_STAT_OUT"]) if os.environ.get("PERF_STAT_OUT") else None
    if calls:
        calls.start()
    cpu0, allocs0 = mark()
    t0 = time.monotonic()
    tasks = [asyncio.create_task(drain(ws)) for ws in subs]
    for i in range(m):
        await pub.send(json.dumps({"__topic": "t", "i": i, "b": body}))
    await asyncio.gather(*tasks)
    wall = time.monotonic() - t0
    cpu1, allocs1 = mark()
    counts = calls.stop() if calls else {}
    d = n * m
    print("WALL %.3f" % wall, flush=True)
    print("WCPU %.3f" % (cpu1 - cpu0), flush=True)
    print("US_PER_DELIVERY %.2f" % ((cpu1 - cpu0) * 1e6 / d), flush=True)
    if allocs0 is not None:
        print("ALLOCS_PER_DELIVERY %.3f" % ((allocs1 - allocs0) / d), flush=True)
    if counts:
        print("SYSCALLS_PER_DELIVERY " + " ".join("%s=%.3f" % (k, v / d) for k, v in sorted(counts.items()) if v),
              flush=True)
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
    cpu0, _ = mark()
    t0 = time.monotonic()
    for i in range(16):
        await pub.send(json.dumps({"__topic": "s", "i": i, "b": big}))
        sent = time.monotonic()
        await pub.send(json.dumps({"__topic": "g", "i": i}))
        json.loads(await good.recv())
        worst = max(worst, time.monotonic() - sent)
    print("WALL %.3f" % (time.monotonic() - t0), flush=True)
    print("WCPU %.3f" % (mark()[0] - cpu0), flush=True)
    print("WORST_MS %.1f" % (worst * 1000), flush=True)
    for s in bad:
        s.close()
if mode == "fanout-small":
    asyncio.run(fanout(100, 2000, 100))
elif mode == "fanout-small-1k":
    asyncio.run(fanout(1000, 200, 100))
elif mode == "fanout-large":
    asyncio.run(fanout(100, 20, 1024 * 1024))
else:
    asyncio.run(stall())
PY

# field NAME TEXT: the word after NAME in TEXT.
field() { awk -v k="$1" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}' <<<"$2"; }

# run NAME MODE DEFLATE CMD...: starts the server, drives it, prints one line
# and appends "wall window_cpu rss" to $tmp/NAME.MODE; with PERF_OUT set, the
# server is sampled by perf (call graphs) into that file while it is driven.
run() {
  local name=$1 mode=$2 deflate=$3; shift 3
  local marks=-
  if [ "$name" != python ] && [ "$name" != python-deflate ]; then
    marks=$tmp/marks.$name.$mode
    rm -f "$marks"
    set -- "$@" --marks "$marks"
  fi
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
  local out stat_out=
  [ "$perf_stat" = 1 ] && [ -z "${PERF_OUT:-}" ] && stat_out=$tmp/perfstat.$name.$mode
  out=$(PERF_STAT_OUT=$stat_out BENCH_DIR=$root/bench timeout 600 "$py" "$tmp/driver.py" "$mode" "$port" "$pid" \
    "$marks" "$deflate" 2>&1 | tr '\n' ' ')
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" 2>/dev/null || true
  fi
  local hwm wall wcpu
  hwm=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
  eval "exec ${SRV[1]}>&-"
  wait "$pid" 2>/dev/null || true
  wall=$(field WALL "$out")
  wcpu=$(field WCPU "$out")
  echo "${wall:-nan} ${wcpu:-nan} $((hwm / 1024))" >>"$tmp/$name.$mode"
  printf '%-14s %-15s %s PEAK_RSS %d MB  (load %s)\n' "$name" "$mode" "$out" $((hwm / 1024)) "$load"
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

# goal MODE: the CPU ratio the case must stay at or below ("-": none).
goal() {
  case $1 in
    fanout-small | fanout-small-1k) echo 0.5 ;;
    fanout-large) echo 0.3 ;;
    *) echo - ;;
  esac
}

modes=${MODES:-fanout-small fanout-small-1k fanout-large stall}
[ "$rounds" -gt 0 ] || modes_rounds=
for mode in ${modes_rounds-$modes}; do
  for r in $(seq 1 "$rounds"); do
    # shellcheck disable=SC2046
    run ours "$mode" 0 $(ours "$mode")
    run python "$mode" 0 "$py" "$tmp/pyserver.py"
  done
done

if [ "$rounds" -gt 0 ]; then
  case " ${modes_rounds-$modes} " in
    *" fanout-small "*)
      echo
      echo "python negotiates permessage-deflate by default; the runs above turn it off on both sides."
      echo "One run of fanout-small with python's default on both sides, for what deflate costs it:"
      run python-deflate fanout-small 1 "$py" "$tmp/pyserver.py" deflate
      awk -v d="$(cut -d' ' -f2 "$tmp/python-deflate.fanout-small")" -v p="$(cut -d' ' -f2 "$tmp/python.fanout-small" | med)" \
        'BEGIN {printf "python server CPU with permessage-deflate / without: %.2f s / %.2f s = %.2fx\n", d, p, (p > 0 ? d / p : 0)}'
      ;;
  esac
  echo
  echo "server CPU from the first publish to the last delivery; medians of $rounds rounds; ratios ours/python"
  echo "case            ours_wall_s python_wall_s wall_ratio  ours_cpu_s python_cpu_s cpu_ratio goal  ours_rss_MB python_rss_MB rss_ratio"
  for mode in ${modes_rounds-$modes}; do
    ow=$(cut -d' ' -f1 "$tmp/ours.$mode" | med)
    pw=$(cut -d' ' -f1 "$tmp/python.$mode" | med)
    oc=$(cut -d' ' -f2 "$tmp/ours.$mode" | med)
    pc=$(cut -d' ' -f2 "$tmp/python.$mode" | med)
    orss=$(cut -d' ' -f3 "$tmp/ours.$mode" | med)
    prss=$(cut -d' ' -f3 "$tmp/python.$mode" | med)
    awk -v m="$mode" -v ow="$ow" -v pw="$pw" -v oc="$oc" -v pc="$pc" -v g="$(goal "$mode")" -v orss="$orss" -v prss="$prss" \
      'BEGIN {
        r = (pc > 0 ? oc / pc : 0); rr = (prss > 0 ? orss / prss : 0)
        verdict = (g == "-") ? "" : (r <= g + 0 ? " met" : " MISSED")
        rv = (rr <= 1 ? " met" : " MISSED")
        printf "%-15s %11.3f %13.3f %10.2f  %10.3f %12.3f %9.2f %-4s%s %8d %13d %9.2f%s\n", m, ow, pw, (pw > 0 ? ow / pw : 0), oc, pc, r, g, verdict, orss, prss, rr, rv
      }'
  done
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
fi

if [ "${PERF:-0}" = 1 ]; then
  command -v perf >/dev/null || { echo "SKIP perf: not installed"; exit 0; }
  for mode in $modes; do
    # shellcheck disable=SC2046
    PERF_OUT=$tmp/perf.$mode run ours-perf "$mode" 0 $(ours "$mode")
    echo "== where our CPU goes in $mode: self time by symbol (perf report, top 30)"
    perf report -q -i "$tmp/perf.$mode" --no-children --sort dso,symbol --percent-limit 0.7 --stdio -g none 2>/dev/null |
      awk '/^ +[0-9]/ {$1 = $1; if (n++ < 30) print "  " $0}'
    echo "== the same with what each calls (children), top 30"
    perf report -q -i "$tmp/perf.$mode" --children --sort symbol --percent-limit 3 --stdio -g none 2>/dev/null |
      awk '/^ +[0-9]/ {$1 = $1; if (n++ < 30) print "  " $0}'
  done
fi
