// The HTTP listener on what hostile peers do: a real server on 127.0.0.1,
// with tight bounds (short idle, header, body and write time-outs, a body
// rate, small header and body limits, a small body budget and answer
// bounds), gets two connections at once, each running a script the input
// makes: pipelined requests sent in segments, pauses, slow reads, one urgent
// (TCP out-of-band) byte, a reset, and raw bytes. Each request's answer is
// known byte for byte (status line, header fields but the Date's value,
// body): every answer that comes back must be its request's, in order; a
// time-out may end a connection after any whole answer (the machine may be
// slow), but an answer may be cut only by a reset or where a slow reader (or
// a backlog larger than the sockets hold) let the write time-out pass. After
// raw bytes only the framing is known: all that comes back must be whole
// answers. Once both connections are gone, every gauge (connections, body
// bytes held, answer bytes held, head buffers, handler places) comes back to
// 0.
//
// Paths served: /ok (on the I/O thread), /echo (the body read whole and sent
// back), /stream (the body read as it arrives, its size answered after a
// flush), /big (three flushes of 20 kB, past the answer bounds); anything
// else gets 404.
//
// Input: ops, each a byte (bit 0: the connection; bits 1-3: the op; bits
// 4-7: its argument) and what the op reads after it:
//   0-3 a request: a byte of method, path and version, a byte of flags
//       (Connection: close, Expect: 100-continue, a chunked body, a head past
//       the limit, no Host, a length past the limit, the body nine times, three
//       chunks) and a byte of body length, then the body and the chunk sizes;
//       sent in segments of the argument's size
//   4   a pause in sending, 5 to 350 ms (the argument)
//   5   slow reads on or off (the argument's bit 0): 61 bytes to 4 kB (bits
//       1-2) every 2 ms
//   6   one urgent byte (the first only)
//   7   a reset (argument's bit 0), or raw bytes: a byte of length, the bytes
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/no_destructor.h"
#include "base/task.h"
#include "check.h"
#include "net/http/handler.h"
#include "net/http/handler_tasks.h"
#include "net/http/request.h"
#include "net/http/server.h"
#include "net/http/server_internal.h"
#include "peer.h"

using namespace ephgate;
using namespace ephgate::net;

namespace {

constexpr int64_t kMaxHeader = 1024;
constexpr int64_t kMaxBody = 2048;
// Two bodies at once may pass it: one of them gets 503.
constexpr int64_t kBodyBudget = 3000;
constexpr size_t kBigPart = 20000;
constexpr size_t kBigParts = 3;

const std::string& bigBody() {
  static const std::string b = [] {
    std::string s;
    for (size_t i = 0; i < kBigPart * kBigParts; ++i) s += char('a' + i % 26);
    return s;
  }();
  return b;
}

int startServer() {
  SetHttpIoThreads(2);
  SetHttpBodyBudget(kBodyBudget);
  SetHttpAnswerBounds({16 * 1024, 48 * 1024, 0});
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/ok", NonBlockingHandler([](ResponseWriter& w, Request&) { w.WriteString("ok"); }));
  mux->HandleFunc("/echo", [](ResponseWriter& w, Request& r) {
    auto [body, err] = ReadAll(r.Body());
    w.Headers().Set("Content-Type", "application/octet-stream");
    w.Write(body.data(), body.size());
  });
  mux->Handle("/stream", StreamingBodyHandler([](ResponseWriter& w, Request& r) {
                uint8_t buf[97];
                int64_t n = 0;
                while (true) {
                  auto [got, err] = r.Body().Read(buf, sizeof buf);
                  n += int64_t(got);
                  if (err || got == 0) break;
                }
                w.Flush();
                w.WriteString(std::to_string(n));
              }));
  mux->HandleFunc("/big", [](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "text/plain");
    for (size_t i = 0; i < kBigParts; ++i) {
      w.WriteString(std::string_view(bigBody()).substr(i * kBigPart, kBigPart));
      w.Flush();
    }
  });
  // Never destroyed: its task serves on while the process exits.
  static const NoDestructor<std::shared_ptr<GoHttpServ>> server(NewGoHttpServ("127.0.0.1:0", mux));
  (*server)->IdleTimeout = Millisecond * 300;
  (*server)->ReadHeaderTimeout = Millisecond * 200;
  (*server)->ReadTimeout = Millisecond * 200;
  (*server)->WriteTimeout = Millisecond * 300;
  (*server)->MinBodyRate = 1000;
  (*server)->MinBodyRateWindow = Millisecond * 100;
  (*server)->MaxHeaderBytes = kMaxHeader;
  (*server)->MaxBodyBytes = kMaxBody;
  Error err = (*server)->Listen("tcp4");
  FUZZ_CHECK(!err, "listen: %s", err.Text().c_str());
  (void)Go([] { (void)(*server)->Serve(); }, "fuzz-http");
  return (*server)->Port();
}

