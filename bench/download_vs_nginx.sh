#!/usr/bin/env bash
# Downloads that never read, against nginx, inside a network namespace of its
# own: the service's file server plugin (/fs/) and nginx with and without
# sendfile serve the same 20 MB file on 192.0.2.9. Per server, in turns:
#   (a) 256 downloads from 8 addresses (192.0.2.11-18 x 32) ask for the file
#       and never read; once the servers' send queues stop growing (or after
#       SETTLE_SECS), reported: the server's CPU (user+system of its
#       processes from /proc) from the first request on, the bytes queued in
#       the kernel (Send-Q of its sockets, from ss), and the p50/p99 and
#       success of a 1 KB file polled 10 times a second from 192.0.2.20 on a
#       new connection each time;
#   (b) its resident memory idle and with HELD downloads (default 2,048, from
#       192.0.2.21-36 x 128) held open.
# Goals: the service's CPU in (a) <= 1.5x nginx with sendfile; its RSS in (b)
# within idle + 32 MiB; the small file 100 % answered.
# usage: bench/download_vs_nginx.sh [build-dir]   (default build/relwithdebinfo;
#        needs ephgate and bench_eph_service_bench built there)
# env: ROUNDS (1) rounds of the three servers in turn, SETTLE_SECS (20),
#      HELD (2048), SERVER_PIN (a taskset core list for the servers), PERF_OUT
#      (a file: perf records the service's first round of (a) there).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/bench/netns_service.sh"
bench_netns "$(cd "${1:-$root/build/relwithdebinfo}" && pwd)" 9 $(seq 11 18) 20 $(seq 21 36)
command -v nginx >/dev/null || { echo "SKIP: nginx is not installed"; exit 0; }
pin=()
[ -n "${SERVER_PIN:-}" ] && pin=(taskset -c "$SERVER_PIN")
mkdir -p "$tmp/fs" "$tmp/sf" "$tmp/nosf"
chmod 755 "$tmp" "$tmp/fs"  # nginx workers run as an unprivileged user
head -c $((20 * 1000 * 1000)) /dev/urandom >"$tmp/fs/big.bin"
head -c 1000 /dev/zero | tr '\0' s >"$tmp/fs/small.txt"
chmod 644 "$tmp/fs/"*
port=18080
bench_service 192.0.2.9 "$port" '[{"id":"fs","type":"net.http.filesvr","conf":{"pattern":"/fs/","path":"'"$tmp/fs"'","listfiles":"false"}}]'
cores=$("${pin[@]}" nproc)
nginx_conf() {  # <dir> <port> <sendfile lines>
  cat >"$1/nginx.conf" <<CONF
worker_processes $cores;
worker_rlimit_nofile 30000;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 12000; }
http {
  access_log off;
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
  default_type application/octet-stream;
  open_file_cache max=16 inactive=600s;
  keepalive_requests 1000000;
$3
  server {
    listen 192.0.2.9:$2 backlog=4096;
    location /fs/ { alias $tmp/fs/; }
  }
}
CONF
}
nginx_conf "$tmp/sf" 18081 "  sendfile on;
  tcp_nopush on;"
nginx_conf "$tmp/nosf" 18082 "  sendfile off;"
"${pin[@]}" nginx -p "$tmp/sf" -c "$tmp/sf/nginx.conf" &
sf_pid=$!
pids+=($sf_pid)
"${pin[@]}" nginx -p "$tmp/nosf" -c "$tmp/nosf/nginx.conf" &
nosf_pid=$!
pids+=($nosf_pid)
sleep 0.5
for p in "$port" 18081 18082; do
  curl -sf "http://192.0.2.9:$p/fs/big.bin" | cmp -s - "$tmp/fs/big.bin" || { echo "port $p does not serve the file"; exit 1; }
done
PYTHONPATH="$root/bench" python3 - "$spid" "$sf_pid" "$nosf_pid" "${ROUNDS:-1}" "${SETTLE_SECS:-20}" "${HELD:-2048}" <<'PY'
import os, signal, subprocess, sys, time

