#pragma once
// Python WebSocket peers for the WebSocket tests: a child process running one
// of the scripts below under /usr/bin/python3 (python3-websockets), its
// standard output collected line by line. Servers bind 127.0.0.1 port 0 and
// print "PORT <n>" first.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace wstest {

inline constexpr const char* kPython = "/usr/bin/python3";

// Empty when the peers can run, else the reason they cannot: they need
// websockets 10.1 or newer, whose servers take a handler of the connection
// alone.
inline std::string PeerUnavailable() {
  static const std::string why = [] {
    std::string cmd = std::string(kPython) +
                      " -c 'import sys, websockets; sys.exit(tuple(int(x) for x in"
                      " websockets.__version__.split(\".\")[:2]) < (10, 1))' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 ? std::string()
                                         : std::string(kPython) + " lacks the websockets module, 10.1 or newer";
  }();
  return why;
}

// Skips the test when the peers cannot run.
#define SKIP_WITHOUT_WS_PEERS()                                                        \
  do {                                                                                 \
    if (!wstest::PeerUnavailable().empty()) GTEST_SKIP() << wstest::PeerUnavailable(); \
  } while (0)

class PyPeer {
 public:
  PyPeer() = default;
  PyPeer(const PyPeer&) = delete;
  PyPeer& operator=(const PyPeer&) = delete;
  ~PyPeer() { Kill(); }