// --- Requests and the answers they must get.

const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT"};
const char* const kPaths[] = {"/ok", "/echo", "/stream", "/big", "/nf"};

struct Req {
  int method = 0, path = 0;
  bool http10 = false, close = false, expect = false, chunked = false, bigHead = false, noHost = false;
  std::string body;
  std::vector<size_t> chunks;  // chunk sizes of a chunked body (the last runs to its end)
};

std::string wire(const Req& r) {
  std::string s =
      std::string(kMethods[r.method]) + " " + kPaths[r.path] + (r.http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  if (!r.noHost) s += "Host: fuzz\r\n";
  if (r.close) s += "Connection: close\r\n";
  if (r.expect) s += "Expect: 100-continue\r\n";
  if (r.bigHead) s += "X-Pad: " + std::string(size_t(kMaxHeader) + 200, 'p') + "\r\n";
  if (r.chunked) {
    s += "Transfer-Encoding: chunked\r\n\r\n";
    static const char kHex[] = "0123456789abcdef";
    size_t at = 0;
    for (size_t i = 0; at < r.body.size(); ++i) {
      const size_t n = i < r.chunks.size() ? std::min(r.chunks[i], r.body.size() - at) : r.body.size() - at;
      std::string hex;
      for (size_t v = n; v > 0; v >>= 4) hex.insert(hex.begin(), kHex[v & 15]);
      s += hex + "\r\n" + r.body.substr(at, n) + "\r\n";
      at += n;
    }
    return s + "0\r\n\r\n";
  }
  if (!r.body.empty() || r.method >= 2) s += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  return s + "\r\n" + r.body;
}

// An answer as it comes: the status line, the header fields in order (the
// Date's value as "*" once it reads as an HTTP date), the body.
struct Answer {
  std::string status;
  std::vector<std::string> fields;
  std::string body;
  bool toEnd = false;  // framed by the connection's end
  bool operator==(const Answer& o) const { return status == o.status && fields == o.fields && body == o.body; }
};

// What one request must get. The server's own refusals (plainError) have a
// form of their own.
struct Want {
  bool head = false;
  bool may100 = false;  // "100 Continue" may come first
  Answer answer;
  bool closes = false;     // the connection ends after it
  bool mayRefuse = false;  // 503 for the body budget may come instead (and closes)
  size_t upTo = 0;         // bytes of the answers of the connection up to this one
};

std::string refusal(int code, std::string_view text) {
  return "HTTP/1.1 " + std::to_string(code) + " " + StatusText(code) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
}
const std::string& budgetRefusal() {
  static const std::string s = refusal(503, "503 Service Unavailable: too many request bodies at once");
  return s;
}

// The answer, or the refusal's whole bytes (in refused).
Want expect(const Req& r, std::string& refused) {
  Want w;
  w.head = r.method == 1;
  const bool bodyToRead = r.chunked || !r.body.empty();
  w.may100 = r.expect && !r.http10 && bodyToRead;
  refused.clear();
  if (r.bigHead) {
    refused = refusal(431, "431 Request Header Fields Too Large");
  } else if (r.noHost && !r.http10) {
    refused = refusal(400, "400 Bad Request: missing required Host header");
  } else if (r.path != 2 && int64_t(r.body.size()) > kMaxBody) {
    // Of a length told, at once; of chunks, once they pass it.
    refused = refusal(413, "413 Request Entity Too Large");
    w.may100 = w.may100 && r.chunked;
  }
  if (!refused.empty()) {
    w.closes = true;
    return w;
  }
  w.closes = r.close || r.http10;
  w.mayRefuse = r.path == 1 && !r.body.empty();
  int status = 200;
  std::string type, body;
  bool flushed = false, nosniff = false;
  switch (r.path) {
    case 0:
      body = "ok";
      type = "text/plain; charset=utf-8";
      break;
    case 1:
      body = r.body;
      type = "application/octet-stream";
      break;
    case 2:
      body = std::to_string(r.body.size());
      flushed = true;
      break;
    case 3:
      body = bigBody();
      type = "text/plain";
      flushed = true;
      break;
    default:
      status = 404;
      body = "404 page not found\n";
      type = "text/plain; charset=utf-8";
      nosniff = true;
      break;
  }
  Answer& a = w.answer;
  a.status = std::string(r.http10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status) + " " + StatusText(status);
  // In the order the server writes them: by name.
  const bool toEnd = flushed && r.http10 && !w.head;
  if (w.closes || toEnd) a.fields.push_back("Connection: close");
  // (A HEAD handler that writes nothing may not know its length.)
  if (!flushed && !(w.head && body.empty())) a.fields.push_back("Content-Length: " + std::to_string(body.size()));
  if (!type.empty()) a.fields.push_back("Content-Type: " + type);
  a.fields.push_back("Date: *");
  if (flushed && !r.http10 && !w.head) a.fields.push_back("Transfer-Encoding: chunked");
  if (nosniff) a.fields.push_back("X-Content-Type-Options: nosniff");
  if (!w.head) a.body = body;
  a.toEnd = toEnd;
  w.closes = w.closes || toEnd;
  return w;
}

// --- Reading answers.

enum class Parse { ok, more, bad };

bool httpDate(std::string_view v) {
  return v.size() == 29 && v[3] == ',' && v[4] == ' ' && v.substr(25) == " GMT" && v[19] == ':' && v[22] == ':';
}

// One answer from in at `at` (moved past it); headForm: one without a body
// (to HEAD). more: in ends inside it.
Parse answerAt(std::string_view in, size_t& at, bool headForm, Answer& a) {
  size_t p = at;
  auto line = [&](std::string_view& out) {
    const size_t e = in.find("\r\n", p);
    if (e == std::string_view::npos) return false;
    out = in.substr(p, e - p);
    p = e + 2;
    return true;
  };
  std::string_view l;
  if (!line(l)) return in.size() - p < 4096 ? Parse::more : Parse::bad;
  if (l.size() < 12 || l.substr(0, 7) != "HTTP/1." || (l[7] != '0' && l[7] != '1') || l[8] != ' ') return Parse::bad;
  int status = 0;
  for (int i = 9; i < 12; ++i) {
    if (l[i] < '0' || l[i] > '9') return Parse::bad;
    status = status * 10 + (l[i] - '0');
  }
  if (status < 100 || (l.size() > 12 && l[12] != ' ')) return Parse::bad;
  a = Answer();
  a.status = std::string(l);
  int64_t length = -1;
  bool chunked = false;
  while (true) {
    if (!line(l)) return Parse::more;
    if (l.empty()) break;
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0) return Parse::bad;
    std::string name(l.substr(0, colon));
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = l.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "content-length") {
      length = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || length > (int64_t(1) << 40)) return Parse::bad;
        length = length * 10 + (c - '0');
      }
    } else if (name == "transfer-encoding") {
      chunked = value == "chunked";
    }
    a.fields.emplace_back(name == "date" && httpDate(value) ? "Date: *" : std::string(l));
  }
  if (status < 200 || status == 204 || status == 304 || headForm) {
    // no body
  } else if (chunked) {
    while (true) {
      if (!line(l)) return Parse::more;
      int64_t n = 0;
      if (l.empty()) return Parse::bad;
      for (char c : l) {
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0 || n > (int64_t(1) << 40)) return Parse::bad;
        n = n * 16 + d;
      }
      if (n == 0) {
        if (!line(l)) return Parse::more;
        if (!l.empty()) return Parse::bad;
        break;
      }
      if (in.size() - p < size_t(n) + 2) return Parse::more;
      if (in.substr(p + n, 2) != "\r\n") return Parse::bad;
      a.body.append(in.substr(p, n));
      p += n + 2;
    }
  } else if (length >= 0) {
    if (in.size() - p < size_t(length)) return Parse::more;
    a.body = in.substr(p, length);
    p += length;
  } else {
    a.body = in.substr(p);
    a.toEnd = true;
    p = in.size();
  }
  at = p;
  return Parse::ok;
}

