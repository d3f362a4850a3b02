#!/usr/bin/env bash
# What a refused request costs the service, against nginx answering the same
# request at once (client_max_body_size 1m: 413 before any body is read),
# inside a network namespace of its own. The service (fed by the bench
# caster, the upload plugin on /up) listens on 192.0.2.9, nginx (two workers)
# on 192.0.2.9 too; both on the same two cores (SERVER_PIN), the clients on
# others. Each refused request comes on a new connection from 192.0.2.3-5:
# the request head declaring 64 MiB and the first 1 KB of its body; the
# client reads the answer to the server's close.
#   uploads  an upload to /up while 64 uploads trickled from 192.0.2.1-2 hold
#            the streaming bound: ours answers 503 "too many uploads at once"
#   size     a POST to /eph/get whose declared length passes the body bound:
#            ours answers 413
# Per mode and server: the answers' codes, the CPU per refusal (user+system
# time of the server's processes from /proc over a burst of REFUSALS) and the
# system calls per refusal (strace -f -c on the server's processes over a
# burst of TRACED refusals; the top calls listed). Goal: CPU per refusal ours
# <= nginx's (ratio <= 1.0); the system calls are reported beside it.
# usage: bench/refusal_vs_nginx.sh [build-dir]   (default build/relwithdebinfo;
#        needs ephgate and bench_eph_service_bench built there)
# env: MODES ("uploads size"), REFUSALS (5000), TRACED (300), SERVER_PIN (a
# taskset core list; default the fourth and third last cores allowed, ""
# unpinned). Takes about a minute.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/bench/netns_service.sh"
bench_netns "$(cd "${1:-$root/build/relwithdebinfo}" && pwd)" 1 2 3 4 5 9
for p in nginx strace; do
  command -v "$p" >/dev/null || { echo "SKIP: $p is not installed"; exit 0; }
done
allowed=$(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
default_pin=
[ "$(wc -l <<<"$allowed")" -ge 4 ] && default_pin=$(tail -4 <<<"$allowed" | head -2 | paste -sd,)
SERVER_PIN=${SERVER_PIN-$default_pin}
server_pin=()
[ -n "$SERVER_PIN" ] && server_pin=(taskset -c "$SERVER_PIN")
chmod 755 "$tmp"  # nginx workers run as an unprivileged user
mkdir -p "$tmp/up" "$tmp/www"
port=18080
nport=18081
bench_service 192.0.2.9 "$port" '[{"id":"up","type":"net.http.fileupload","conf":{"pattern":"/up","root":"'"$tmp/up"'"}}]'
bench_nginx "$tmp/ngx" 2 4096 "  client_max_body_size 1m;" "  server {
    listen 192.0.2.9:$nport backlog=4096;
    root $tmp/www;
  }" "${server_pin[@]}"
sleep 0.5
echo "servers on cores ${SERVER_PIN:-any}; load average $(cut -d' ' -f1-3 /proc/loadavg)"
PYTHONPATH="$root/bench" python3 - "$spid" "$nginx_pid" "$port" "$nport" "${MODES:-uploads size}" \
  "${REFUSALS:-5000}" "${TRACED:-300}" "$tmp" "$SERVER_PIN" <<'PY'
import os, re, signal, socket, subprocess, sys, threading, time

import bench_peers

spid, npid, port, nport = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
modes, n, traced, tmp, pin = sys.argv[5].split(), int(sys.argv[6]), int(sys.argv[7]), sys.argv[8], sys.argv[9]
HOST = "192.0.2.9"
SRCS = ["192.0.2.3", "192.0.2.4", "192.0.2.5"]
if pin:
    # The clients off the servers' cores.
    theirs = {int(c) for c in pin.split(",")}
    mine = os.sched_getaffinity(0) - theirs
    if mine:
        os.sched_setaffinity(0, mine)


