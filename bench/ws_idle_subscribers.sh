#!/usr/bin/env bash
# Idle WebSocket subscribers against the service, inside a network namespace
# of its own: the service (fed a full ephemeris set by the bench caster, with
# a "net.ws.serv" topic service on "/ws") listens on 192.0.2.100; 20 peer
# addresses 192.0.2.1-20 try 500 subscribers each (10,000 in all: as many as
# the WebSocket bound admits get through, the rest 503), each subscribed to
# one topic and then silent, while a normal client on 192.0.2.50 polls
# /eph/get 10 times a second on a new connection each time. Reported: the
# service's threads, RSS and descriptors idle, with the subscribers and 30 s
# after they left; the client's success rate and p99 idle and beside them;
# and the goals (p99 within 2x idle, threads within the WebSocket bound + the
# handler pool + the I/O threads + 32, all back within 10 % of idle).
# usage: bench/ws_idle_subscribers.sh [build-dir]   (default
#        build/relwithdebinfo; needs ephgate and bench_eph_service_bench)
# PHASE_SECS (default 20) sets how long each client phase polls; the run ends
# by itself after about 2 * PHASE_SECS + 90 s. WAVES=n (default 1) runs n
# waves of subscribers one after another, the polls beside the first only,
# and reports the RSS 20 s after each wave (30 s after a single one) with the
# goal of idle + 32 MiB after each.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/bench/netns_service.sh"
bench_netns "$(cd "${1:-$root/build/relwithdebinfo}" && pwd)" $(seq 20) 50 100
port=18080
bench_service 192.0.2.100 "$port" '[{"id":"ws","type":"net.ws.serv","conf":{"wsurl":"/ws"}}]'
echo "load: $(uptime)"
PYTHONPATH="$root/bench" python3 - "$spid" "$port" "${PHASE_SECS:-20}" "$(nproc)" "${WAVES:-1}" <<'PY'
import os, sys, time

from bench_peers import Poller, dial, figures

pid, port, phase_secs, cores = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
waves = max(1, int(sys.argv[5]))
after_secs = 30 if waves == 1 else 20
HOST = "192.0.2.100"
PEERS, PER_PEER = 20, 500
WS_BOUND, HANDLER_POOL = 4096, 256  # the service's defaults


def poll(secs):
    p = Poller(HOST, port, "192.0.2.50")
    p.start()
    time.sleep(secs)
    return p.stop()


def masked_text(payload):
    # A client frame: final text frame, masked with the key 0 (RFC 6455 allows any key).
    assert len(payload) < 126
    return bytes([0x81, 0x80 | len(payload), 0, 0, 0, 0]) + payload


def subscribers(addr, ready, stop):
    """One process per address: PER_PEER upgrades, each then subscribes and stays silent."""
    held, refused = [], 0
    req = (f"GET /ws HTTP/1.1\r\nHost: {HOST}:{port}\r\nOrigin: http://{HOST}:{port}\r\n"
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n").encode()
    sub = masked_text(b'{"cmd":"subscribe","channels":"bench"}')
    for _ in range(PER_PEER):
        try:
            s = dial(HOST, port, addr)
            s.sendall(req)
            head = b""
            while b"\r\n\r\n" not in head:
                b = s.recv(1)
                if not b:
                    break
                head += b
            if head.startswith(b"HTTP/1.1 101"):
                s.sendall(sub)
                held.append(s)
            else:
                refused += 1
                s.close()
        except OSError:
            refused += 1
    with open(ready + ".part", "w") as f:
        f.write(f"{len(held)} {refused}")
    os.rename(ready + ".part", ready)
    while not os.path.exists(stop):
        time.sleep(0.2)
    os._exit(0)


t0, r0, f0 = figures(pid)
print(f"idle service: threads {t0}, RSS {r0} MB, descriptors {f0}", flush=True)
n0, ok0, p0 = poll(phase_secs)
print(f"idle /eph/get: polls {n0}, success {ok0:.2f} %, p99 {p0:.1f} ms", flush=True)

def wave(w):
    """One wave: the subscribers dial, are held, then all leave. Their count and the refusals."""
    stop = f"/tmp/ws-idle-stop-{os.getpid()}-{w}"
    kids, readies = [], []
    for a in range(1, PEERS + 1):
        ready = f"/tmp/ws-idle-ready-{os.getpid()}-{w}-{a}"
        readies.append(ready)
        k = os.fork()
        if k == 0:
            subscribers(f"192.0.2.{a}", ready, stop)
        kids.append(k)
    deadline = time.monotonic() + 300
    while not all(os.path.exists(r) for r in readies) and time.monotonic() < deadline:
        time.sleep(0.2)
    held = refused = 0
    for r in readies:
        if os.path.exists(r):
            h, x = open(r).read().split()
            held, refused = held + int(h), refused + int(x)
            os.remove(r)
    return held, refused, lambda: (open(stop, "w").close(), [os.waitpid(k, 0) for k in kids], os.remove(stop))


after = []
for w in range(1, waves + 1):
    held, refused, leave = wave(w)
    t1w, r1w, f1w = figures(pid)
    tag = "" if waves == 1 else f"wave {w}: "
    print(f"{tag}subscribers: {held} of {PEERS * PER_PEER} held, {refused} refused", flush=True)
    print(f"{tag}with them: threads {t1w}, RSS {r1w} MB, descriptors {f1w}", flush=True)
    if w == 1:
        t1, r1, f1 = t1w, r1w, f1w
        n1, ok1, p1 = poll(phase_secs)
        print(f"beside them /eph/get: polls {n1}, success {ok1:.2f} %, p99 {p1:.1f} ms", flush=True)
    leave()
    time.sleep(after_secs)
    t2, r2, f2 = figures(pid)
    after.append(r2)
    print(f"{tag}{after_secs} s after they left: threads {t2}, RSS {r2} MB, descriptors {f2}", flush=True)

thread_goal = WS_BOUND + HANDLER_POOL + cores + 32
back = lambda now, idle: abs(now - idle) <= 0.1 * idle
print("goals:", flush=True)
print(f"  /eph/get success 100 % beside them: {'met' if ok1 == 100.0 else 'MISSED'} ({ok1:.2f} %)")
print(f"  p99 within 2x idle: {'met' if p1 <= 2 * p0 else 'MISSED'} ({p1:.1f} vs {p0:.1f} ms)")
print(f"  threads <= {thread_goal}: {'met' if t1 <= thread_goal else 'MISSED'} ({t1})")
print(f"  back within 10 % of idle: {'met' if back(t2, t0) and back(r2, r0) and back(f2, f0) else 'MISSED'} "
      f"(threads {t2}/{t0}, RSS {r2}/{r0} MB, descriptors {f2}/{f0})", flush=True)
if waves > 1:
    print(f"  RSS {after_secs} s after each wave <= idle + 32 MiB: "
          f"{'met' if all(r <= r0 + 32 for r in after) else 'MISSED'} "
          f"(idle {r0} MB; after each wave {', '.join(str(r) for r in after)} MB)", flush=True)
PY
