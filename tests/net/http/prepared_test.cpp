#include <gtest/gtest.h>

#include <atomic>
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

// One answer read from fd: the head up to its blank line, then its body (none
// for HEAD, 204 and 304; chunked to the last chunk; else by Content-Length, or
// up to the close without one). Bytes past it stay in rest.
std::string readAnswer(int fd, bool head, std::string& rest) {
  std::string out = rest;
  rest.clear();
  char buf[65536];
  auto more = [&] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = out.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return out;
  }
  end += 4;
  const std::string hd = out.substr(0, end);
  const bool noBody = head || hd.find(" 204 ") == 8 || hd.find(" 304 ") == 8;
  size_t want = end;
  if (noBody) {
  } else if (hd.find("Transfer-Encoding: chunked\r\n") != std::string::npos) {
    size_t last;
    while ((last = out.find("\r\n0\r\n\r\n", end - 2)) == std::string::npos) {
      if (!more()) return out;
    }
    want = last + 7;
  } else if (size_t cl = hd.find("Content-Length: "); cl != std::string::npos) {
    want += std::stoul(hd.substr(cl + 16));
  } else {
    while (more()) {
    }
    want = out.size();
  }
  while (out.size() < want) {
    if (!more()) return out;
  }
  rest = out.substr(want);
  return out.substr(0, want);
}

// The answer with its Date value blanked (the two ways may fall in different
// seconds).
std::string withoutDate(std::string a) {
  const size_t d = a.find("\r\nDate: ");
  if (d != std::string::npos) a.replace(d + 8, a.find("\r\n", d + 8) - (d + 8), "*");
  return a;
}

// The answers of one connection to the requests sent at once.
std::vector<std::string> answers(int port, const std::string& reqs, const std::vector<bool>& heads) {
  std::vector<std::string> out;
  int fd = Dial(port);
  if (fd < 0) return {"<dial failed>"};
  SendAll(fd, reqs);
  std::string rest;
  for (bool head : heads) out.push_back(withoutDate(readAnswer(fd, head, rest)));
  ::close(fd);
  return out;
}

SharedBytes binaryBody(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return SharedBytes(std::move(b));
}