class Holder(threading.Thread):
    """64 uploads from 192.0.2.1-2 (32 each: the per-peer bound) trickled at
    2.2 KB/s each, so that they keep the streaming bound full; paused while a
    burst is measured (their rate over the service's 30 s window stays above
    its minimum)."""

    def __init__(self):
        super().__init__(daemon=True)
        self.socks, self.go, self.paused = [], True, threading.Event()
        for i in range(64):
            s = bench_peers.dial(HOST, port, f"192.0.2.{1 + i % 2}")
            s.sendall(bench_peers.upload_head(f"held{i}.bin"))
            s.setblocking(False)
            self.socks.append(s)

    def run(self):
        while self.go:
            if not self.paused.is_set():
                for s in self.socks:
                    try:
                        s.send(b"h" * 220)
                    except OSError:
                        pass
            time.sleep(0.1)

    def alive(self):
        n = 0
        for s in self.socks:
            try:
                if s.recv(100) == b"":
                    continue
            except BlockingIOError:
                pass
            except OSError:
                continue
            n += 1
        return n


def request(mode):
    body = b"b" * 1024
    if mode == "uploads":
        return bench_peers.upload_head("refused.bin", 64 << 20) + body
    return (b"POST /eph/get HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Length: 67108864\r\n\r\n" + body)


def strace_calls(pids, mode, dport):
    """System calls of the processes over a burst of traced refusals: (total,
    {name: calls}, codes). The tracer's attach is waited for."""
    out = f"{tmp}/strace.{dport}.{mode}"
    args = ["strace", "-f", "-c", "-o", out]
    for p in pids:
        args += ["-p", str(p)]
    tr = subprocess.Popen(args, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    codes, _ = bench_peers.refuse(HOST, dport, SRCS, request(mode), traced, threads=4)
    time.sleep(0.3)
    tr.send_signal(signal.SIGINT)
    tr.wait()
    calls, total = {}, 0
    with open(out) as f:
        for line in f:
            # "% time  seconds  usecs/call  calls  [errors]  syscall"
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
            if m and m.group(2) == "total":
                total = int(m.group(1))
            elif m:
                calls[m.group(2)] = int(m.group(1))
    return total, calls, codes


def measure(name, pids, dport, mode):
    req = request(mode)
    bench_peers.refuse(HOST, dport, SRCS, req, 100)  # warm
    c0 = bench_peers.cpu_secs(pids)
    codes, secs = bench_peers.refuse(HOST, dport, SRCS, req, n)
    cpu = bench_peers.cpu_secs(pids) - c0
    total, calls, tcodes = strace_calls(pids, mode, dport)
    per = cpu * 1e6 / n
    top = sorted(calls.items(), key=lambda kv: -kv[1])[:8]
    print(f"  {name:6s} codes {dict(sorted(codes.items()))}  {n / secs:7.0f} refusals/s  cpu {per:7.1f} us/refusal  "
          f"system calls {total / traced:5.1f}/refusal (traced codes {dict(sorted(tcodes.items()))})", flush=True)
    print("         " + "  ".join(f"{k} {v / traced:.1f}" for k, v in top), flush=True)
    return per


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


missed = 0
for mode in modes:
    holder = None
    if mode == "uploads":
        holder = Holder()
        holder.start()
        time.sleep(1.0)
    print(f"{mode} (load {load()})" + (f": {holder.alive()} of 64 held uploads under way" if holder else ""), flush=True)
    if holder:
        holder.paused.set()
    ours = measure("ours", [spid], port, mode)
    nginx = measure("nginx", bench_peers.children(npid), nport, mode)
    if holder:
        holder.paused.clear()
        print(f"  {holder.alive()} of 64 held uploads still under way", flush=True)
        holder.go = False
        for s in holder.socks:
            s.close()
        time.sleep(0.5)
    ratio = ours / nginx if nginx > 0 else float("nan")
    ok = ratio <= 1.0
    missed += 0 if ok else 1
    print(f"  {mode}: CPU per refusal ours/nginx {ratio:.2f} ({ours:.1f} vs {nginx:.1f} us; goal <= 1.0): "
          f"{'met' if ok else 'MISSED'}", flush=True)
print(f"goals missed: {missed}; load average at the end: {load()}")
PY