  // Starts python3 -c script with the arguments; false when it could not start.
  bool Start(const std::string& script, const std::vector<std::string>& args) {
    int fds[2], in[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    if (pipe2(in, O_CLOEXEC) != 0) {
      close(fds[0]);
      close(fds[1]);
      return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    std::vector<std::string> argv_s{kPython, "-u", "-c", script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, kPython, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    close(in[0]);
    stdin_ = in[1];
    if (rc != 0) {
      close(fds[0]);
      close(stdin_);
      stdin_ = -1;
      pid_ = -1;
      return false;
    }
    reader_ = std::thread([this, fd = fds[0]] {
      std::string cur;
      char buf[4096];
      while (true) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] == '\n') {
            std::lock_guard<std::mutex> lk(mu_);
            lines_.push_back(cur);
            cur.clear();
          } else {
            cur.push_back(buf[i]);
          }
        }
      }
      close(fd);
    });
    return true;
  }

  // Starts a server script and waits for its "PORT <n>" line; 0 on failure.
  int StartServer(const std::string& script, const std::vector<std::string>& args) {
    if (!Start(script, args)) return 0;
    std::string line;
    if (!WaitLine([](const std::string& l) { return l.rfind("PORT ", 0) == 0; }, &line, 30000)) return 0;
    port_ = std::atoi(line.c_str() + 5);
    return port_;
  }
  int Port() const { return port_; }

  // Waits for a line matching pred (from the first one on); true when found.
  bool WaitLine(const std::function<bool(const std::string&)>& pred, std::string* found = nullptr, int ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        for (const auto& l : lines_) {
          if (pred(l)) {
            if (found) *found = l;
            return true;
          }
        }
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  bool WaitPrefix(const std::string& prefix, std::string* found = nullptr, int ms = 30000) {
    return WaitLine([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, found, ms);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  // Lines beginning with prefix, the prefix cut off.
  std::vector<std::string> LinesWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    }
    return out;
  }
  // Waits until the process has ended on its own; its exit status, -1 on timeout.
  int WaitExit(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (pid_ > 0) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        if (reader_.joinable()) reader_.join();
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }
  // Writes one line to the peer's standard input.
  bool Send(const std::string& line) {
    std::lock_guard<std::mutex> lk(in_mu_);
    if (stdin_ < 0) return false;
    const std::string l = line + "\n";
    size_t off = 0;
    while (off < l.size()) {
      const ssize_t n = write(stdin_, l.data() + off, l.size() - off);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  void Kill() {
    {
      std::lock_guard<std::mutex> lk(in_mu_);
      if (stdin_ >= 0) close(stdin_);
      stdin_ = -1;
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int stdin_ = -1;
  std::mutex in_mu_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The python3-websockets interface the peers use, in front of each script:
// serve and connect of the asyncio implementation (websockets 13 and later:
// Debian 13 has 15.0), else of the legacy one (Debian 12 has 10.4), and what
// differs between the two: where a connection's request path and headers
// are, and how a refused upgrade tells its status. A handler takes the
// connection alone (the legacy one accepts that from 10.1 on), and
// process_request takes whatever its version passes.
inline constexpr const char* kWsCompat = R"PY(
import websockets
try:
    from websockets.asyncio.server import serve
    from websockets.asyncio.client import connect
    def request_of(ws):
        return ws.request.path, ws.request.headers
except ImportError:
    from websockets import serve, connect
    def request_of(ws):
        return ws.path, ws.request_headers

def refused_status(e):
    """The HTTP status of a refused upgrade (InvalidStatus, or the legacy
    InvalidStatusCode); None for other handshake failures."""
    response = getattr(e, "response", None)
    if response is not None:
        return response.status_code
    return getattr(e, "status_code", None)

def received_code(e):
    """The close code a ConnectionClosed received (1006: no close frame)."""
    return e.rcvd.code if e.rcvd is not None else 1006
)PY";

// The test servers. argv[1] is the mode; every connection prints
// "CONN <n> <origin> <path>"; received texts are printed as
// "MSG <json text of the message>"; a connection that reads on prints
// "GONE <n> <close code>" at its end.
//   echo        sends every message back
//   close       closes each connection right after the handshake
//   ping        pings with argv[2] as payload, prints "PONG <ok>" on the answer
//   silent      stops reading after the handshake (no pong, no close)
//   big         sends one text of argv[2] bytes, prints "CLOSED <code>"
//   stallfirst  the first connection stops reading, later ones echo
//   script      sends the JSON list argv[2] on connect (texts; {"bin": t} as
//               binary), then records; a received "__topic" "/cmd" command is
//               answered as the topic servers do
//   tls         as echo over TLS with certificate argv[2] and key argv[3]
//   hold        as echo, each handshake answered only after a line on
//               standard input ("ASKED" is printed when the request came)
inline const std::string kServerScript = std::string(kWsCompat) + R"PY(
import asyncio, json, sys, ssl

mode = sys.argv[1]
conns = 0

async def handler(ws):
    global conns
    conns += 1
    n = conns
    path, headers = request_of(ws)
    print("CONN %d %s %s" % (n, headers.get("Origin", "-"), path), flush=True)
    if mode == "close":
        await ws.close()
        return
    if mode == "ping":
        w = await ws.ping(sys.argv[2].encode())
        await w
        print("PONG ok", flush=True)
    if mode == "silent" or (mode == "stallfirst" and n == 1):
        ws.transport.pause_reading()
        await asyncio.sleep(3600)
        return
    if mode == "big":
        await ws.send("x" * int(sys.argv[2]))
        try:
            await ws.recv()
        except websockets.ConnectionClosed as e:
            print("CLOSED %d" % received_code(e), flush=True)
        return
    if mode == "script":
        for f in json.loads(sys.argv[2]):
            if isinstance(f, dict) and "bin" in f:
                await ws.send(f["bin"].encode())
            else:
                await ws.send(f)
    try:
        async for m in ws:
            if isinstance(m, bytes):
                print("BIN %d" % len(m), flush=True)
                continue
            print("MSG " + json.dumps(m), flush=True)
            if mode == "script":
                try:
                    o = json.loads(m)
                except ValueError:
                    continue
                if isinstance(o, dict) and o.get("__topic") == "/cmd":
                    r = {"code": 0, "channels": o.get("channels", ""), "n": 1}
                    await ws.send(json.dumps(r))
            elif mode in ("echo", "tls", "stallfirst", "ping", "hold"):
                await ws.send(m)
    except websockets.ConnectionClosed as e:
        pass
    print("GONE %d %s" % (n, ws.close_code), flush=True)

async def hold(*request):
    if mode == "hold":
        print("ASKED", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    return None

async def main():
    ctx = None
    if mode == "tls":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    async with serve(handler, "127.0.0.1", 0, ssl=ctx, max_size=None,
                     ping_interval=None, process_request=hold) as server:
        print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()

asyncio.run(main())
)PY";

// A test client: argv[1] the URL, argv[2] the Origin ("-": none). Prints
// "OPEN" (or "STATUS <code>" when the server refuses the upgrade), every
// received text as "RECV <json text>", a binary as "RECVBIN <n>", and
// "CLOSED <code>" at the end. Standard input takes one command a line:
//   SEND <json string>  a text frame     BIN <json string>  a binary frame
//   BIG <n>             n bytes of text  STALL              stop reading
//   RESUME              read again       CLOSE              close
//   (end of input also closes)
inline const std::string kClientScript = std::string(kWsCompat) + R"PY(
import asyncio, json, sys, threading

async def main():
    loop = asyncio.get_running_loop()
    kw = {}
    if sys.argv[2] != "-":
        kw["origin"] = sys.argv[2]
    try:
        ws = await connect(sys.argv[1], max_size=None, ping_interval=None, **kw)
    except websockets.InvalidHandshake as e:
        if refused_status(e) is None:
            raise
        print("STATUS %d" % refused_status(e), flush=True)
        return
    print("OPEN", flush=True)
    q = asyncio.Queue()
    def reader():
        for line in sys.stdin:
            loop.call_soon_threadsafe(q.put_nowait, line.rstrip("\n"))
        loop.call_soon_threadsafe(q.put_nowait, None)
    threading.Thread(target=reader, daemon=True).start()
    async def recv():
        try:
            async for m in ws:
                if isinstance(m, bytes):
                    print("RECVBIN %d" % len(m), flush=True)
                else:
                    print("RECV " + json.dumps(m), flush=True)
        except websockets.ConnectionClosed:
            pass
        print("CLOSED %s" % ws.close_code, flush=True)
    rt = asyncio.create_task(recv())
    while True:
        cmd = await q.get()
        if cmd is None or cmd == "CLOSE":
            break
        op, _, arg = cmd.partition(" ")
        try:
            if op == "SEND":
                await ws.send(json.loads(arg))
            elif op == "BIN":
                await ws.send(json.loads(arg).encode())
            elif op == "BIG":
                await ws.send("x" * int(arg))
            elif op == "STALL":
                ws.transport.pause_reading()
            elif op == "RESUME":
                ws.transport.resume_reading()
        except websockets.ConnectionClosed:
            break
    await ws.close()
    await rt

asyncio.run(main())
)PY";

// Whether this process holds a TCP socket whose peer is 127.0.0.1:port: the
// server's end of the connection of a client of this process on that port.
inline bool HoldsSocketTo(int port) {
  bool found = false;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      sockaddr_in a{};
      socklen_t l = sizeof a;
      if (getpeername(std::atoi(e->d_name), reinterpret_cast<sockaddr*>(&a), &l) == 0 && a.sin_family == AF_INET &&
          ntohs(a.sin_port) == port && ntohl(a.sin_addr.s_addr) == INADDR_LOOPBACK) {
        found = true;
      }
    }
    closedir(d);
  }
  return found;
}

// A WebSocket client on a raw socket with a small receive buffer that reads
// nothing after the handshake: the peer that stops reading, cheap enough to
// open by the hundred.
//
// It asks for small segments too. A receive window of a few KiB is offered
// in whole segments of the size last received; once that falls below the
// sender's segment size (bound to half the largest window seen), the window
// never takes a segment, and the sender moves on only with its zero-window
// probes, whose interval doubles while the reader waits (up to two
// minutes): a megabyte then takes minutes to read. Segments well below the
// window keep it open by whole segments.
//
// Every read waits at most kSilenceMs for the next bytes: a server that
// sends nothing more fails the read instead of hanging the test.
class StalledWsClient {
 public:
  static constexpr int kSegment = 536;
  static constexpr int kSilenceMs = 60000;
  // The close code of a read that met the silence guard.
  static constexpr int kSilent = -2;

  StalledWsClient() = default;
  StalledWsClient(const StalledWsClient&) = delete;
  StalledWsClient& operator=(const StalledWsClient&) = delete;
  ~StalledWsClient() {
    if (fd_ >= 0) close(fd_);
  }

  // Connects to 127.0.0.1:port and upgrades path with the Origin; true on 101.
  // rcv: the receive buffer asked for (the kernel doubles it), which bounds
  // what one read takes.
  bool Open(int port, const std::string& path, const std::string& origin, int rcv = 4096) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &kSegment, sizeof kSegment);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nOrigin: " + origin +
                            "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!writeAll(req)) return false;
    // The answer head, byte by byte so that nothing after it is taken.
    std::string head;
    char ch;
    while (head.size() < 4096 && !head.ends_with("\r\n\r\n")) {
      if (!bytesCome() || read(fd_, &ch, 1) != 1) return false;
      head.push_back(ch);
    }
    return head.starts_with("HTTP/1.1 101");
  }
  // The local port of the connection (0 before Open).
  int LocalPort() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l) != 0) return 0;
    return ntohs(a.sin_port);
  }
  // One masked text frame (mask 0: the payload goes as it is).
  bool SendText(const std::string& text) { return SendFrame(0x81, text); }
  // One masked frame: head is its first byte (final bit and opcode).
  bool SendFrame(uint8_t head, const std::string& text) { return SendBytes(MaskedFrame(head, text)); }
  // Bytes as they are, in one send (frames of MaskedFrame that the server
  // is to find together).
  bool SendBytes(const std::string& bytes) { return writeAll(bytes); }
  // The bytes of one masked frame (mask 0): head is its first byte.
  static std::string MaskedFrame(uint8_t head, const std::string& text) {
    std::string f;
    f.push_back(char(head));
    if (text.size() < 126) {
      f.push_back(char(0x80 | text.size()));
    } else if (text.size() < 65536) {
      f.push_back(char(0x80 | 126));
      f.push_back(char(text.size() >> 8));
      f.push_back(char(text.size() & 0xff));
    } else {
      f.push_back(char(0x80 | 127));
      for (int i = 7; i >= 0; --i) f.push_back(char((uint64_t(text.size()) >> (8 * i)) & 0xff));
    }
    f.append(4, '\0');
    f += text;
    return f;
  }

  // Whether bytes (or the end) wait to be read, waiting up to ms for them.
  bool Readable(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return !rbuf_.empty() || poll(&p, 1, ms) > 0;
  }
  // Leaves without a close frame.
  void Abandon() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Reads on until the server's close frame (answered, then the socket
  // closes) or the end: the texts received, in order, and the close code (0
  // without a close frame, kSilent when nothing came for kSilenceMs).
  std::pair<std::vector<std::string>, int> ReadToClose() { return ReadTexts(SIZE_MAX); }
  // As ReadToClose, but returns (close code -1) once n texts are read;
  // pauseMs and chunk make a slow reader, as in ReadFramesToEnd.
  std::pair<std::vector<std::string>, int> ReadTexts(size_t n, int pauseMs = 0, size_t chunk = 65536) {
    std::vector<std::string> texts;
    std::string& buf = rbuf_;
    char tmp[65536];
    while (texts.size() < n) {
      if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      int op = 0;
      std::string payload;
      while (takeFrame(op, payload)) {
        if (op == 8) {
          writeAll(std::string("\x88\x80\0\0\0\0", 6));  // the closing answer
          close(fd_);
          fd_ = -1;
          return {texts, payload.size() >= 2 ? (uint8_t(payload[0]) << 8) | uint8_t(payload[1]) : 0};
        }
        if (op == 1) texts.push_back(payload);
        if (texts.size() == n) return {texts, -1};
      }
      if (!bytesCome()) return {texts, kSilent};
      const ssize_t got = read(fd_, tmp, std::min(chunk, sizeof tmp));
      if (got <= 0) return {texts, 0};
      buf.append(tmp, size_t(got));
    }
    return {texts, -1};
  }

  // Every frame until the end of the stream, the server's close frame
  // answered and the frames after it kept too: (opcode, payload) in order,
  // and the bytes at the end that make no whole frame; it also ends when
  // nothing came for kSilenceMs (Ended() tells which).
  // seen: called with the count of frames so far after each new frame.
  // pauseMs: a slow reader, which waits that long before each read of at
  // most chunk bytes.
  std::pair<std::vector<std::pair<int, std::string>>, size_t> ReadFramesToEnd(
      const std::function<void(size_t)>& seen = nullptr, int pauseMs = 0, size_t chunk = 65536) {
    std::vector<std::pair<int, std::string>> frames;
    std::string& buf = rbuf_;
    char tmp[65536];
    ended_ = false;
    while (true) {
      if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      int op = 0;
      std::string payload;
      while (takeFrame(op, payload)) {
        frames.emplace_back(op, std::move(payload));
        if (seen) seen(frames.size());
        if (op == 8) writeAll(std::string("\x88\x80\0\0\0\0", 6));  // the closing answer
      }
      if (!bytesCome()) return {frames, buf.size()};
      const ssize_t got = read(fd_, tmp, std::min(chunk, sizeof tmp));
      if (got <= 0) {
        ended_ = true;
        return {frames, buf.size()};
      }
      buf.append(tmp, size_t(got));
    }
  }
  // Whether the last ReadFramesToEnd met the end of the stream (or a reset)
  // rather than the silence guard.
  bool Ended() const { return ended_; }

  // Sends masked pings of 125 bytes, reading nothing, until max bytes went
  // or the socket took nothing for stallMs; the bytes the socket took.
  size_t SendPingsUntilStalled(size_t max, int stallMs) {
    std::string ping = std::string("\x89\xfd\0\0\0\0", 6) + std::string(125, 'p');
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += ping;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    size_t sent = 0, off = 0;
    while (sent < max) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, stallMs) <= 0) break;
      const ssize_t n = send(fd_, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) break;
      sent += size_t(n);
      off = (off + size_t(n)) % chunk.size();
    }
    return sent;
  }

 private:
  // The first whole frame of the bytes read, taken out of them; false while
  // it has not come whole.
  bool takeFrame(int& op, std::string& payload) {
    std::string& buf = rbuf_;
    if (buf.size() < 2) return false;
    op = uint8_t(buf[0]) & 0x0f;
    uint64_t len = uint8_t(buf[1]) & 0x7f;
    size_t at = 2;
    if (len == 126 || len == 127) {
      const size_t w = len == 126 ? 2 : 8;
      if (buf.size() < 2 + w) return false;
      len = 0;
      for (size_t i = 0; i < w; ++i) len = (len << 8) | uint8_t(buf[2 + i]);
      at += w;
    }
    if (buf.size() < at + len) return false;
    payload = buf.substr(at, len);
    buf.erase(0, at + len);
    return true;
  }
  // Whether the socket has bytes (or its end) within kSilenceMs.
  bool bytesCome() {
    pollfd p{fd_, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, kSilenceMs)) < 0 && errno == EINTR) {
    }
    return n > 0;
  }
  bool writeAll(const std::string& b) {
    size_t off = 0;
    while (off < b.size()) {
      // No SIGPIPE once the server has closed.
      const ssize_t n = send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  int fd_ = -1;
  std::string rbuf_;  // bytes read and not yet parsed
  bool ended_ = false;
};

}  // namespace wstest
