#!/usr/bin/env bash
# The HTTP listener under hostile load, inside a network namespace of its own:
# the service (fed a full ephemeris set by the bench caster) listens on
# 192.0.2.9; three attacker addresses 192.0.2.1-3 run
#   (a) 3 x 7,000 idle connections,
#   (b) 8 unauthenticated POST /sys/cmd declaring 32 MiB and sending 31 MiB,
#       then stalling,
#   (c) 1,000 uploads trickled at one byte every 2 s,
# each alone and then all together, while a normal client on 192.0.2.9 polls
# /eph/get 10 times a second on a new connection each time. Reported per
# phase: the client's success rate and p99, the service's peak RSS and
# threads; at the end its RSS 30 s after the load.
# Then "slow uploads": 1,000 uploads trickled at 1.1 KB/s each from
# 192.0.2.1-4 (one refused is sent again a second later); once all were sent,
# the client polls /eph/get and /eph/stat/info and an operator on 127.0.0.1
# posts /sys/cmd once a second (the first burst of 1,000 connections is the
# "idle" phase's matter). Goals: both polls 100 % success with p99 < 50 ms,
# every /sys/cmd answered 200, threads <= 256 handler tasks + I/O threads + 32,
# and the service's CPU (utime+stime from /proc over the phase) per refused
# upload <= 0.25 ms.
# Then "downloads": 8 addresses 192.0.2.11-18 x 32 connections each ask the
# file server plugin (/fs/) for a 20 MB file and never read, while a client
# on another address, 192.0.2.20, polls /eph/stat/info and a 1 KB file of the
# same plugin 10 times a second each (a poll is answered when its 200 comes
# within the polls' 5 s socket time-out). Reported: answered %, p99, the
# service's peak threads and RSS. Goal: /eph/stat/info 100 % answered with
# p99 < 50 ms (the small file is reported beside it).
# Then "budget": 3 addresses 192.0.2.1-3 x 400 non-reading downloads of the
# 20 MB file, then 8 addresses 192.0.2.11-18 x 32 non-reading GET of a
# directory listing of about 215 KB (a second file server plugin, /ls/), each
# asked once the one before it from its address has its first bytes, while
# the 1 KB file is polled from 192.0.2.20 10 times a second. Reported:
# answered %, p99 (over the phase and once all are held), peak threads and
# RSS. Goal: the small file 100 % answered with p99 < 50 ms.
# usage: bench/hostile_load.sh [build-dir]   (default build/relwithdebinfo;
#        needs ephgate and bench_eph_service_bench built there)
# PHASE_SECS (default 40) sets each phase's length; the whole run ends by
# itself after about 7 * PHASE_SECS + 90 s. PHASES picks phases (default
# "idle bodies uploads all slow downloads budget"; "slow downloads" alone takes
# about 2 * PHASE_SECS + 30 s); SLOW_UPLOADS (default 1000) the uploads of "slow
# uploads" (0: the polls alone, for a baseline); DOWNLOADS (default 32) the
# non-reading downloads per address of "downloads" (0: the polls alone).
# Every line carries the load average at the phase's start: the goals are
# meant for a machine loaded to about twice its cores.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/bench/netns_service.sh"
bench_netns "$(cd "${1:-$root/build/relwithdebinfo}" && pwd)" 1 2 3 4 9 11 12 13 14 15 16 17 18 20
mkdir -p "$tmp/up" "$tmp/fs" "$tmp/ls"
# The file server's content: a 20 MB file for the non-reading downloads and a
# 1 KB one for the polls; a directory whose listing is about 215 KB.
head -c $((20 * 1000 * 1000)) /dev/zero >"$tmp/fs/big.bin"
head -c 1000 /dev/zero | tr '\0' s >"$tmp/fs/small.txt"
(cd "$tmp/ls" && seq -f "entry-of-a-listing-%04g" 0 899 | xargs touch)
port=18080
bench_service 192.0.2.9 "$port" '[{"id":"up","type":"net.http.fileupload","conf":{"pattern":"/up","root":"'"$tmp/up"'"}},
{"id":"fs","type":"net.http.filesvr","conf":{"pattern":"/fs/","path":"'"$tmp/fs"'","listfiles":"false"}},
{"id":"ls","type":"net.http.filesvr","conf":{"pattern":"/ls/","path":"'"$tmp/ls"'","listfiles":"true"}}]'
curl -sf -o /dev/null "http://192.0.2.9:$port/fs/small.txt" || { echo "the file server plugin does not serve /fs/small.txt"; exit 1; }
PYTHONPATH="$root/bench" python3 - "$spid" "$port" "${PHASE_SECS:-40}" "$(cat "$tmp/token")" <<'PY'
import os, socket, sys, threading, time

