// The WebSocket server on any messages from a peer: a real HTTP server on
// 127.0.0.1 serves the topic service at /ws and an echo handler at /echo
// (each message sent back as it came); a peer upgrades, sends the input and
// ends its stream. The upgrade must be answered with 101, every byte after
// it must be whole server frames (unmasked, no reserved bits, a known
// opcode, control frames short and whole), and once the connection is gone
// the gauges (WebSocket and HTTP connections, incomplete messages, the
// service's online count) come back to 0.
//
// Of a list of messages the frames that come back are known too (RFC 6455,
// read by a model here): every ping's pong with its payload, in order; at
// /echo every message whole, in order, with its type; and the end: the
// reply to the peer's close (its code, 1000 for none; 1002 for a code a peer
// may not send, a payload of one byte or a reason that is no UTF-8), the
// close the first protocol error gets (1002: a reserved bit or opcode, a
// continuation without a message or a message inside one, a control frame
// fragmented or above 125 bytes; 1007: a text that is no UTF-8, as soon as
// its bytes can no longer become UTF-8; 1009: a message above the size cap),
// or, when the peer ends without a close, no close frame. Nothing comes after
// the close frame.
//
// The first byte: bits 0-2 the segment size; bit 3 set, the rest goes as it
// is (framing); clear, the rest is a list of messages (a byte of FIN, RSV
// and opcode, a byte of length, the payload), each sent as a masked frame,
// then a close frame 1000 unless bit 5 is set; bit 4 set, to /echo.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/no_destructor.h"
#include "base/task.h"
#include "check.h"
#include "net/http/handler.h"
#include "net/http/server.h"
#include "net/ws/conn.h"
#include "net/ws/handler.h"
#include "net/ws/topic_service.h"
#include "peer.h"

using namespace ephgate;
using namespace ephgate::net;

namespace {

constexpr std::string_view kUpgradeTo = "GET ";
constexpr std::string_view kUpgradeRest =
    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: http://fuzz.example\r\n\r\n";

// The size cap of a message, on both paths, small enough that a few frames
// pass it.
constexpr uint64_t kMessageMax = 1000;

// Never destroyed, as the server: its connections may run on while the process exits.
NoDestructor<std::shared_ptr<WsHttpService>> service;

int startServer() {
  SetHttpIoThreads(2);
  auto mux = std::make_shared<ServeMux>();
  *service = NewWsHttpServiceHandleEx([mux](const std::string& pattern, HandlerPtr h) { mux->Handle(pattern, h); },
                                      [](const std::string&) {});
  (*service)->ConfigOptions([](WsServiceOptions& o) {
    o.allowed_origins = {"*"};
    o.limits.read_message_max = kMessageMax;
  });
  FUZZ_CHECK((*service)->ConfigServiceUrl("/ws"), "the service took no path");
  mux->Handle("/echo", NewWsHandler([] {
                WsHandlerPlan plan;
                plan.limits.read_message_max = kMessageMax;
                plan.allowed_origins = {"*"};
                plan.run = [](const WsConnPtr& c, const std::string&, std::shared_ptr<const Request>) {
                  while (true) {
                    WsConn::Frame f = c->Read();
                    if (f.err || c->Write(f.type, f.payload)) return;
                  }
                };
                return plan;
              }));
  // Never destroyed: its task serves on while the process exits.
  static const NoDestructor<std::shared_ptr<GoHttpServ>> server(NewGoHttpServ("127.0.0.1:0", mux));
  Error err = (*server)->Listen("tcp4");
  FUZZ_CHECK(!err, "listen: %s", err.Text().c_str());
  (void)Go([] { (void)(*server)->Serve(); }, "fuzz-ws");
  return (*server)->Port();
}

void frameInto(std::string& out, uint8_t b0, std::string_view payload, uint32_t key) {
  out += char(b0);
  if (payload.size() < 126) {
    out += char(0x80 | payload.size());
  } else {
    out += char(0x80 | 126);
    out += char(payload.size() >> 8);
    out += char(payload.size());
  }
  const char k[4] = {char(key >> 24), char(key >> 16), char(key >> 8), char(key)};
  out.append(k, 4);
  for (size_t i = 0; i < payload.size(); ++i) out += char(payload[i] ^ k[i % 4]);
}

struct Frame {
  int op = 0;
  bool fin = false;
  std::string payload;
};

// The server frames in `in`; false at bytes that are none (a cut last one
// allowed when cut).
bool serverFrames(std::string_view in, bool cut, std::vector<Frame>& out) {
  size_t at = 0;
  while (at < in.size()) {
    if (in.size() - at < 2) return cut;
    const uint8_t b0 = uint8_t(in[at]), b1 = uint8_t(in[at + 1]);
    const int op = b0 & 15;
    if ((b0 & 0x70) || (b1 & 0x80)) return false;
    if (!(op <= 2 || (op >= 8 && op <= 10))) return false;
    uint64_t n = b1 & 127;
    size_t head = 2;
    if (n == 126 || n == 127) {
      const size_t bytes = n == 126 ? 2 : 8;
      if (in.size() - at < 2 + bytes) return cut;
      n = 0;
      for (size_t i = 0; i < bytes; ++i) n = (n << 8) | uint8_t(in[at + 2 + i]);
      head += bytes;
    }
    if (op >= 8 && (n > 125 || !(b0 & 0x80))) return false;
    if (op == 8 && n == 1) return false;
    if (in.size() - at - head < n) return cut;
    out.push_back({op, (b0 & 0x80) != 0, std::string(in.substr(at + head, n))});
    at += head + n;
  }
  return true;
}

// Whether `s` can still become UTF-8 (every sequence valid as far as it
// goes), and whether it is UTF-8 whole.
struct Utf8 {
  bool prefix = true, whole = true;
};
Utf8 utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = uint8_t(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint8_t lo = 0x80, hi = 0xbf;  // the second byte's range
    if (c >= 0xc2 && c <= 0xdf) {
      n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 3;
      if (c == 0xe0) lo = 0xa0;  // overlong
      if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 4;
      if (c == 0xf0) lo = 0x90;  // overlong
      if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
      return {false, false};
    }
    for (size_t k = 1; k < n; ++k) {
      if (i + k == s.size()) return {true, false};
      const uint8_t b = uint8_t(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b & 0xc0) != 0x80) return {false, false};
    }
    i += n;
  }
  return {true, true};
}

