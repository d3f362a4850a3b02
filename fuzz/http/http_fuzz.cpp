// The HTTP listener on any bytes from a peer: a real server on 127.0.0.1 gets
// a known request, then the input, on one connection in segments, and then
// the end of the peer's stream. The first answer must be that request's, and
// every byte that comes back must be whole answers (status line, header
// fields, a body framed by its length, by chunks or by the end); once the
// connection is gone the server's gauges (connections, body and answer bytes,
// waiting handlers) come back to 0.
//
// The first byte picks the segment size (1, 3, 17, 512 bytes or all at once).
// Paths served: /ok (on the I/O thread), /echo (the body read whole and sent
// back), /stream (the body read as it arrives, its size answered in chunks).
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/task.h"
#include "check.h"
#include "net/http/handler.h"
#include "net/http/request.h"
#include "net/http/server.h"
#include "peer.h"

using namespace ephgate;
using namespace ephgate::net;

namespace {

constexpr std::string_view kFirst = "GET /ok HTTP/1.1\r\nHost: fuzz\r\n\r\n";

int startServer() {
  SetHttpIoThreads(2);
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/ok", NonBlockingHandler([](ResponseWriter& w, Request&) { w.WriteString("ok"); }));
  mux->HandleFunc("/echo", [](ResponseWriter& w, Request& r) {
    auto [body, err] = ReadAll(r.Body());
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
  static auto server = NewGoHttpServ("127.0.0.1:0", mux);
  Error err = server->Listen("tcp4");
  FUZZ_CHECK(!err, "listen: %s", err.Text().c_str());
  (void)Go([] { (void)server->Serve(); }, "fuzz-http");
  return server->Port();
}

// A parse of the answers; false at the first byte that is not one.
struct Answers {
  std::string_view in;
  size_t at = 0;
  int count = 0;
  // Where no parse of the rest holds (shared by the copies of a parse).
  std::shared_ptr<std::set<size_t>> failedAt = std::make_shared<std::set<size_t>>();
  int firstStatus = 0;
  std::string firstBody;

  bool line(std::string_view& out) {
    size_t e = in.find("\r\n", at);
    if (e == std::string_view::npos) return false;
    out = in.substr(at, e - at);
    at = e + 2;
    return true;
  }
  // One answer; a body-less form too when it has a length (an answer to HEAD).
  bool one(bool headForm) {
    std::string_view l;
    if (!line(l) || l.size() < 12 || l.substr(0, 7) != "HTTP/1." || (l[7] != '0' && l[7] != '1') || l[8] != ' ') {
      return false;
    }
    int status = 0;
    for (int i = 9; i < 12; ++i) {
      if (l[i] < '0' || l[i] > '9') return false;
      status = status * 10 + (l[i] - '0');
    }
    if (status < 100 || (l.size() > 12 && l[12] != ' ')) return false;
    int64_t length = -1;
    bool chunked = false;
    while (true) {
      if (!line(l)) return false;
      if (l.empty()) break;
      size_t colon = l.find(':');
      if (colon == std::string_view::npos || colon == 0) return false;
      std::string name(l.substr(0, colon));
      for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = l.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-length") {
        length = 0;
        for (char c : value) {
          if (c < '0' || c > '9' || length > (int64_t(1) << 40)) return false;
          length = length * 10 + (c - '0');
        }
      } else if (name == "transfer-encoding") {
        chunked = value == "chunked";
      }
    }
    std::string body;
    if (status < 200 || status == 204 || status == 304 || headForm) {
      // no body
    } else if (chunked) {
      while (true) {
        if (!line(l)) return false;
        int64_t n = 0;
        if (l.empty()) return false;
        for (char c : l) {
          int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
          if (d < 0 || n > (int64_t(1) << 40)) return false;
          n = n * 16 + d;
        }
        if (n == 0) {
          if (!line(l) || !l.empty()) return false;
          break;
        }
        if (in.size() - at < size_t(n) + 2 || in.substr(at + n, 2) != "\r\n") return false;
        body.append(in.substr(at, n));
        at += n + 2;
      }
    } else if (length >= 0) {
      if (in.size() - at < size_t(length)) return false;
      body = in.substr(at, length);
      at += length;
    } else {
      body = in.substr(at);
      at = in.size();
    }
    if (status >= 200 && count++ == 0) {
      firstStatus = status;
      firstBody = body;
    }
    return true;
  }
  // All of in as answers, trying the body-less form of an answer where its
  // body would leave something that is no answer.
  bool all() {
    if (at == in.size()) return true;
    if (failedAt->count(at)) return false;
    const Answers saved = *this;
    if (one(false) && all()) return true;
    *this = saved;
    if (one(true) && all()) return true;
    failedAt->insert(saved.at);
    *this = saved;
    return false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int port = startServer();
  if (size == 0 || size > 16384) return 0;
  static const size_t kSegments[] = {1, 3, 17, 512, SIZE_MAX};
  const size_t seg = kSegments[data[0] % 5];
  std::string out(kFirst);
  out.append(reinterpret_cast<const char*>(data + 1), size - 1);

  const PeerExchange ex = ExchangeWith(port, out, seg);
  const std::string& in = ex.received;
  const bool reset = ex.reset;

  Answers ans;
  ans.in = in;
  const bool whole = ans.all();
  if (!reset) {
    FUZZ_CHECK(whole, "bytes that are no answer at %zu of %zu: %.200s", ans.at, in.size(), in.c_str());
  }
  if (!reset || ans.count > 0) {
    FUZZ_CHECK(ans.count >= 1 && ans.firstStatus == 200 && ans.firstBody == "ok",
               "the first answer is not /ok's (status %d, %d answers): %.300s", ans.firstStatus, ans.count, in.c_str());
  }

  // The connection's end reaches the gauges: wait for it.
  WaitFor([] {
    return HttpConns() == 0 && HttpBodyBytesHeld() == 0 && HttpAnswerBytesHeld() == 0 &&
           HttpHandlerTasksLoad().second == 0;
  });
  return 0;
}