import bench_peers

pid, port, phase_secs, token = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cpu_secs():
    """The service's user+system time (s) from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
HOST = "192.0.2.9"  # the service listens here; the attackers aim here too
BIG = b"GET /fs/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"  # the 20 MB file


def status():
    threads, rss, _ = bench_peers.figures(pid)
    return rss, threads


def dial(src, timeout=5.0):
    return bench_peers.dial(HOST, port, src, timeout)


def Poller(src="192.0.2.9", **kw):
    return bench_peers.Poller(HOST, port, src, **kw)


def Sampler():
    return bench_peers.Sampler(pid)


def idle_attack(stop):
    """3 x 7,000 idle connections, one process per address (descriptor limit)."""
    kids = []
    for a in (1, 2, 3):
        k = os.fork()
        if k == 0:
            held = []
            for _ in range(7000):
                try:
                    held.append(dial(f"192.0.2.{a}", 2))
                except OSError:
                    pass
            while not os.path.exists(stop):
                time.sleep(0.2)
            os._exit(0)
        kids.append(k)
    return kids


def stalled_bodies(stop):
    def one():
        try:
            s = dial("192.0.2.1")
            s.sendall(b"POST /sys/cmd HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 33554432\r\n\r\n")
            s.sendall(b" " * (31 * 1024 * 1024))
            while not os.path.exists(stop):
                time.sleep(0.2)
        except OSError:
            pass
    ts = [threading.Thread(target=one, daemon=True) for _ in range(8)]
    for t in ts:
        t.start()
    return ts


def trickled_uploads(stop):
    def run():
        socks = []
        for i in range(1000):
            try:
                s = dial(f"192.0.2.{2 + i % 2}")
                part = (f"--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"t{i}.bin\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\n")
                s.sendall((f"POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                           f"Content-Length: 1000000\r\n\r\n{part}").encode())
                s.setblocking(False)
                socks.append(s)
            except OSError:
                pass
        while not os.path.exists(stop) and socks:
            alive = []
            for s in socks:
                try:
                    s.send(b"u")
                    alive.append(s)
                except OSError:
                    s.close()
            socks = alive
            time.sleep(2)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return [t]


def phase(name, attacks):
    stop = f"/tmp/hostile-stop-{os.getpid()}-{name}"
    sampler, poller = Sampler(), Poller()
    sampler.start()
    poller.start()
    kids, threads = [], []
    for a in attacks:
        r = a(stop)
        (kids if a is idle_attack else threads).extend(r)
    time.sleep(phase_secs)
    poller.go = False
    poller.join()
    open(stop, "w").close()
    for k in kids:
        os.waitpid(k, 0)
    for t in threads:
        t.join(10)
    os.remove(stop)
    sampler.go = False
    sampler.join()
    n, ok, p99 = poller.figures()
    print(f"{name:10s} polls {n:4d}  success {ok:6.2f} %  p99 {p99:7.1f} ms  "
          f"peak RSS {sampler.peak_rss:5d} MB  peak threads {sampler.peak_thr:4d}", flush=True)
    time.sleep(5)  # let the service settle between phases


def slow_uploads(stop, per_addr=250, rate=1100, tick=0.1):
    """1,000 uploads trickled at 1.1 KB/s, a process per address; a refused
    or closed one is sent again a second later. Reports what the service
    did with them through a pipe per process."""
    kids = []
    for a in (1, 2, 3, 4):
        r, w = os.pipe()
        k = os.fork()
        if k == 0:
            os.close(r)
            piece = b"u" * int(rate * tick)
            socks, again, refused, started = [], [], 0, 0

            def start(i):
                nonlocal started
                try:
                    s = dial(f"192.0.2.{a}", 2)
                    part = (f"--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"s{a}-{i}.bin\"\r\n"
                            "Content-Type: application/octet-stream\r\n\r\n")
                    s.sendall((f"POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                               f"Content-Length: 50000000\r\n\r\n{part}").encode())
                    s.setblocking(False)
                    socks.append((i, s))
                    started += 1
                except OSError:
                    again.append((time.monotonic() + 1, i))

            for i in range(per_addr):
                start(i)
            os.write(w, b"r")  # all sent once: the phase proper begins
            while not os.path.exists(stop):
                t0 = time.monotonic()
                alive = []
                for i, s in socks:
                    try:
                        try:
                            if s.recv(4096)[:12] == b"HTTP/1.1 503":
                                refused += 1
                            raise OSError
                        except BlockingIOError:
                            pass
                        s.send(piece)
                        alive.append((i, s))
                    except OSError:
                        s.close()
                        again.append((t0 + 1, i))
                socks = alive
                due = [x for x in again if x[0] <= t0]
                again = [x for x in again if x[0] > t0]
                for _, i in due:
                    start(i)
                time.sleep(max(0.0, tick - (time.monotonic() - t0)))
            os.write(w, f"{started} {refused} {len(socks)}".encode())
            os._exit(0)
        os.close(w)
        kids.append((k, r))
    return kids


def poll_phase(polls, stop):
    """Runs the polls for the phase's length, then tells the attackers to stop."""
    for p in polls.values():
        p.start()
    time.sleep(phase_secs)
    for p in polls.values():
        p.stop()
    open(stop, "w").close()


