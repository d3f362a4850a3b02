#!/usr/bin/env bash
# Which threads a new connection wakes: bench_http_serve_bench with 4 I/O
# threads on cores 4-7 (SERVER_PIN), then 500 connections one after another,
# each with one request and its close, and the context switches (voluntary
# and not) of each of the server's threads over them. A connection should
# cost the accepting thread and the one I/O thread that serves it, and the
# connections should spread over the I/O threads.
# usage: bench/accept_wakeups.sh [build-dir ...]   (default build/relwithdebinfo;
#        several: one after another, e.g. an older build beside this one)
# env: SERVER_PIN (default 4-7; "" unpinned), CONNS (500), THREADS (4).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -gt 0 ] || set -- "$root/build/relwithdebinfo"
for build in "$@"; do
  bin=$build/bench/bench_http_serve_bench
  [ -x "$bin" ] || { echo "bench_http_serve_bench not built in $build"; exit 1; }
  echo "== $build"
  python3 - "$bin" "${SERVER_PIN-4-7}" "${CONNS:-500}" "${THREADS:-4}" <<'PY'
import os, socket, subprocess, sys, tempfile, time
binary, pin, n, threads = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
d = tempfile.mkdtemp()
pf = os.path.join(d, "port")
argv = [binary, "--serve", pf, "--threads", threads]
p = subprocess.Popen((["taskset", "-c", pin] if pin else []) + argv,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    while not (os.path.exists(pf) and open(pf).read().strip()):
        time.sleep(0.05)
    port = int(open(pf).read())
    def switches():
        out = {}
        for t in os.listdir(f"/proc/{p.pid}/task"):
            try:
                comm = open(f"/proc/{p.pid}/task/{t}/comm").read().strip()
                st = open(f"/proc/{p.pid}/task/{t}/status").read()
            except OSError:
                continue
            out[t] = (comm, sum(int(l.split()[1]) for l in st.splitlines() if "ctxt_switches" in l))
        return out
    def one():
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /eph/get HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        while s.recv(65536):
            pass
        s.close()
    for _ in range(20):
        one()
    time.sleep(0.5)
    a = switches()
    for _ in range(n):
        one()
    time.sleep(0.5)
    b = switches()
    rows = sorted((a[t][0], b[t][1] - a[t][1]) for t in a if t in b and a[t][0].startswith("http"))
    print(f"{n} connections: context switches per thread:", ", ".join(f"{c} {v}" for c, v in rows))
finally:
    p.kill()
PY
done
