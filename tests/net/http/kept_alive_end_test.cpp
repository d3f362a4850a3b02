// The end of stream on a kept-alive connection is never lost: a client that
// sends the bytes of its next request (whole, a head cut short, a body
// shorter than declared) and its FIN at once sees the server answer what is
// whole and close, and a handler reading a cut body sees the cut. With every
// deadline of the server many minutes long, a lost end shows as a client
// waiting for its guard.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/http/server.h"
#include "net/http/test_util.h"

namespace ephgate::net {
namespace {

using testing::Dial;
using testing::SendAll;
using testing::TestServer;
using testing::WaitUntil;

constexpr int kGuardMs = 60000;  // a failure guard only

// Reads until the peer closes (*closed) or the guard passes; what came.
std::string readToEnd(int fd, bool* closed) {
  std::string out;
  char buf[4096];
  *closed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(ConcurrencyHttpKeptAliveEnd, EndOfStreamWithTheNextBytesIsSeen) {
  std::atomic<int> cutSeen{0};
  auto mux = std::make_shared<ServeMux>();
  mux->HandleFunc("/a", [](ResponseWriter& w, Request&) { w.WriteString("ok"); });
  mux->Handle("/stream", StreamingBodyHandler([&cutSeen](ResponseWriter& w, Request& r) {
                uint8_t buf[4096];
                for (;;) {
                  auto [n, e] = r.Body().Read(buf, sizeof buf);
                  if (e == ErrEOF) break;
                  if (e) {
                    if (e.Text() == "unexpected EOF") cutSeen++;
                    break;
                  }
                }
                w.WriteString("ok");
              }));
  TestServer s(mux, [](GoHttpServ& srv) {
    srv.IdleTimeout = srv.ReadHeaderTimeout = srv.ReadTimeout = srv.WriteTimeout = Second * 3600;
  });

  struct Case {
    const char* name;
    std::string next;  // sent with the FIN after the first answer
    bool answered;     // the server answers it before it closes
    bool cut;          // the streaming handler sees its body cut
  };
  const Case cases[] = {
      {"whole request", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", true, false},
      {"head cut short", "GET /a HTTP/1.1\r\nHost: x\r\nAcc", false, false},
      {"first byte only", "G", false, false},
      {"body cut short", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789", false, false},
      {"streamed body cut short", "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789", true,
       true},
      {"streamed body whole", "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789", true, false},
  };
  // The FIN in a segment of its own right after the bytes, or in theirs
  // (MSG_MORE holds the bytes back until the shutdown sends both).
  const int modes[] = {0, MSG_MORE};
  constexpr int kThreads = 4, kRounds = 10;
  std::atomic<int> cutsWanted{0};
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; t++) {
    clients.emplace_back([&, t] {
      for (int round = 0; round < kRounds; round++) {
        for (const Case& c : cases) {
          for (int mode : modes) {
            const std::string what = std::string(c.name) + (mode ? " (FIN with the bytes)" : " (FIN after them)");
            int fd = Dial(s.port);
            if (fd < 0) {
              failures[t].push_back(what + ": dial failed");
              continue;
            }
            bool ok = SendAll(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n") && testing::ReadsOkAnswer(fd, kGuardMs);
            ok = ok &&
                 ::send(fd, c.next.data(), c.next.size(), MSG_NOSIGNAL | mode) == static_cast<ssize_t>(c.next.size());
            ok = ok && ::shutdown(fd, SHUT_WR) == 0;
            if (!ok) {
              failures[t].push_back(what + ": the first exchange failed");
              ::close(fd);
              continue;
            }
            if (c.cut) cutsWanted++;
            bool closed = false;
            const std::string rest = readToEnd(fd, &closed);
            ::close(fd);
            if (!closed) failures[t].push_back(what + ": the server did not close");
            if (c.answered != (rest.rfind("HTTP/1.1 200", 0) == 0)) {
              failures[t].push_back(what + (c.answered ? ": not answered: " : ": answered: ") + rest.substr(0, 40));
            }
          }
        }
      }
    });
  }
  for (auto& th : clients) th.join();
  for (const auto& f : failures) {
    for (const auto& line : f) ADD_FAILURE() << line;
  }
  // Each cut body's handler ran before its answer closed the connection.
  EXPECT_EQ(cutSeen.load(), cutsWanted.load());
  EXPECT_GT(cutsWanted.load(), 0);
}

}  // namespace
}  // namespace ephgate::net