def slow_uploads_phase():
    stop = f"/tmp/hostile-stop-{os.getpid()}-slow"
    info = b"GET /eph/stat/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    cmd = (f"POST /sys/cmd HTTP/1.1\r\nHost: 192.0.2.9\r\nAuthorization: Bearer {token}\r\n"
           "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}").encode()
    sampler = Sampler()
    polls = {"/eph/get": Poller(), "/eph/stat/info": Poller(req=info, min_body=2),
             "/sys/cmd (127.0.0.1)": Poller(src="127.0.0.1", req=cmd, min_body=2, every=1.0)}
    sampler.start()
    load0, cpu0 = load(), cpu_secs()
    kids = slow_uploads(stop, per_addr=int(os.environ.get("SLOW_UPLOADS", "1000")) // 4)
    for _, r in kids:
        os.read(r, 1)
    poll_phase(polls, stop)
    sent = refused = held = 0
    for k, r in kids:
        os.waitpid(k, 0)
        f = os.read(r, 100).split()
        os.close(r)
        sent, refused, held = sent + int(f[0]), refused + int(f[1]), held + int(f[2])
    cpu = cpu_secs() - cpu0
    os.remove(stop)
    sampler.go = False
    sampler.join()
    io = len(os.sched_getaffinity(pid))
    print(f"slow uploads (load {load0}): {sent} upload requests, {refused} refused with 503, {held} under way at the end",
          flush=True)
    if refused:
        per = cpu * 1000 / refused
        print(f"  service CPU {cpu:.2f} s over the phase: {per:.3f} ms per refused upload (goal <= 0.25: "
              f"{'met' if per <= 0.25 else 'MISSED'})", flush=True)
    else:
        print(f"  service CPU {cpu:.2f} s over the phase, no refused upload", flush=True)
    for name, p in polls.items():
        n, ok, p99 = p.figures()
        goal = ok == 100.0 and (p99 < 50 or name.startswith("/sys/cmd"))
        print(f"  {name:22s} {n:4d} requests  success {ok:6.2f} %  p99 {p99:7.1f} ms  goal {'met' if goal else 'MISSED'}",
              flush=True)
    bound = 256 + io + 32
    print(f"  peak RSS {sampler.peak_rss} MB  peak threads {sampler.peak_thr} (goal <= {bound}: "
          f"{'met' if sampler.peak_thr <= bound else 'MISSED'})", flush=True)


def downloads_phase(per_addr=int(os.environ.get("DOWNLOADS", "32"))):
    """8 addresses x per_addr downloads of the 20 MB file that never read (a
    process per address), beside the polls from 192.0.2.20."""
    stop = f"/tmp/hostile-stop-{os.getpid()}-downloads"
    src = "192.0.2.20"
    info = b"GET /eph/stat/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    small = b"GET /fs/small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    sampler = Sampler()
    polls = {"/eph/stat/info": Poller(src=src, req=info, min_body=2), "/fs/small.txt": Poller(src=src, req=small)}
    sampler.start()
    load0 = load()
    kids = held_requests([f"192.0.2.{a}" for a in range(11, 19)], per_addr, BIG, stop, first=False)
    asked = sum(int(os.read(r, 20) or b"0") for _, r in kids)
    poll_phase(polls, stop)
    for k, r in kids:
        os.waitpid(k, 0)
        os.close(r)
    os.remove(stop)
    sampler.go = False
    sampler.join()
    print(f"downloads (load {load0}): {asked} non-reading downloads of 20 MB from 8 addresses held for {phase_secs:.0f} s",
          flush=True)
    for name, p in polls.items():
        n, ok, p99 = p.figures()
        goal = f"goal {'met' if ok == 100.0 and p99 < 50 else 'MISSED'}" if name == "/eph/stat/info" else "(no goal)"
        print(f"  {name:22s} {n:4d} requests  success {ok:6.2f} %  p99 {p99:7.1f} ms  {goal}", flush=True)
    print(f"  peak RSS {sampler.peak_rss} MB  peak threads {sampler.peak_thr}", flush=True)
    time.sleep(5)  # the service closes the downloads' connections


def held_requests(addrs, per_addr, req, stop, first=True):
    """per_addr requests from each address (a process each) that never read
    their answers (a small window: the service's writes stop at once), each
    sent once the one before it has its first bytes when first, held until
    the file stop exists; each process writes the count it holds to its
    pipe. Returns (pid, read end) pairs."""
    kids = []
    for a in addrs:
        r, w = os.pipe()
        k = os.fork()
        if k == 0:
            os.close(r)
            held = bench_peers.unread(HOST, port, a, req, per_addr, window=4096, first=first)
            os.write(w, f"{len(held)}".encode())
            os.close(w)
            while not os.path.exists(stop):
                time.sleep(0.2)
            os._exit(0)
        os.close(w)
        kids.append((k, r))
    return kids


def budget_phase():
    """3 x 400 non-reading downloads, then 8 x 32 non-reading listings, beside
    the small file polled from 192.0.2.20."""
    stop = f"/tmp/hostile-stop-{os.getpid()}-budget"
    small = b"GET /fs/small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    sampler, poller = Sampler(), Poller(src="192.0.2.20", req=small)
    sampler.start()
    load0 = load()
    poller.start()
    down = held_requests([f"192.0.2.{a}" for a in (1, 2, 3)], 400, BIG, stop)
    downloads = sum(int(os.read(r, 20) or b"0") for _, r in down)
    lists = held_requests([f"192.0.2.{a}" for a in range(11, 19)], 32, b"GET /ls/ HTTP/1.1\r\nHost: x\r\n\r\n", stop)
    listings = sum(int(os.read(r, 20) or b"0") for _, r in lists)
    all_held = time.monotonic()
    time.sleep(phase_secs)
    poller.stop()
    open(stop, "w").close()
    for k, r in down + lists:
        os.waitpid(k, 0)
        os.close(r)
    os.remove(stop)
    sampler.go = False
    sampler.join()
    n, ok, p99 = poller.figures()
    held_p99 = poller.p99(since=all_held)
    print(f"budget (load {load0}): {downloads} non-reading downloads from 3 addresses, then {listings} non-reading "
          f"listings from 8", flush=True)
    print(f"  /fs/small.txt {n:4d} requests  success {ok:6.2f} %  p99 {p99:7.1f} ms (all held: {held_p99:7.1f} ms)  "
          f"goal {'met' if ok == 100.0 and p99 < 50 else 'MISSED'}", flush=True)
    print(f"  peak RSS {sampler.peak_rss} MB  peak threads {sampler.peak_thr}", flush=True)
    time.sleep(5)


phases = os.environ.get("PHASES", "idle bodies uploads all slow downloads budget").split()
rss0, thr0 = status()
print(f"idle service: RSS {rss0} MB, threads {thr0}", flush=True)
for name, attacks in (("idle", [idle_attack]), ("bodies", [stalled_bodies]), ("uploads", [trickled_uploads]),
                      ("all", [idle_attack, stalled_bodies, trickled_uploads])):
    if name in phases:
        phase(name, attacks)
if set(phases) & {"idle", "bodies", "uploads", "all"}:
    time.sleep(30)
    rss1, thr1 = status()
    print(f"30 s after the load: RSS {rss1} MB ({100.0 * (rss1 - rss0) / rss0:+.1f} % of idle), threads {thr1}",
          flush=True)
if "slow" in phases:
    slow_uploads_phase()
if "downloads" in phases:
    downloads_phase()
if "budget" in phases:
    budget_phase()
PY