// Whether all of in from `at` is whole answers (the last one may be cut
// when cutOk), trying the body-less form of an answer where its body would
// leave something that is no answer.
bool wholeAnswers(std::string_view in, size_t at, bool cutOk, std::set<size_t>& failed) {
  if (at == in.size()) return true;
  if (failed.count(at)) return false;
  for (bool headForm : {false, true}) {
    size_t p = at;
    Answer a;
    const Parse r = answerAt(in, p, headForm, a);
    if (r == Parse::more && cutOk) return true;
    if (r == Parse::ok && wholeAnswers(in, p, cutOk, failed)) return true;
  }
  failed.insert(at);
  return false;
}

// --- The scripts of the two connections.

struct Op {
  enum Kind { kSend, kPause, kSlow, kFast, kUrgent, kReset } kind = kSend;
  std::string bytes;
  size_t segment = SIZE_MAX;
  int ms = 0;
};

struct Script {
  std::vector<Op> ops;
  std::vector<Want> wants;            // of the requests before raw bytes
  std::vector<std::string> refusals;  // the refusal each of them gets ("" for an answer)
  bool raw = false;                   // raw bytes were sent after them
  bool slow = false;                  // it reads slowly at times
  bool urgent = false;
  bool reset = false;  // it ends with a reset
  size_t answerBytes = 0;
};