import bench_peers

spid, sf_pid, nosf_pid, rounds, settle, held_n = (int(a) for a in sys.argv[1:])
HOST = "192.0.2.9"
servers = [("ours", 18080, spid), ("nginx sendfile", 18081, sf_pid), ("nginx no sendfile", 18082, nosf_pid)]
small = b"GET /fs/small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
big = b"GET /fs/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"


def rss_mb(pid):
    kb = 0
    for p in bench_peers.children(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                kb += next(int(l.split()[1]) for l in f if l.startswith("VmRSS"))
        except (OSError, StopIteration):
            pass
    return kb / 1024


def send_q(port):
    """The bytes queued in the kernel on the server's sockets of port."""
    out = subprocess.run(["ss", "-tnH", "state", "established", f"sport = :{port}"], capture_output=True, text=True).stdout
    return sum(int(l.split()[1]) for l in out.splitlines() if l.split())


def downloads(port, addrs, per_addr, window=None):
    """per_addr downloads of the large file from each address that never read."""
    return [s for a in addrs for s in bench_peers.unread(HOST, port, a, big, per_addr, window)]


load = lambda: " ".join(open("/proc/loadavg").read().split()[:3])
figures = {}
for rnd in range(rounds):
    for name, port, pid in servers:
        poller = bench_peers.Poller(HOST, port, "192.0.2.20", req=small, min_body=1000)
        perf = None
        if os.environ.get("PERF_OUT") and name == "ours" and rnd == 0:
            perf = subprocess.Popen(["perf", "record", "-q", "-g", "-p", str(pid), "-o", os.environ["PERF_OUT"]])
            time.sleep(1)
        load0, cpu0 = load(), bench_peers.cpu_secs(bench_peers.children(pid))
        poller.start()
        t0 = time.monotonic()
        socks = downloads(port, [f"192.0.2.{a}" for a in range(11, 19)], 32)
        last, still = -1, 0
        while time.monotonic() - t0 < settle and still < 4:
            time.sleep(0.5)
            q = send_q(port)
            still = still + 1 if q == last else 0
            last = q
        cpu, q = bench_peers.cpu_secs(bench_peers.children(pid)) - cpu0, send_q(port)
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        n, ok, p99 = poller.stop()
        lat = sorted(poller.lat)
        p50 = lat[len(lat) // 2] * 1000 if lat else float("nan")
        for s in socks:
            s.close()
        figures.setdefault(name, []).append(cpu)
        print(f"round {rnd + 1} {name:18s} (load {load0}): {len(socks)} downloads, CPU {cpu:6.2f} s, "
              f"Send-Q {q / 1e6:7.1f} MB; small file {n} polls {ok:6.2f} % p50 {p50:6.1f} ms p99 {p99:6.1f} ms",
              flush=True)
        time.sleep(3)
med = lambda v: sorted(v)[len(v) // 2]
ratio = med(figures["ours"]) / max(med(figures["nginx sendfile"]), 1e-9)
print(f"CPU ours / nginx with sendfile: {ratio:.2f} (goal <= 1.5: {'met' if ratio <= 1.5 else 'MISSED'}); "
      f"ours / nginx without sendfile: {med(figures['ours']) / max(med(figures['nginx no sendfile']), 1e-9):.2f}",
      flush=True)
addrs = [f"192.0.2.{a}" for a in range(21, 37)]
for name, port, pid in servers:
    idle = rss_mb(pid)
    socks = downloads(port, addrs, held_n // len(addrs), window=4096)
    time.sleep(2)
    held = rss_mb(pid)
    goal = f" (goal <= idle + 32: {'met' if held - idle <= 32 else 'MISSED'})" if name == "ours" else ""
    print(f"{name:18s} RSS idle {idle:6.1f} MB, with {len(socks)} non-reading downloads {held:6.1f} MB "
          f"(+{held - idle:.1f}){goal}", flush=True)
    for s in socks:
        s.close()
    time.sleep(3)
PY
