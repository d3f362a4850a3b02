// The WebSocket topic service on any messages from a peer: a real HTTP server
// on 127.0.0.1 serves the topic service at /ws; a peer upgrades, sends the
// input and ends its stream. The upgrade must be answered with 101, every
// byte after it must be whole server frames (unmasked, no reserved bits, a
// known opcode, control frames short and whole), and once the connection is
// gone the gauges (WebSocket and HTTP connections, incomplete messages, the
// service's online count) come back to 0.
//
// The first byte: bits 0-2 the segment size; bit 3 set, the rest goes as it
// is (framing); clear, the rest is a list of messages (a byte of FIN and
// opcode, a byte of length, the payload), each sent as a masked frame, then a
// close frame.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: http://fuzz.example\r\n\r\n";

std::shared_ptr<WsHttpService> service;

int startServer() {
  SetHttpIoThreads(2);
  auto mux = std::make_shared<ServeMux>();
  service = NewWsHttpServiceHandleEx([mux](const std::string& pattern, HandlerPtr h) { mux->Handle(pattern, h); },
                                     [](const std::string&) {});
  service->ConfigOptions([](WsServiceOptions& o) { o.allowed_origins = {"*"}; });
  FUZZ_CHECK(service->ConfigServiceUrl("/ws"), "the service took no path");
  static auto server = NewGoHttpServ("127.0.0.1:0", mux);
  Error err = server->Listen("tcp4");
  FUZZ_CHECK(!err, "listen: %s", err.Text().c_str());
  (void)Go([] { (void)server->Serve(); }, "fuzz-ws");
  return server->Port();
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

// Whether in holds whole server frames only (a cut last one allowed when cut).
bool wholeFrames(std::string_view in, bool cut) {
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
    at += head + n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int port = startServer();
  if (size == 0 || size > 16384) return 0;
  static const size_t kSegments[] = {1, 2, 5, 13, 64, 300, 4096, SIZE_MAX};
  const uint8_t mode = data[0];
  std::string out(kUpgrade);
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode & 8) {
    out.append(in);
  } else {
    uint32_t key = 0x9e3779b9;
    while (in.size() >= 2) {
      const uint8_t b0 = uint8_t(in[0]);
      const size_t n = std::min<size_t>(uint8_t(in[1]), in.size() - 2);
      frameInto(out, b0, in.substr(2, n), key);
      key = key * 2654435761u + 1;
      in.remove_prefix(2 + n);
    }
    frameInto(out, 0x88, std::string_view("\x03\xe8", 2), key);
  }

  const PeerExchange ex = ExchangeWith(port, out, kSegments[mode & 7], kUpgrade.size(), "\r\n\r\n");
  const std::string& got = ex.received;
  const size_t end = got.find("\r\n\r\n");
  if (!ex.reset || end != std::string::npos) {
    FUZZ_CHECK(got.rfind("HTTP/1.1 101 ", 0) == 0 && end != std::string::npos, "the upgrade was not taken: %.300s",
               got.c_str());
    FUZZ_CHECK(wholeFrames(std::string_view(got).substr(end + 4), ex.reset), "bytes that are no server frames");
  }

  WaitFor([] {
    return WsConns() == 0 && WsMessageBytesHeld() == 0 && service->Online() == 0 && HttpConns() == 0 &&
           HttpBodyBytesHeld() == 0;
  });
  return 0;
}
