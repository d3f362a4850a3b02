#!/usr/bin/env bash
# Fan-out of the topic server ("net.ws.serv", bench_ws_fanout_bench) against a
# python3-websockets broadcast server that serialises each message once per
# subscriber, both on 127.0.0.1 with free ports, one python driver for both,
# rounds alternating (ROUNDS, default 3). Per round and server: wall time of
# the run, the server's CPU seconds and peak RSS (from /proc).
#   fanout-small  100 subscribers, 2,000 messages of 100 B
#   fanout-large  100 subscribers, 20 messages of 1 MB (our server's queue
#                 bound raised to 64 MiB: the one driver reading all 100
#                 subscribers falls up to the whole run, 20 MB, behind)
#   stall         500 subscribers that never read plus 1 reader of another
#                 topic, 16 publishes of 256 KB; the reader's worst latency
# usage: [ROUNDS=n] [MODES="fanout-small stall"] bench/ws_fanout_vs_python.sh [build-dir]
#        (default build/rel, all three cases)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/rel}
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
            for s in list(subs.get(topic, ())):
                websockets.broadcast([s], json.dumps(msg, indent=1))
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

# run NAME MODE CMD...: starts the server, drives it, prints one line.
run() {
  local name=$1 mode=$2; shift 2
  coproc SRV { exec "$@" 2>/dev/null; }
  local pid=$SRV_PID port line
  read -r line <&"${SRV[0]}"
  port=${line#PORT }
  local out
  out=$(timeout 300 "$py" "$tmp/driver.py" "$mode" "$port" 2>&1 | tr '\n' ' ')
  local ticks hwm
  ticks=$(awk '{print $14 + $15}' /proc/$pid/stat)
  hwm=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
  eval "exec ${SRV[1]}>&-"
  wait "$pid" 2>/dev/null || true
  printf '%-7s %-13s %s CPU %.2f s  PEAK_RSS %d MB\n' "$name" "$mode" "$out" \
    "$(awk -v t="$ticks" -v h="$(getconf CLK_TCK)" 'BEGIN {print t / h}')" $((hwm / 1024))
}

for mode in ${MODES:-fanout-small fanout-large stall}; do
  for r in $(seq 1 "$rounds"); do
    if [ "$mode" = fanout-large ]; then
      run ours "$mode" "$bin" --send-queue-max $((64 * 1024 * 1024))
    else
      run ours "$mode" "$bin"
    fi
    run python "$mode" "$py" "$tmp/pyserver.py"
  done
done