struct Input {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  bool more() const { return at < n; }
  uint8_t byte() { return at < n ? p[at++] : 0; }
  std::string bytes(size_t k) {
    std::string s;
    for (size_t i = 0; i < k; ++i) s += at < n ? char(p[at++]) : char('b' + i % 20);
    return s;
  }
};

void readScripts(Input in, Script (&s)[2]) {
  static const size_t kSegments[] = {1, 3, 17, 100, 512, 4096, SIZE_MAX, SIZE_MAX};
  static const int kPauses[] = {5, 40, 150, 350};
  int paused = 0;  // ms in all, at most about a second
  for (int ops = 0; ops < 32 && in.more(); ++ops) {
    const uint8_t b = in.byte();
    Script& c = s[b & 1];
    const int kind = (b >> 1) & 7, arg = b >> 4;
    if (c.reset) continue;
    Op op;
    switch (kind) {
      case 4:
        op.kind = Op::kPause;
        op.ms = kPauses[arg & 3];
        if (paused + op.ms > 1200) continue;
        paused += op.ms;
        break;
      case 5:
        op.kind = arg & 1 ? Op::kSlow : Op::kFast;
        op.segment = size_t(61) << (2 * ((arg >> 1) & 3));  // bytes a read takes, every 2 ms
        c.slow = c.slow || (arg & 1);
        break;
      case 6:
        if (c.urgent) continue;
        op.kind = Op::kUrgent;
        c.urgent = true;
        break;
      case 7:
        if (arg & 1) {
          op.kind = Op::kReset;
          c.reset = true;
        } else {
          op.bytes = in.bytes(in.byte());
          c.raw = true;
        }
        break;
      default: {
        const uint8_t sel = in.byte(), flags = in.byte();
        Req r;
        r.method = sel & 3;
        r.path = (sel >> 2) % 5;
        r.http10 = (sel >> 5) & 1;
        r.close = flags & 1;
        r.expect = flags & 2;

        r.bigHead = flags & 8;
        r.noHost = flags & 16;
        std::string body = in.bytes(in.byte());
        if (flags & 64) body = body + body + body + body + body + body + body + body + body;
        // A chunked body has a chunk of data: Beast's parser asserts (in builds
        // with assertions) on a last chunk that comes first and in pieces.
        r.chunked = (flags & 4) && !r.http10 && !body.empty();
        r.body = (flags & 32) && !r.chunked ? std::string(size_t(kMaxBody) + 500, 'o') : body;
        if (r.chunked) {
          for (int k = (flags >> 7) ? 3 : 1; k > 0; --k) r.chunks.push_back(1 + in.byte() * 3);
        }
        op.bytes = wire(r);
        op.segment = kSegments[arg & 7];
        if (!c.raw) {
          std::string refused;
          Want w = expect(r, refused);
          c.answerBytes += refused.size() + w.answer.body.size() + 200;
          w.upTo = c.answerBytes;
          c.wants.push_back(std::move(w));
          c.refusals.push_back(std::move(refused));
        }
      }
    }
    c.ops.push_back(std::move(op));
  }
}

