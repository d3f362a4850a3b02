"""Peers of the benchmark scripts that drive the service in a network namespace."""
import os
import socket
import threading
import time


def figures(pid):
    """The service's threads, resident size (MB) and open descriptors."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return int(out["Threads"]), int(out["VmRSS"].split()[0]) // 1024, len(os.listdir(f"/proc/{pid}/fd"))


def dial(host, port, src, timeout=5.0):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((src, 0))
    s.connect((host, port))
    return s


def unread(host, port, src, req, n, window=None, first=True):
    """n requests from src whose answers are never read (with a receive buffer
    of window bytes when given), each sent once the one before it has its
    first bytes when first (so that one address holds few handlers at once);
    the sockets that got that far."""
    socks = []
    for _ in range(n):
        try:
            s = socket.socket()
            if window:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
            s.settimeout(10 if first else 5)
            s.bind((src, 0))
            s.connect((host, port))
            s.sendall(req)
            if first:
                s.recv(1, socket.MSG_PEEK)
            socks.append(s)
        except OSError:
            pass
    return socks


GET_EPH = b"GET /eph/get HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


class Poller(threading.Thread):
    """The normal client: GET /eph/get ten times a second from src, new connection each
    (or another request, as often as asked)."""

    def __init__(self, host, port, src, req=GET_EPH, min_body=1000, every=0.1):
        super().__init__(daemon=True)
        self.host, self.port, self.src = host, port, src
        self.req, self.min_body, self.every = req, min_body, every
        self.lat, self.fail, self.go = [], 0, True
        self.started = []  # when each poll of lat began

    def run(self):
        while self.go:
            t0 = time.monotonic()
            try:
                s = dial(self.host, self.port, self.src)
                s.sendall(self.req)
                data = b""
                while True:
                    b = s.recv(65536)
                    if not b:
                        break
                    data += b
                s.close()
                head, _, body = data.partition(b"\r\n\r\n")
                if head.startswith(b"HTTP/1.1 200") and len(body) >= self.min_body:
                    self.lat.append(time.monotonic() - t0)
                    self.started.append(t0)
                else:
                    self.fail += 1
            except OSError:
                self.fail += 1
            time.sleep(max(0.0, self.every - (time.monotonic() - t0)))

    def figures(self):
        """The polls: their count, success rate (%) and p99 (ms)."""
        n = len(self.lat) + self.fail
        return n, 100.0 * len(self.lat) / max(n, 1), self.p99()

    def p99(self, since=None):
        """The p99 (ms) of the successful polls, of those begun from since on when given."""
        lat = sorted(l for l, t in zip(self.lat, self.started) if since is None or t >= since)
        return lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000 if lat else float("nan")

    def stop(self):
        """Ends the polls; their figures."""
        self.go = False
        self.join()
        return self.figures()


class Sampler(threading.Thread):
    """The peaks of the service's resident size (MB) and threads, every 0.2 s."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak_rss = self.peak_thr = 0
        self.go = True

    def run(self):
        while self.go:
            thr, rss, _ = figures(self.pid)
            self.peak_rss, self.peak_thr = max(self.peak_rss, rss), max(self.peak_thr, thr)
            time.sleep(0.2)


class SyscallCount:
    """The system calls a process makes between start() and stop(), counted by
    perf stat on the syscall tracepoints: the total and those named."""

    CALLS = ("sendmsg", "sendto", "write", "writev", "recvfrom", "read", "epoll_wait", "epoll_pwait",
             "epoll_ctl", "futex")

    def __init__(self, pid, out):
        self.pid, self.out, self.proc = pid, out, None

    def start(self):
        import subprocess
        events = ["raw_syscalls:sys_enter"] + ["syscalls:sys_enter_" + c for c in self.CALLS]
        self.proc = subprocess.Popen(["perf", "stat", "-x,", "-o", self.out, "-e", ",".join(events),
                                      "-p", str(self.pid)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # perf attaches meanwhile

    def stop(self):
        """The counts by call name ("all": every call); empty when perf failed."""
        import signal
        if not self.proc:
            return {}
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait()
        counts = {}
        try:
            with open(self.out) as f:
                for line in f:
                    parts = line.strip().split(",")
                    if len(parts) < 3 or not parts[0].isdigit():
                        continue
                    name = parts[2].split(":")[-1].replace("sys_enter_", "")
                    counts["all" if name == "sys_enter" else name] = int(parts[0])
        except OSError:
            pass
        return counts


def cpu_secs(pids):
    """User+system time (s) of the processes (all their threads, ended ones too) from /proc."""
    t = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
            t += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return t / os.sysconf("SC_CLK_TCK")


def children(pid):
    """The process and its children (nginx's master and workers)."""
    out = [pid]
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def upload_head(name, length=50000000, path="/up"):
    """The head of a multipart upload of one file that declares length bytes,
    with the part's own head after it."""
    part = (f"--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n")
    return (f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
            f"Content-Length: {length}\r\n\r\n{part}").encode()


def answered(data):
    """Whether data holds a whole answer with a Content-Length."""
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            return len(body) >= int(v)
    return False


def refuse(host, port, srcs, req, n, threads=8):
    """Sends req n times, each on a new connection from one of srcs in turn,
    reads each answer to its end (its length, or the server's close) and
    closes, as a client does. Gives the count of each status line's code ("-"
    for no answer) and the wall time taken."""
    codes, mu, left = {}, threading.Lock(), [n]

    def one(src):
        while True:
            with mu:
                if left[0] == 0:
                    return
                left[0] -= 1
            code, data = "-", b""
            try:
                s = dial(host, port, src)
                try:
                    s.sendall(req)
                    while not answered(data):
                        b = s.recv(65536)
                        if not b:
                            break
                        data += b
                finally:
                    s.close()
            except OSError:
                pass  # a reset after the answer still counts the answer
            if data.startswith(b"HTTP/1."):
                code = data[9:12].decode()
            with mu:
                codes[code] = codes.get(code, 0) + 1

    t0 = time.monotonic()
    ts = [threading.Thread(target=one, args=(srcs[i % len(srcs)],), daemon=True) for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return codes, time.monotonic() - t0
