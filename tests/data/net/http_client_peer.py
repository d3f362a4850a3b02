#!/usr/bin/env python3
"""HTTP peer of the outbound client tests.

Listens on 127.0.0.1 with a free port, prints "PORT <n>" and serves until it
is killed. Paths:
  /answer?status=N&reason=R&body=B&ctype=T   status N (reason R), body B
  /echo                  the request body back; X-Method, X-Content-Type,
                         X-Authorization, X-Path tell what came
  /chain/N               302 to /chain/N-1; /chain/0 answers "end"
  /goto?code=C&loc=L     status C with Location L
  /trickle               200, Content-Length 100000, one byte every 20 ms
  /big?n=N&len=0|1       N bytes "x", with or without Content-Length
  /headers               repeated and lower-case header names
  /hello?i=X             "hello X"
  /stats                 {"connections": <connections accepted so far>}
"""
import http.server
import socketserver
import sys
import threading
import time
import urllib.parse

lock = threading.Lock()
connections = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def setup(self):
        global connections
        with lock:
            connections += 1
        super().setup()

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", ctype="text/plain", reason=None, headers=(), length=True):
        self.send_response(status, reason)
        self.send_header("Content-Type", ctype)
        for k, v in headers:
            self.send_header(k, v)
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def route(self):
        u = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(u.query, keep_blank_values=True))
        data = self.body()
        p = u.path
        if p == "/answer":
            self.answer(int(q.get("status", "200")), q.get("body", "").encode(),
                        q.get("ctype", "application/json"), q.get("reason"))
        elif p == "/echo":
            self.answer(200, data, "application/octet-stream", headers=[
                ("X-Method", self.command),
                ("X-Content-Type", self.headers.get("Content-Type", "<none>")),
                ("X-Authorization", self.headers.get("Authorization", "<none>")),
                ("X-Path", self.path)])
        elif p.startswith("/chain/"):
            n = int(p[len("/chain/"):])
            if n > 0:
                self.answer(302, b"moved", headers=[("Location", "/chain/%d" % (n - 1))])
            else:
                self.answer(200, b"end")
        elif p == "/goto":
            self.answer(int(q.get("code", "302")), b"moved", headers=[("Location", q.get("loc", "/"))])
        elif p == "/trickle":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            try:
                for _ in range(500):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.02)
            except OSError:
                pass
            self.close_connection = True
        elif p == "/big":
            self.answer(200, b"x" * int(q.get("n", "0")), length=q.get("len", "1") == "1")
        elif p == "/headers":
            self.send_response(200)
            self.send_header("X-Multi", "one")
            self.send_header("X-Multi", "two")
            self.send_header("x-lower-case", "  padded  ")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif p == "/hello":
            self.answer(200, ("hello " + q.get("i", "")).encode())
        elif p == "/stats":
            with lock:
                n = connections
            self.answer(200, ('{"connections":%d}' % n).encode())
        else:
            self.answer(404, b"no such path")

    do_GET = route
    do_POST = route
    do_PUT = route
    do_HEAD = route


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = False


def main():
    srv = Server(("127.0.0.1", 0), Handler)
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