// Whether a peer may send this close code.
bool codeAllowed(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

// What the server sends back for the peer's frames, by RFC 6455.
struct Expected {
  std::vector<std::pair<int, std::string>> messages;
  std::vector<std::string> pongs;
  int close = -1;  // the code of the close frame, -1 for none
};

Expected expect(const std::vector<Frame>& frames) {
  Expected e;
  bool open = false;  // a message in continuation frames
  int type = 0;
  std::string msg;
  for (const Frame& f : frames) {
    const int op = f.op & 15;
    const bool rsv = (f.op & 0x70) != 0;
    if (op >= 8) {
      if (op > 10 || rsv || !f.fin || f.payload.size() > 125) return e.close = 1002, e;
      if (op == 9) e.pongs.push_back(f.payload);
      if (op != 8) continue;
      const std::string& p = f.payload;
      if (p.empty()) return e.close = 1000, e;
      const int code = p.size() < 2 ? 0 : uint8_t(p[0]) << 8 | uint8_t(p[1]);
      e.close = p.size() >= 2 && codeAllowed(code) && utf8(std::string_view(p).substr(2)).whole ? code : 1002;
      return e;
    }
    if (op >= 3 || rsv || (op == 0) != open) return e.close = 1002, e;
    if (op != 0) {
      type = op;
      msg.clear();
    }
    if (msg.size() + f.payload.size() > kMessageMax) return e.close = 1009, e;
    msg += f.payload;
    open = !f.fin;
    const Utf8 u = type == 1 ? utf8(msg) : Utf8{};
    if (!u.prefix || (f.fin && !u.whole)) return e.close = 1007, e;
    if (f.fin) e.messages.emplace_back(type, msg);
  }
  return e;
}

std::string shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s.substr(0, 60)) {
    if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return s.size() > 60 ? out + "..." : out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int port = startServer();
  if (size == 0 || size > 16384) return 0;
  static const size_t kSegments[] = {1, 2, 5, 13, 64, 300, 4096, SIZE_MAX};
  const uint8_t mode = data[0];
  const bool raw = mode & 8, echo = mode & 16;
  const std::string upgrade = std::string(kUpgradeTo) + (echo ? "/echo" : "/ws") + std::string(kUpgradeRest);
  std::string out = upgrade;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<Frame> sent;
  if (raw) {
    out.append(in);
  } else {
    uint32_t key = 0x9e3779b9;
    while (in.size() >= 2) {
      const uint8_t b0 = uint8_t(in[0]);
      const size_t n = std::min<size_t>(uint8_t(in[1]), in.size() - 2);
      sent.push_back({b0 & 0x7f, (b0 & 0x80) != 0, std::string(in.substr(2, n))});
      frameInto(out, b0, sent.back().payload, key);
      key = key * 2654435761u + 1;
      in.remove_prefix(2 + n);
    }
    if (!(mode & 32)) {
      sent.push_back({8, true, std::string("\x03\xe8", 2)});
      frameInto(out, 0x88, sent.back().payload, key);
    }
  }

  const PeerExchange ex = ExchangeWith(port, out, kSegments[mode & 7], upgrade.size(), "\r\n\r\n");
  const std::string& got = ex.received;
  const size_t end = got.find("\r\n\r\n");
  if (!ex.reset || end != std::string::npos) {
    FUZZ_CHECK(got.rfind("HTTP/1.1 101 ", 0) == 0 && end != std::string::npos, "the upgrade was not taken: %.300s",
               got.c_str());
    std::vector<Frame> back;
    FUZZ_CHECK(serverFrames(std::string_view(got).substr(end + 4), ex.reset, back), "bytes that are no server frames");
    if (!raw) {
      // A reset may have cut what came last; what came must still be right.
      const Expected want = expect(sent);
      size_t message = 0, pong = 0;
      for (size_t i = 0; i < back.size(); ++i) {
        const Frame& f = back[i];
        FUZZ_CHECK(f.fin, "a fragmented server frame");
        if (f.op == 10) {
          FUZZ_CHECK(pong < want.pongs.size() && f.payload == want.pongs[pong], "pong %zu is not the ping's: %s", pong,
                     shown(f.payload).c_str());
          ++pong;
        } else if (f.op == 8) {
          FUZZ_CHECK(i + 1 == back.size(), "frames after the close");
          const int code = f.payload.size() >= 2 ? uint8_t(f.payload[0]) << 8 | uint8_t(f.payload[1]) : 0;
          FUZZ_CHECK(want.close >= 0 && code == want.close && f.payload.size() >= 2,
                     "the close is %d (%zu bytes), not %d", code, f.payload.size(), want.close);
        } else if (echo) {
          FUZZ_CHECK(message < want.messages.size() && f.op == want.messages[message].first &&
                         f.payload == want.messages[message].second,
                     "message %zu is not the one sent: type %d, %s", message, f.op, shown(f.payload).c_str());
          ++message;
        }
      }
      if (!ex.reset) {
        FUZZ_CHECK(pong == want.pongs.size(), "%zu pongs of %zu", pong, want.pongs.size());
        FUZZ_CHECK(!echo || message == want.messages.size(), "%zu messages back of %zu", message, want.messages.size());
        FUZZ_CHECK((want.close >= 0) == (!back.empty() && back.back().op == 8), "a close %s, none wanted",
                   want.close >= 0 ? "missing" : "sent");
      }
    }
  }

  WaitFor(
      [] {
        return WsConns() == 0 && WsMessageBytesHeld() == 0 && (*service)->Online() == 0 && HttpConns() == 0 &&
               HttpBodyBytesHeld() == 0;
      },
      [] {
        return "ws conns " + std::to_string(WsConns()) + ", message bytes " + std::to_string(WsMessageBytesHeld()) +
               ", online " + std::to_string((*service)->Online()) + ", http conns " + std::to_string(HttpConns()) +
               ", body bytes " + std::to_string(HttpBodyBytesHeld());
      });
  return 0;
}