struct Outcome {
  std::string received;
  bool reset = false;  // the server reset the connection, or the script did
};

using Clock = std::chrono::steady_clock;

// Runs one connection's script: sends each op's bytes in its segments
// while it reads what comes back (slowly where the script says), then ends
// its stream (or resets it) and reads to the end.
Outcome runScript(int port, const Script& s) {
  Outcome out;
  // Small for a slow reader, so that it holds the server's writes back.
  const int fd = ConnectTo(port, s.slow ? 4096 : 0);
  size_t op = 0, sent = 0;
  bool slow = false, writing = true;
  size_t slowRead = 0;
  Clock::time_point pauseEnd{}, nextRead{}, heard = Clock::now();
  char buf[65536];
  while (true) {
    const auto now = Clock::now();
    // The ops that send nothing.
    while (writing && op < s.ops.size() && s.ops[op].kind != Op::kSend && now >= pauseEnd) {
      const Op& o = s.ops[op++];
      if (o.kind == Op::kPause) pauseEnd = now + std::chrono::milliseconds(o.ms);
      if (o.kind == Op::kSlow || o.kind == Op::kFast) {
        slow = o.kind == Op::kSlow;
        slowRead = o.segment;
      }
      if (o.kind == Op::kUrgent) {
        while (send(fd, "!", 1, MSG_OOB | MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
      }
      if (o.kind == Op::kReset) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd);
        out.reset = true;
        return out;
      }
    }
    if (writing && op == s.ops.size()) {
      writing = false;
      shutdown(fd, SHUT_WR);
    }
    const bool sendNow = writing && now >= pauseEnd;
    const bool readNow = !slow || now >= nextRead;
    int wait = 30000;
    if (writing && !sendNow) wait = int(std::chrono::ceil<std::chrono::milliseconds>(pauseEnd - now).count());
    if (!readNow) wait = std::min(wait, int(std::chrono::ceil<std::chrono::milliseconds>(nextRead - now).count()));
    pollfd pf{fd, short((readNow ? POLLIN : 0) | (sendNow ? POLLOUT : 0)), 0};
    const int n = poll(&pf, 1, std::max(wait, 0));
    if (n < 0) {
      FUZZ_CHECK(errno == EINTR, "poll: %s", strerror(errno));
      continue;
    }
    // A safety limit only: the server's time-outs end any connection in
    // well under a second.
    FUZZ_CHECK(Clock::now() - heard < std::chrono::seconds(60), "the server neither answered nor closed for a minute");
    if (pf.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = recv(fd, buf, slow ? std::min(slowRead, sizeof buf) : sizeof buf, 0);
      if (got > 0) {
        out.received.append(buf, size_t(got));
        heard = Clock::now();
        if (slow) nextRead = heard + std::chrono::milliseconds(2);
        continue;
      }
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      out.reset = out.reset || got < 0;
      break;
    }
    if (sendNow && (pf.revents & POLLOUT)) {
      const Op& o = s.ops[op];
      const size_t k = std::min(o.segment, o.bytes.size() - sent);
      const ssize_t w = send(fd, o.bytes.data() + sent, k, MSG_NOSIGNAL);
      if (w > 0) sent += size_t(w);
      if (w < 0 && errno != EINTR && errno != EAGAIN) {
        writing = false;  // the server closed
      } else if (sent == o.bytes.size()) {
        ++op;
        sent = 0;
      }
      heard = Clock::now();
    }
  }
  close(fd);
  return out;
}

