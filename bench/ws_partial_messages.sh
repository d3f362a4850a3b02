#!/usr/bin/env bash
# WebSocket peers that hold unfinished messages, inside a network namespace of
# its own: the service (fed a full ephemeris set by the bench caster, with a
# "net.ws.service" topic server on /ws) listens on 192.0.2.9; 60 connections
# from 192.0.2.1 each send 15 MiB of a text message whose last frame never
# comes and hold it, while a normal client on 192.0.2.9 polls /eph/get 10
# times a second on a new connection each time. Reported: the client's
# success rate and p99 (over the phase, and from its 10th second on, once the
# messages' bytes are in), the service's peak RSS and threads, idle and under
# the held messages, how the service closed the connections (1009: the budget
# of incomplete messages), and the service's RSS 30 s after the peers left.
# usage: bench/ws_partial_messages.sh [build-dir]   (default build/relwithdebinfo;
#        needs ephgate and bench_eph_service_bench built there)
# PHASE_SECS (default 40, below the 120 s message deadline) sets each phase's
# length; the whole run ends by itself after about 2 * PHASE_SECS + 60 s.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/bench/netns_service.sh"
bench_netns "$(cd "${1:-$root/build/relwithdebinfo}" && pwd)" 1 9
port=18080
bench_service 192.0.2.9 "$port" '[{"id":"ws","type":"net.ws.service","conf":{"serviceurl":"/ws"}}]'
echo "load: $(uptime)"
PYTHONPATH="$root/bench" python3 - "$spid" "$port" "${PHASE_SECS:-40}" <<'PY'
import json, os, select, sys, threading, time
from bench_peers import Poller, Sampler, dial, figures

pid, port, phase_secs = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
HOST = "192.0.2.9"
CONNS, HELD = 60, 15 * 1024 * 1024


def upgrade(src):
    s = dial(HOST, port, src, 10)
    host = f"{HOST}:{port}"
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Origin: http://{host}\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        b = s.recv(1)
        if not b:
            raise OSError("closed during the handshake")
        head += b
    if b" 101 " not in head.split(b"\r\n")[0]:
        raise OSError(head.split(b"\r\n")[0].decode())
    return s


def hold(head, payload, closed, stop):
    """One connection: the first frame of a text message (not final), its
    15 MiB masked with the zero key, then nothing until stop exists; the close
    code the service sent (0: closed without one, -1: an error) goes to closed."""
    try:
        s = upgrade("192.0.2.1")
        s.sendall(head)
        s.sendall(payload)
        while not os.path.exists(stop):
            r, _, _ = select.select([s], [], [], 0.2)
            if r:
                data = s.recv(64)
                if len(data) >= 4 and data[0] == 0x88:
                    closed.append(int.from_bytes(data[2:4], "big"))
                    return
                if not data:
                    closed.append(0)
                    return
    except OSError:
        closed.append(-1)


def phase(name, run):
    sampler, poller = Sampler(pid), Poller(HOST, port, "192.0.2.9")
    sampler.start()
    poller.start()
    begun = time.monotonic()
    extra = run()
    sampler.go = False
    sampler.join()
    n, ok, p99 = poller.stop()
    print(f"{name:8s} polls {n:4d}  success {ok:6.2f} %  p99 {p99:7.1f} ms "
          f"(from the 10th s on {poller.p99(begun + 10):7.1f} ms)  "
          f"peak RSS {sampler.peak_rss:5d} MB  peak threads {sampler.peak_thr:4d}{extra}", flush=True)
    return ok, p99, sampler.peak_rss


def idle():
    time.sleep(phase_secs)
    return ""


def held():
    """The holders run in a child process, so that their sends take nothing
    from the normal client's process."""
    stop = f"/tmp/ws-partial-stop-{os.getpid()}"
    r, w = os.pipe()
    kid = os.fork()
    if kid == 0:
        os.close(r)
        head = bytes([0x01, 0x80 | 127]) + HELD.to_bytes(8, "big") + b"\0\0\0\0"
        payload = b"m" * HELD
        closed = []
        ts = [threading.Thread(target=hold, args=(head, payload, closed, stop)) for _ in range(CONNS)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        os.write(w, json.dumps(closed).encode())
        os._exit(0)
    os.close(w)
    time.sleep(phase_secs)
    thr, rss, fds = figures(pid)
    open(stop, "w").close()
    with os.fdopen(r) as f:
        closed = json.loads(f.read() or "[]")
    os.waitpid(kid, 0)
    os.remove(stop)
    codes = {c: closed.count(c) for c in sorted(set(closed))}
    return (f"\n         at the end: RSS {rss} MB, threads {thr}, descriptors {fds}; {CONNS - len(closed)} held their "
            f"message, closed by the service (code: count) {codes}")


thr0, rss0, _ = figures(pid)
print(f"service before: RSS {rss0} MB, threads {thr0}", flush=True)
ok0, p0, rss_idle = phase("idle", idle)
ok1, p1, rss_held = phase("held", held)
time.sleep(30)
thr1, rss1, _ = figures(pid)
print(f"30 s after the peers left: RSS {rss1} MB ({100.0 * (rss1 - rss0) / rss0:+.1f} % of before), "
      f"threads {thr1}", flush=True)
budget = 256
print(f"goals: success 100 % ({'met' if ok1 == 100.0 else 'MISSED'}), p99 <= 2 x idle "
      f"({'met' if p1 <= 2 * p0 else 'MISSED'}), peak RSS <= idle + {budget} + 64 MB "
      f"({'met' if rss_held <= rss_idle + budget + 64 else 'MISSED'}), back within 10 % "
      f"({'met' if rss1 <= rss0 * 1.1 else 'MISSED'})", flush=True)
PY