// A prepared answer goes out byte for byte as the same answer written as
// headers and a shared body, for every form of request.
TEST(PreparedAnswer, SameBytesAsWrittenTheUsualWay) {
  Header typed;
  typed.Set("Content-Type", "text/plain");
  typed.Set("X-Tag", "after the date");
  Header around;
  around.Set("Cache-Control", "no-cache");
  around.Set("Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT");
  const std::vector<PreparedAnswerPtr> prepared = {
      std::make_shared<const PreparedAnswer>(200, Header(), binaryBody(13000)),
      std::make_shared<const PreparedAnswer>(200, typed, SharedBytes::Copy("hello")),
      std::make_shared<const PreparedAnswer>(404, Header(), SharedBytes::Copy("<html><body>gone</body></html>")),
      std::make_shared<const PreparedAnswer>(200, around, binaryBody(70000)),
      std::make_shared<const PreparedAnswer>(200, Header(), SharedBytes()),
      std::make_shared<const PreparedAnswer>(204, Header(), SharedBytes()),
  };
  auto h = MakeHandler([&](ResponseWriter& w, Request& r) {
    const auto& a = prepared.at(static_cast<size_t>(std::stoi(r.URL.Path.substr(r.URL.Path.rfind('/') + 1))));
    if (r.URL.Path.rfind("/usual/", 0) == 0) {
      for (const auto& [k, vs] : a->Headers()) w.Headers().RawSet(k, vs);
      w.WriteHeader(a->Status());
      w.WriteShared(a->Body());
    } else {
      WritePrepared(w, a);
    }
  });
  auto nb = NonBlockingHandler([&](ResponseWriter& w, Request& r) { h->ServeHTTP(w, r); });
  for (const auto& handler : {h, nb}) {
    TestServer s(handler);
    struct Form {
      const char* name;
      std::string reqs;  // "%" stands for the path
      std::vector<bool> heads;
    };
    const std::vector<Form> forms = {
        {"GET", "GET % HTTP/1.1\r\nHost: x\r\n\r\n", {false}},
        {"close", "GET % HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {false}},
        {"HEAD", "HEAD % HTTP/1.1\r\nHost: x\r\n\r\n", {true}},
        {"HTTP/1.0", "GET % HTTP/1.0\r\n\r\n", {false}},
        {"HTTP/1.0 keep-alive", "GET % HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {false}},
        {"POST with a body", "POST % HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", {false}},
        {"pipelined", "GET % HTTP/1.1\r\nHost: x\r\n\r\nGET %?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", {false, false}},
    };
    for (size_t i = 0; i < prepared.size(); i++) {
      for (const auto& f : forms) {
        SCOPED_TRACE(std::string(f.name) + " answer " + std::to_string(i) +
                     (handler == nb ? " on the I/O thread" : " on a task"));
        auto forPath = [&](const std::string& path) {
          std::string r = f.reqs;
          for (size_t p; (p = r.find('%')) != std::string::npos;) r.replace(p, 1, path);
          return r;
        };
        const std::string n = std::to_string(i);
        auto usual = answers(s.port, forPath("/usual/" + n), f.heads);
        auto fast = answers(s.port, forPath("/prepared/" + n), f.heads);
        EXPECT_EQ(fast, usual);
        ASSERT_FALSE(usual.empty());
        EXPECT_EQ(usual[0].rfind("HTTP/1.", 0), 0u) << usual[0];
      }
    }
  }
}

// The wire text the server sends for an answer the usual way: fixed bytes,
// with the Date where the headers' order puts it.
TEST(PreparedAnswer, WireText) {
  Header around;
  around.Set("Cache-Control", "no-cache");
  around.Set("X-Tag", "t");
  auto a = std::make_shared<const PreparedAnswer>(200, around, SharedBytes::Copy("hello"));
  auto h = NonBlockingHandler([&](ResponseWriter& w, Request&) { WritePrepared(w, a); });
  TestServer s(h);
  auto got = answers(s.port, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", {false});
  EXPECT_EQ(got.at(0),
            "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Length: 5\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nDate: *\r\nX-Tag: t\r\n\r\nhello");
}

// After Close every acceptor has let go of the socket: the port can be
// listened on again at once, and the old server takes no connection.
TEST(HttpServerListen, CloseFreesThePort) {
  auto h = NonBlockingHandler([](ResponseWriter& w, Request&) { w.WriteString("one"); });
  int port = 0;
  {
    TestServer s(h);
    port = s.port;
    auto got = answers(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {false});
    EXPECT_EQ(got.at(0).substr(got.at(0).size() - 3), "one");
  }
  auto again = NewGoHttpServ("127.0.0.1:" + std::to_string(port),
                             NonBlockingHandler([](ResponseWriter& w, Request&) { w.WriteString("two"); }));
  Error err = again->Listen("tcp4");
  ASSERT_FALSE(err) << err.Text();
  Error served;
  std::thread t([&] { served = again->Serve(); });
  auto got = answers(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {false});
  EXPECT_EQ(got.at(0).substr(got.at(0).size() - 3), "two");
  EXPECT_FALSE(again->Close());
  t.join();
  EXPECT_EQ(served, ErrServerClosed);
}

// A burst of clients connecting at once, more than the I/O threads: every one
// is taken from the listen queue and answered.
TEST(HttpServerListen, BurstOfConnectionsAllAnswered) {
  auto h = NonBlockingHandler([](ResponseWriter& w, Request&) { w.WriteString("ok"); });
  TestServer s(h);
  std::vector<int> fds;
  for (int i = 0; i < 1000; i++) {
    int fd = Dial(s.port);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  for (int fd : fds) ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  int answered = 0;
  for (int fd : fds) {
    std::string rest;
    std::string a = readAnswer(fd, false, rest);
    if (a.size() >= 2 && a.substr(a.size() - 2) == "ok") answered++;
    ::close(fd);
  }
  EXPECT_EQ(answered, 1000);
}

// Connections that each come once the listen queue is empty and every I/O
// thread waits again, from several clients at once: each wakes a thread that
// takes it, none is left in the queue.
TEST(ConcurrencyHttpServerListen, ConnectionsOneAfterAnotherAllAnswered) {
  auto h = NonBlockingHandler([](ResponseWriter& w, Request&) { w.WriteString("ok"); });
  TestServer s(h);
  constexpr int kClients = 4, kEach = 150;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&] {
      for (int i = 0; i < kEach; i++) {
        int fd = Dial(s.port);
        if (fd < 0) continue;
        std::string rest;
        if (SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n")) {
          std::string a = readAnswer(fd, false, rest);
          if (a.size() >= 2 && a.substr(a.size() - 2) == "ok") answered++;
        }
        ::close(fd);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kEach);
}

}  // namespace
}  // namespace ephgate::net