// The answers of one connection against its script.
void checkConnection(int c, const Script& s, const Outcome& o) {
  const std::string_view in = o.received;
  size_t at = 0;
  for (size_t i = 0; i < s.wants.size() && at < in.size(); ++i) {
    const Want& w = s.wants[i];
    const bool cutOk = o.reset || s.slow || w.upTo > 32 * 1024;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (w.may100 && in.substr(at, kContinue.size()) == kContinue) at += kContinue.size();
    const std::string& refused = s.refusals[i];
    if (!refused.empty() || (w.mayRefuse && in.substr(at, 13) == "HTTP/1.1 503 ")) {
      const std::string& want = refused.empty() ? budgetRefusal() : refused;
      const std::string_view got = in.substr(at);
      FUZZ_CHECK(got == want || (cutOk && want.substr(0, got.size()) == got),
                 "connection %d, request %zu: not its refusal %.80s: %.300s", c, i, want.c_str(),
                 std::string(got).c_str());
      return;
    }
    Answer a;
    const Parse r = answerAt(in, at, w.head, a);
    FUZZ_CHECK(r != Parse::bad, "connection %d, request %zu: bytes that are no answer: %.300s", c, i,
               std::string(in.substr(at)).c_str());
    if (r == Parse::more) {
      FUZZ_CHECK(cutOk, "connection %d, request %zu: an answer cut short: %.300s", c, i,
                 std::string(in.substr(at)).c_str());
      return;
    }
    const bool cutToEnd = a.toEnd && w.answer.toEnd && cutOk && w.answer.body.compare(0, a.body.size(), a.body) == 0;
    FUZZ_CHECK(a == w.answer || (cutToEnd && a.status == w.answer.status && a.fields == w.answer.fields),
               "connection %d, request %zu: answer \"%s\" (%zu fields, %zu body bytes), wanted \"%s\" (%zu fields, "
               "%zu body bytes): %.400s",
               c, i, a.status.c_str(), a.fields.size(), a.body.size(), w.answer.status.c_str(), w.answer.fields.size(),
               w.answer.body.size(), std::string(in.substr(0, 400)).c_str());
    if (w.closes) {
      FUZZ_CHECK(at == in.size(), "connection %d: bytes after an answer that closes: %.200s", c,
                 std::string(in.substr(at)).c_str());
      return;
    }
  }
  if (at == in.size()) return;
  FUZZ_CHECK(s.raw, "connection %d: more answers than requests: %.200s", c, std::string(in.substr(at)).c_str());
  std::set<size_t> failed;
  FUZZ_CHECK(wholeAnswers(in, at, o.reset || s.slow, failed), "connection %d: bytes that are no answers: %.300s", c,
             std::string(in.substr(at)).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int port = startServer();
  if (size == 0 || size > 8192) return 0;
  Script scripts[2];
  readScripts(Input{data, size}, scripts);
  Outcome outcomes[2];
  std::thread other([&] { outcomes[1] = runScript(port, scripts[1]); });
  outcomes[0] = runScript(port, scripts[0]);
  other.join();
  for (int c = 0; c < 2; ++c) checkConnection(c, scripts[c], outcomes[c]);

  // The connections' ends reach the gauges: wait for them.
  WaitFor(
      [] {
        return HttpConns() == 0 && HttpBodyBytesHeld() == 0 && HttpAnswerBytesHeld() == 0 &&
               HttpFileAnswerBytesHeld() == 0 && internal::HeadBuffersHeld() == 0 &&
               HttpHandlerTasksLoad().second == 0 && internal::handlerTasks().Idle();
      },
      [] {
        return "connections " + std::to_string(HttpConns()) + ", body bytes " + std::to_string(HttpBodyBytesHeld()) +
               ", answer bytes " + std::to_string(HttpAnswerBytesHeld()) + ", file answer bytes " +
               std::to_string(HttpFileAnswerBytesHeld()) + ", head buffers " +
               std::to_string(internal::HeadBuffersHeld()) + ", handlers waiting " +
               std::to_string(HttpHandlerTasksLoad().second) +
               (internal::handlerTasks().Idle() ? "" : ", handler places held");
      });
  return 0;
}
