// Server behaviour seen from real clients (curl and raw sockets).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "net/http/go_mux.h"
#include "net/http/server.h"
#include "net/http/server_internal.h"
#include "net/http/test_util.h"
#include "utils/panic_capture.h"

namespace ephgate::net {
namespace {

using testing::Curl;
using testing::Exchange;
using testing::TestServer;

std::string headerOf(const std::string& resp, const std::string& name) {
  std::string key = "\r\n" + name + ": ";
  size_t p = resp.find(key);
  if (p == std::string::npos) return "<none>";
  size_t e = resp.find("\r\n", p + key.size());
  return resp.substr(p + key.size(), e - p - key.size());
}

std::string statusLine(const std::string& resp) { return resp.substr(0, resp.find("\r\n")); }

TEST(HttpServerWire, SniffingTable) {
  auto h = MakeHandler([](ResponseWriter& w, Request& r) {
    std::string q = r.Query().Get("b");
    if (q == "html") w.WriteString("\n\n<!DOCTYPE html><html></html>");
    if (q == "text") w.WriteString("just text");
    if (q == "bin") w.Write(reinterpret_cast<const uint8_t*>("\x00\x01\x02\x03"), 4);
    if (q == "png") w.WriteString("\x89PNG\x0D\x0A\x1A\x0A rest");
    if (q == "set") {
      w.Headers().Set("Content-Type", "application/x-mine");
      w.WriteString("<html>");
    }
    if (q == "script") w.WriteString("<script>alert(1)</script>");
  });
  TestServer s(h);
  struct {
    const char* b;
    const char* type;
  } cases[] = {
      {"html", "text/html; charset=utf-8"}, {"text", "text/plain; charset=utf-8"},
      {"bin", "application/octet-stream"},  {"png", "image/png"},
      {"set", "application/x-mine"},        {"script", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    std::string a =
        Exchange(s.port, std::string("GET /?b=") + c.b + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(headerOf(a, "Content-Type"), c.type) << c.b;
  }
}

TEST(HttpServerWire, ServerErrorsTable) {
  auto h = MakeHandler([](ResponseWriter& w, Request& r) { w.WriteString("ok " + r.URL.Path); });
  TestServer s(h, [](GoHttpServ& srv) {
    srv.MaxHeaderBytes = 1024;
    srv.MaxBodyBytes = 100;
  });
  std::string big(2000, 'a');
  struct {
    std::string req;
    std::string status;
    std::string body;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large",
       "431 Request Header Fields Too Large"},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'b'),
       "HTTP/1.1 413 Request Entity Too Large", "413 Request Entity Too Large"},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n80\r\n" + std::string(128, 'c') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large", "413 Request Entity Too Large"},
      {"GET /a/../b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET /a/%2e%2e/b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET /a%00b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request: missing required Host header"},
      {"BROKEN\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
  };
  for (const auto& c : cases) {
    std::string a = Exchange(s.port, c.req);
    EXPECT_EQ(statusLine(a), c.status) << c.req.substr(0, 40);
    EXPECT_EQ(headerOf(a, "Content-Type"), "text/plain; charset=utf-8") << c.req.substr(0, 40);
    EXPECT_EQ(headerOf(a, "Connection"), "close") << c.req.substr(0, 40);
    EXPECT_TRUE(a.size() >= c.body.size() && a.substr(a.size() - c.body.size()) == c.body) << a;
  }
  // A body within the limit is served.
  std::string ok =
      Exchange(s.port, "POST /fine HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(statusLine(ok), "HTTP/1.1 200 OK");
}

// Framing a server must not guess at, and Host values that are not one clear
// host: 400 (or 501) and close. A body framed by a coding that is not a final
// chunked must never be read as a second request.
TEST(HttpServerWire, SmugglingAndHostTable) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto h = MakeHandler([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lk(mu);
      seen.push_back(r.URL.Path);
    }
    w.WriteString("ok");
  });
  TestServer s(h);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct {
    std::string head;  // the request head without its final blank line
    int want;
  } cases[] = {
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip", 400},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity", 400},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity", 400},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 0", 400},
      {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nTransfer-Encoding: gzip", 400},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity", 400},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked", 400},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5", 400},
      {"POST /a HTTP/1.0\r\nTransfer-Encoding: chunked", 400},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked", 501},
      {"GET /a HTTP/1.1\r\nHost: localhost\r\nHost: evil.example", 400},
      {"GET http://evil.example/a HTTP/1.1\r\nHost: localhost", 400},
      {"GET /a HTTP/1.1\r\nHost: [::1]a80", 400},
      {"GET /a HTTP/1.1\r\nHost: [::1]:80x", 400},
      {"GET /a HTTP/1.1\r\nHost: x:99999", 400},
      {"GET /a HTTP/1.1\r\nHost: x:8a", 400},
      {"GET /a HTTP/1.1\r\nHost: a/b", 400},
      {"GET /a HTTP/1.1\r\nHost: :80", 400},
      {"GET /a HTTP/1.1\r\nHost: []:80", 400},
      // Sound forms pass.
      {"GET http://Example.COM/a HTTP/1.1\r\nHost: example.com", 200},
      {"GET /a HTTP/1.1\r\nHost: [::1]:80", 200},
      {"GET /a HTTP/1.1\r\nHost: 127.0.0.1:8080", 200},
      {"GET /a HTTP/1.1\r\nHost: ", 200},
      {"GET /a HTTP/1.0", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    std::string req = c.want == 200 ? c.head + "\r\nConnection: close\r\n\r\n" : c.head + "\r\n\r\n" + smuggled;
    std::string a = Exchange(s.port, req, 3000);
    EXPECT_EQ(a.substr(0, 5) + a.substr(8, 4), "HTTP/ " + std::to_string(c.want));
    if (c.want != 200) {
      EXPECT_EQ(headerOf(a, "Connection"), "close");
    }
  }
  // A chunked body is still read as one.
  std::string ok = Exchange(s.port,
                            "POST /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: Chunked\r\n\r\n"
                            "3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(statusLine(ok), "HTTP/1.1 200 OK");
  std::lock_guard lk(mu);
  for (const auto& p : seen) EXPECT_NE(p, "/smuggled");
}

TEST(HttpServerWire, PanicBeforeAndAfterBytes) {
  utils::SetPanicHook([](const Any&, const AnyList&) { return true; });
  AtExit unhook{[] { utils::SetPanicHook({}); }};
  auto h = MakeHandler([](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/early") {
      w.WriteString("partial");
      Panic(Any("early"));
    }
    w.WriteString(std::string(100000, 'x'));  // goes out before the failure
    Panic(Any("late"));
  });
  TestServer s(h);
  std::string a = Exchange(s.port, "GET /early HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(statusLine(a), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(a.substr(a.size() - 26), "500 Internal Server Error\n");
  // After bytes went out the connection is cut: chunked without its last chunk.
  std::string b = Exchange(s.port, "GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(statusLine(b), "HTTP/1.1 200 OK");
  EXPECT_EQ(headerOf(b, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(b.find("\r\n0\r\n\r\n"), std::string::npos);
}

TEST(HttpServerWire, DeclaredLengthShortIsCut) {
  auto h = MakeHandler([](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Length", "10");
    w.WriteString("abc");
  });
  TestServer s(h);
  if (!testing::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  auto r = Curl("-o /dev/null " + s.Url("/"));
  EXPECT_NE(r.status, 0) << r.out;  // curl sees a transfer ended early
}

TEST(HttpServerWire, MuxRedirectsOverCurl) {
  if (!testing::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  auto m = NewGoHttpServeMux("/wire");
  m->RegisterHandleFunc("/p", [](ResponseWriter& w, Request&) { w.WriteString("p"); });
  TestServer s(nullptr);  // the platform multiplexer
  struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"/wire", "301 /wire/"},      {"/wire?q=1", "301 /wire/?q=1"},
      {"//wire/p", "301 /wire/p"},  {"/wire/./p", "301 /wire/p"},
      {"/wire/p/.", "301 /wire/p"}, {"/wire/p/.?q=2", "301 /wire/p?q=2"},
      {"/wire/p/..", "400 "},  // a ".." element never reaches a handler
      {"/wire//", "301 /wire/"},    {"/wire/p//", "301 /wire/p/"},
      {"/./wire/p", "301 /wire/p"}, {"/wire/p", "200 "},
      {"/wire/p.", "404 "},         {"/wire/..p", "404 "},
      {"/nothing-here", "404 "},
  };
  for (const auto& c : cases) {
    auto r = Curl("--path-as-is -o /dev/null -w '%{http_code} %header{location}' '" + s.Url(c.path) + "'");
    EXPECT_EQ(r.out, c.want) << c.path;
  }
}

TEST(HttpServerWire, HeadAndKeepAliveOverCurl) {
  if (!testing::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  auto h = MakeHandler([](ResponseWriter& w, Request&) { w.WriteString("twelve bytes"); });
  TestServer s(h);
  auto r = Curl("-sI " + s.Url("/"));
  EXPECT_NE(r.out.find("Content-Length: 12"), std::string::npos) << r.out;
  // Two requests on one connection.
  auto two = Curl("-s " + s.Url("/a") + " " + s.Url("/b") + " -w '|%{num_connects}'");
  EXPECT_EQ(two.out, "twelve bytes|1twelve bytes|0");
}

// The next answer on fd, to the end of its body by its Content-Length;
// pending keeps what was read past it.
std::string readAnswer(int fd, std::string& pending) {
  for (;;) {
    size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string cl = headerOf(pending.substr(0, end + 4), "Content-Length");
      size_t whole = end + 4 + (cl == "<none>" ? 0 : std::stoul(cl));
      if (pending.size() >= whole) {
        std::string out = pending.substr(0, whole);
        pending.erase(0, whole);
        return out;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return "<nothing> " + pending;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "<closed> " + pending;
    pending.append(buf, static_cast<size_t>(n));
  }
}

// Requests on one connection each see only their own method, target,
// headers and body (the connection reuses what served the one before), and
// are routed each by their own path, on the I/O thread and on a task.
TEST(HttpServerWire, KeptAliveRequestsSeeOnlyTheirOwn) {
  auto echo = [](ResponseWriter& w, Request& r) {
    std::string out = r.Method + " " + r.URL.Path + " q=" + r.URL.RawQuery + " " + r.Proto + (r.Close ? " close" : "");
    out += r.RemoteAddr.rfind("127.0.0.1:", 0) == 0 ? "\n" : " remote=" + r.RemoteAddr + "\n";
    for (const auto& [k, vs] : r.Header) {
      for (const auto& v : vs) out += k + ": " + (v.size() > 16 ? std::to_string(v.size()) + " bytes" : v) + "\n";
    }
    std::string body;
    uint8_t buf[256];
    for (;;) {
      auto [n, err] = r.Body().Read(buf, sizeof buf);
      body.append(reinterpret_cast<const char*>(buf), n);
      if (err || n == 0) break;
    }
    out += "body=" + body + " a=" + r.Query().Get("a");
    w.WriteString(out);
  };
  auto m = NewGoHttpServeMux("/kept");
  m->RegisterHandleFunc("/task", echo);
  m->RegisterHandler("/io", NonBlockingHandler(echo));
  m->RegisterHandler("/dir/", NonBlockingHandler(echo));
  TestServer s(nullptr);

  std::string many;
  std::string manyEcho;
  for (int i = 0; i < 20; i++) many += "x-f" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
  for (const char* i :
       {"0", "1", "10", "11", "12", "13", "14", "15", "16", "17", "18", "19", "2", "3", "4", "5", "6", "7", "8", "9"}) {
    manyEcho += std::string("X-F") + i + ": " + i + "\n";
  }
  struct Case {
    std::string send;
    std::string status;
    std::string body;  // "" for answers of the server's own
  };
  const std::vector<Case> cases = {
      {"GET /kept/task?a=1 HTTP/1.1\r\nhost: h\r\nx-one: 1\r\nx-long: " + std::string(2000, 'l') + "\r\n" + many +
           "\r\n",
       "HTTP/1.1 200 OK", "GET /task q=a=1 HTTP/1.1\nHost: h\n" + manyEcho + "X-Long: 2000 bytes\nX-One: 1\nbody= a=1"},
      {"GET /kept/io HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", "GET /io q= HTTP/1.1\nHost: h\nbody= a="},
      {"POST /kept/task HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK",
       "POST /task q= HTTP/1.1\nContent-Length: 5\nHost: h\nbody=hello a="},
      {"GET /kept//io HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 301 Moved Permanently", ""},
      {"GET /kept/dir/x/y?a=2 HTTP/1.1\r\nHost: h\r\nAccept: 1\r\naccept: 2\r\n\r\n", "HTTP/1.1 200 OK",
       "GET /dir/x/y q=a=2 HTTP/1.1\nAccept: 1\nAccept: 2\nHost: h\nbody= a=2"},
      {"GET /kept/none HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"GET /kept/io HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK",
       "GET /io q= HTTP/1.0\nConnection: keep-alive\nHost: h\nbody= a="},
  };
  int fd = testing::Dial(s.port);
  ASSERT_GE(fd, 0);
  std::string pending;
  for (int round = 0; round < 2; round++) {
    for (const auto& c : cases) {
      ASSERT_TRUE(testing::SendAll(fd, c.send));
      std::string a = readAnswer(fd, pending);
      EXPECT_EQ(statusLine(a), c.status) << c.send;
      if (c.status.find(" 301 ") != std::string::npos) {
        EXPECT_EQ(headerOf(a, "Location"), "/kept/io");
      }
      if (!c.body.empty()) {
        EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), c.body) << c.send;
      }
    }
  }
  // Two requests in one write, the second on a task, then one that closes.
  ASSERT_TRUE(testing::SendAll(fd,
                               "GET /kept/io?a=3 HTTP/1.1\r\nHost: h\r\n\r\n"
                               "GET /kept/task?a=4 HTTP/1.1\r\nHost: h\r\nX-Two: 2\r\n\r\n"));
  std::string a = readAnswer(fd, pending);
  EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), "GET /io q=a=3 HTTP/1.1\nHost: h\nbody= a=3");
  a = readAnswer(fd, pending);
  EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), "GET /task q=a=4 HTTP/1.1\nHost: h\nX-Two: 2\nbody= a=4");
  ASSERT_TRUE(testing::SendAll(fd, "GET /kept/io HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  a = readAnswer(fd, pending);
  EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), "GET /io q= HTTP/1.1 close\nConnection: close\nHost: h\nbody= a=");
  EXPECT_TRUE(testing::WaitClosed(fd, 10000));
  ::close(fd);
}

// Requests on one kept-alive connection whose handlers read them each in
// another way (the header before the body, after it, not at all, from two
// threads at once; on the I/O thread, on a task, streaming the body) each
// see their own header fields and body: no field of a request before, and
// no trailer field (trailers are read and dropped, never header fields).
TEST(ConcurrencyHttpServer, KeptAliveHeadersTrailersAndBodiesEachTheirOwn) {
  auto dump = [](const Header& h) {
    std::string out;
    for (const auto& [k, vs] : h) {
      for (const auto& v : vs) out += k + ": " + v + "\n";
    }
    return out;
  };
  auto body = [](Request& r) {
    std::string b;
    uint8_t buf[7];  // small, so that a streamed body takes several reads
    for (;;) {
      auto [n, err] = r.Body().Read(buf, sizeof buf);
      b.append(reinterpret_cast<const char*>(buf), n);
      if (err || n == 0) break;
    }
    return b;
  };
  auto echo = [&](ResponseWriter& w, Request& r) {
    const std::string how = r.Query().Get("read");
    std::string out;
    if (how == "before") {
      out = dump(r.Header);
      out += "body=" + body(r);
    } else if (how == "after") {
      const std::string b = body(r);
      out = dump(r.Header) + "body=" + b;
    } else if (how == "threads") {
      std::string a, b;
      std::thread t1([&] { a = dump(r.Header); });
      std::thread t2([&] { b = dump(r.Header); });
      t1.join();
      t2.join();
      out = (a == b ? a : "threads differ\n") + "body=" + body(r);
    } else {
      out = "body=" + body(r);
    }
    w.WriteString(out);
  };
  // Picked by path alone, so that nothing but the handler reads the header.
  struct router : Handler {
    HandlerPtr io, task, stream;
    Handler& pick(const Request& r) const {
      if (r.URL.Path == "/each/io") return *io;
      return r.URL.Path == "/each/task" ? *task : *stream;
    }
    void ServeHTTP(ResponseWriter& w, Request& r) override { pick(r).ServeHTTP(w, r); }
    bool NonBlocking(const Request& r) const override { return pick(r).NonBlocking(r); }
    bool StreamsBody(const Request& r) const override { return pick(r).StreamsBody(r); }
  };
  auto rt = std::make_shared<router>();
  rt->io = NonBlockingHandler(echo);
  rt->task = MakeHandler(echo);
  rt->stream = StreamingBodyHandler(echo);
  TestServer s(rt);

  const std::string chunked =
      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\nX-Trail: t\r\nX-A: trailer\r\n\r\n";
  struct Case {
    std::string send;
    std::string body;
  };
  std::vector<Case> cases;
  for (const char* path : {"/each/io", "/each/task", "/each/stream"}) {
    const std::string p = path;
    cases.push_back({"POST " + p + "?read=before HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-a: 2\r\n" + chunked,
                     "Host: h\nTransfer-Encoding: chunked\nX-A: 1\nX-A: 2\nbody=hello world"});
    cases.push_back({"POST " + p + "?read=after HTTP/1.1\r\nhost: h\r\nx-b: 3\r\n" + chunked,
                     "Host: h\nTransfer-Encoding: chunked\nX-B: 3\nbody=hello world"});
    cases.push_back(
        {"POST " + p + "?read=none HTTP/1.1\r\nHost: h\r\nX-C: 4\r\nContent-Length: 3\r\n\r\nabc", "body=abc"});
    cases.push_back({"GET " + p + "?read=after HTTP/1.1\r\nHost: h2\r\nx-d: 5\r\n\r\n", "Host: h2\nX-D: 5\nbody="});
    cases.push_back({"POST " + p + "?read=threads HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nX-E: 6\r\n\r\nxy",
                     "Content-Length: 2\nHost: h\nX-E: 6\nbody=xy"});
  }
  int fd = testing::Dial(s.port);
  ASSERT_GE(fd, 0);
  std::string in;
  // One request at a time, twice; then all in one write, so that the next
  // requests wait in the connection's buffer.
  for (size_t batch : {size_t(1), size_t(1), cases.size()}) {
    for (size_t i = 0; i < cases.size(); i += batch) {
      std::string send;
      for (size_t j = i; j < i + batch; j++) send += cases[j].send;
      ASSERT_TRUE(testing::SendAll(fd, send));
      for (size_t j = i; j < i + batch; j++) {
        const std::string a = readAnswer(fd, in);
        ASSERT_EQ(statusLine(a), "HTTP/1.1 200 OK") << cases[j].send;
        EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), cases[j].body) << cases[j].send;
      }
    }
  }
  ::close(fd);
}

// Heads at the size bound, sent whole and in pieces that the server reads
// apart, larger than the buffer a head is first read into: the bound holds
// to the byte, and a head that outgrew that buffer arrives whole, also with
// the next request's head behind it in the same bytes.
TEST(HttpServerWire, HeadsAtTheSizeBoundWholeAndInPieces) {
  constexpr size_t kMax = 6000;
  auto h = NonBlockingHandler(
      [](ResponseWriter& w, Request& r) { w.WriteString(r.URL.Path + "=" + r.Header.Get("X-Big")); });
  TestServer s(h, [](GoHttpServ& srv) { srv.MaxHeaderBytes = kMax; });
  // A head of n bytes in all, its X-Big value of letters in turn.
  auto head = [](const std::string& path, size_t n, std::string* value) {
    const std::string start = "GET " + path + " HTTP/1.1\r\nHost: x\r\nX-Big: ";
    value->clear();
    for (size_t i = 0; i < n - start.size() - 4; i++) value->push_back(static_cast<char>('a' + i % 26));
    return start + *value + "\r\n\r\n";
  };
  struct {
    size_t size;
    size_t piece;    // bytes per write
    bool pipelined;  // a small request follows in the same bytes
    const char* status;
  } cases[] = {
      {kMax, kMax * 2, false, "HTTP/1.1 200 OK"},
      {kMax, 700, false, "HTTP/1.1 200 OK"},
      {kMax, kMax * 2, true, "HTTP/1.1 200 OK"},
      {kMax, 1000, true, "HTTP/1.1 200 OK"},
      {kMax + 1, kMax * 2, false, "HTTP/1.1 431 Request Header Fields Too Large"},
      {kMax + 1, 700, false, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in writes of " + std::to_string(c.piece) +
                 (c.pipelined ? ", pipelined" : ""));
    std::string value;
    std::string bytes = head("/big", c.size, &value);
    if (c.pipelined) bytes += "GET /next HTTP/1.1\r\nHost: x\r\nX-Big: small\r\n\r\n";
    const bool served = std::string_view(c.status).find(" 200 ") != std::string_view::npos;
    int fd = testing::Dial(s.port);
    ASSERT_GE(fd, 0);
    std::string pending;
    // A served head comes again on the same connection, after it waited for
    // its next request.
    for (int round = 0; round < (served ? 2 : 1); round++) {
      for (size_t at = 0; at < bytes.size(); at += c.piece) {
        if (!testing::SendAll(fd, bytes.substr(at, c.piece))) break;  // a refusal may close early
        // Lets the server read each piece apart (the outcome is the same when it does not).
        if (c.piece < bytes.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::string a = readAnswer(fd, pending);
      EXPECT_EQ(statusLine(a), c.status) << "round " << round;
      if (served) EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), "/big=" + value) << "round " << round;
      if (c.pipelined) {
        a = readAnswer(fd, pending);
        EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), "/next=small") << "round " << round;
      }
    }
    ::close(fd);
  }
}

// A long run of pipelined requests sent at once is answered whole and in
// order, each answer by its own request, whether the socket takes each
// answer at once or only in part (the client reads only after it sent all),
// on the I/O thread and on a task.
TEST(HttpServerWire, LongPipelinedRunAnsweredInOrder) {
  auto echo = [](ResponseWriter& w, Request& r) { w.WriteString("n=" + r.URL.RawQuery); };
  auto m = NewGoHttpServeMux("/run");
  m->RegisterHandler("/io", NonBlockingHandler(echo));
  m->RegisterHandleFunc("/task", echo);
  TestServer s(nullptr);
  constexpr int kRequests = 3000;
  for (const std::string path : {"/run/io", "/run/task"}) {
    SCOPED_TRACE(path);
    int fd = testing::Dial(s.port);
    ASSERT_GE(fd, 0);
    std::string bytes;
    for (int i = 0; i < kRequests; i++)
      bytes += "GET " + path + "?" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    std::thread sender([&] { EXPECT_TRUE(testing::SendAll(fd, bytes)); });
    std::string pending;
    for (int i = 0; i < kRequests; i++) {
      const std::string a = readAnswer(fd, pending);
      ASSERT_EQ(statusLine(a), "HTTP/1.1 200 OK") << "answer " << i << ": " << a.substr(0, 200);
      const std::string want = "n=" + std::to_string(i);
      ASSERT_EQ(a.substr(a.size() - std::min(a.size(), want.size())), want) << "answer " << i;
    }
    sender.join();
    ::close(fd);
  }
}

// A connection holds a head buffer only while it reads a head or holds the
// next request's bytes: not while it waits for its next request (after
// answers on the I/O thread, on a task, pipelined ones), and not while the
// answer of a handler that returned waits for a peer that does not read.
TEST(HttpServerWire, ConnectionsWaitingForTheirNextRequestHoldNoHeadBuffer) {
  const SharedBytes big(Bytes(32 << 20, 'b'));  // more than the socket buffers take
  auto io = [&big](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/big") {
      w.WriteShared(big);
    } else {
      w.WriteString("ok");
    }
  };
  auto m = NewGoHttpServeMux("/held");
  m->RegisterHandler("/io", NonBlockingHandler(io));
  m->RegisterHandler("/big", NonBlockingHandler(io));
  m->RegisterHandleFunc("/task", io);
  // No connection idles out while it is looked at: each stays to the end.
  TestServer s(nullptr, [](GoHttpServ& srv) { srv.IdleTimeout = Second * 600; });
  const std::string io1 = "GET /held/io HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string task1 = "GET /held/task HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 24; i++) {
    int fd = testing::Dial(s.port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    std::string pending;
    for (const std::string& send : {io1, task1, io1 + task1 + io1}) {
      ASSERT_TRUE(testing::SendAll(fd, send));
      for (size_t at = 0; (at = send.find("GET ", at)) != std::string::npos; at++) {
        EXPECT_EQ(statusLine(readAnswer(fd, pending)), "HTTP/1.1 200 OK");
      }
    }
  }
  int slow = testing::Dial(s.port);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(testing::SendAll(slow, "GET /held/big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The answer's first bytes, and no more read.
  pollfd p{slow, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  char first[15];
  ASSERT_EQ(::recv(slow, first, sizeof first, MSG_WAITALL), 15);
  EXPECT_EQ(std::string(first, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(testing::WaitUntil([] { return internal::HeadBuffersHeld() == 0; }, 20000))
      << internal::HeadBuffersHeld() << " held";
  // They are taken again for the next requests, and given back after.
  for (int fd : fds) {
    std::string pending;
    ASSERT_TRUE(testing::SendAll(fd, io1));
    EXPECT_EQ(statusLine(readAnswer(fd, pending)), "HTTP/1.1 200 OK");
  }
  EXPECT_TRUE(testing::WaitUntil([] { return internal::HeadBuffersHeld() == 0; }, 20000))
      << internal::HeadBuffersHeld() << " held";
  ::close(slow);
  for (int fd : fds) ::close(fd);
}

// A connection that keeps sending requests outlives its idle time-out, and
// is closed once it stays idle that long, never before.
TEST(HttpServerWire, KeptAliveConnectionIdlesOutAfterItsLastAnswer) {
  auto h = NonBlockingHandler([](ResponseWriter& w, Request&) { w.WriteString("x"); });
  const auto idle = std::chrono::milliseconds(1000);
  TestServer s(h, [&](GoHttpServ& srv) { srv.IdleTimeout = Millisecond * 1000; });
  int fd = testing::Dial(s.port);
  ASSERT_GE(fd, 0);
  std::string pending;
  const auto start = std::chrono::steady_clock::now();
  auto answered = start, sent = start;
  std::chrono::steady_clock::duration longestGap{};
  bool allAnswered = true;
  while (allAnswered && std::chrono::steady_clock::now() - start < idle * 3) {
    sent = std::chrono::steady_clock::now();
    longestGap = std::max(longestGap, sent - answered);
    allAnswered = testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n") &&
                  statusLine(readAnswer(fd, pending)) == "HTTP/1.1 200 OK";
    answered = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (longestGap >= idle / 2) GTEST_SKIP() << "the machine is too loaded: a pause between requests neared the time-out";
  EXPECT_TRUE(allAnswered);
  EXPECT_TRUE(testing::WaitClosed(fd, 20000));
  // The idle time counts from after the last request came in.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, idle);
  ::close(fd);
}

// Deadlines of a connection without a request under way: idle before the
// first byte of a request (new or kept alive), then the headers counted from
// that byte however slowly they trickle in.
TEST(HttpServerWire, IdleAndHeaderDeadlines) {
  auto h = MakeHandler([](ResponseWriter& w, Request&) { w.WriteString("x"); });
  {
    TestServer s(h, [](GoHttpServ& srv) {
      srv.IdleTimeout = Millisecond * 200;
      srv.ReadHeaderTimeout = Second * 30;
    });
    // A new connection that sends nothing, and a kept-alive one after its answer.
    int fd = testing::Dial(s.port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(testing::WaitClosed(fd, 10000));
    ::close(fd);
    fd = testing::Dial(s.port);
    testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(testing::WaitClosed(fd, 10000));
    ::close(fd);
  }
  TestServer s(h, [](GoHttpServ& srv) {
    srv.IdleTimeout = Second * 30;
    srv.ReadHeaderTimeout = Millisecond * 300;
  });
  // The header deadline starts with the first byte: a client that waits
  // longer than it before sending is served.
  int fd = testing::Dial(s.port);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(testing::ReadAvailable(fd, 1000).find("200 OK"), std::string::npos);
  ::close(fd);
  // Headers trickled a byte at a time are cut, though every byte comes well
  // within the deadline of the one before.
  fd = testing::Dial(s.port);
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'p');
  bool closed = false;
  for (size_t i = 0; i < head.size() && !closed; i++) {
    if (!testing::SendAll(fd, head.substr(i, 1))) closed = true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) closed = true;  // the server closed, sending nothing
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(testing::ReadAvailable(fd, 200), "");
  ::close(fd);
}

TEST(HttpServerWire, SlowSocatClientTimesOut) {
  if (!testing::HaveProgram("socat")) GTEST_SKIP() << "socat is not installed";
  auto h = MakeHandler([](ResponseWriter& w, Request&) { w.WriteString("x"); });
  TestServer s(h, [](GoHttpServ& srv) { srv.ReadHeaderTimeout = Millisecond * 300; });
  // socat sends the head without the final blank line and keeps the line open.
  std::string cmd = "(printf 'GET / HTTP/1.1\\r\\nHost: x\\r\\n'; sleep 3) | timeout 5 socat - TCP:127.0.0.1:" +
                    std::to_string(s.port) + " 2>&1";
  auto t0 = std::chrono::steady_clock::now();
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(f);
  char buf[256];
  std::string out;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  EXPECT_EQ(out, "");
  (void)t0;
}

TEST(HttpServerWire, CloseEndsServeHttp) {
  auto srv = NewGoHttpServ("127.0.0.1:0", MakeHandler([](ResponseWriter& w, Request&) { w.WriteString("x"); }));
  Error served;
  std::atomic<bool> done{false};
  ASSERT_FALSE(srv->Listen("tcp4"));
  int port = srv->Port();
  std::thread t([&] {
    served = srv->Serve();
    done = true;
  });
  int idle = testing::Dial(port);  // a keep-alive connection left open
  testing::SendAll(idle, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(testing::ReadAvailable(idle, 300).find("200 OK"), std::string::npos);
  EXPECT_FALSE(srv->Close());
  t.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(served, ErrServerClosed);
  // The open connection was ended as well.
  EXPECT_TRUE(testing::WaitClosed(idle, 30000));
  ::close(idle);
  EXPECT_LT(testing::Dial(port), 0);
  // A listen error comes back at once.
  TestServer live(MakeHandler([](ResponseWriter&, Request&) {}));
  auto busy = NewGoHttpServ("127.0.0.1:" + std::to_string(live.port), nullptr);
  Error e = busy->ServeHttp("tcp4");
  EXPECT_TRUE(e);
  EXPECT_NE(e.Text().find("address already in use"), std::string::npos) << e.Text();
}

TEST(ConcurrencyHttpServer, HeldHandlerDelaysNoOtherConnection) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto h = MakeHandler([&](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/hold") {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(10), [&] { return release; });
    }
    w.WriteString("done " + r.URL.Path);
  });
  auto nb = NonBlockingHandler([](ResponseWriter& w, Request&) { w.WriteString("fast"); });
  struct Router : Handler {
    HandlerPtr slow, fast;
    void ServeHTTP(ResponseWriter& w, Request& r) override { (r.URL.Path == "/fast" ? fast : slow)->ServeHTTP(w, r); }
    bool NonBlocking(const Request& r) const override { return r.URL.Path == "/fast"; }
  };
  auto router = std::make_shared<Router>();
  router->slow = h;
  router->fast = nb;
  TestServer s(router);
  int held = testing::Dial(s.port);
  testing::SendAll(held, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 20; i++) {
    std::string a = Exchange(s.port, i % 2 ? "GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                           : "GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(a.find(i % 2 ? "fast" : "done /other"), std::string::npos) << a;
  }
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_NE(testing::ReadAvailable(held, 3000).find("done /hold"), std::string::npos);
  ::close(held);
}

TEST(ConcurrencyHttpServer, ParallelClientsBounded) {
  auto h = MakeHandler([](ResponseWriter& w, Request& r) { w.WriteString(r.URL.RawQuery); });
  TestServer s(h);
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        std::string q = std::to_string(t) + "-" + std::to_string(i);
        std::string a = Exchange(s.port, "GET /?" + q + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        if (a.size() > q.size() && a.substr(a.size() - q.size()) == q) good++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 100);
}

}  // namespace
}  // namespace ephgate::net

namespace ephgate::net {
namespace {

// A gentle shutdown lets the request under way finish its answer (the request
// that moves a server must get its answer) and closes idle connections.
// Blocking handlers run on a bounded pool: beyond the bound they wait in a
// bounded queue, beyond that the server answers 503; the bound is never passed.
// Kept-alive connections in parallel, their requests served alternately on
// a task and on the I/O thread: each answer is its own request's.
TEST(ConcurrencyHttpServer, KeptAliveRequestsAnsweredEachByItsOwn) {
  auto echo = [](ResponseWriter& w, Request& r) { w.WriteString(r.URL.RawQuery + "|" + r.Header.Get("X-N")); };
  auto task = MakeHandler(echo);
  auto io = NonBlockingHandler(echo);
  struct router : Handler {
    HandlerPtr task, io;
    Handler& pick(const Request& r) const { return r.URL.Path == "/io" ? *io : *task; }
    void ServeHTTP(ResponseWriter& w, Request& r) override { pick(r).ServeHTTP(w, r); }
    bool NonBlocking(const Request& r) const override { return pick(r).NonBlocking(r); }
  };
  auto rt = std::make_shared<router>();
  rt->task = task;
  rt->io = io;
  TestServer s(rt);
  constexpr int kClients = 4, kRequests = 150;  // no more handler tasks than the pool tests below expect
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int c = 0; c < kClients; c++) {
    ts.emplace_back([&, c] {
      int fd = testing::Dial(s.port);
      if (fd < 0) {
        wrong++;
        return;
      }
      std::string pending;
      for (int i = 0; i < kRequests; i++) {
        const std::string n = std::to_string(c) + "-" + std::to_string(i);
        const std::string path = i % 2 ? "/io" : "/task";
        // Every other request has a long value, so that reused storage grows and shrinks.
        const std::string x = i % 3 ? n : n + std::string(300, 'z');
        testing::SendAll(fd, "GET " + path + "?" + n + " HTTP/1.1\r\nHost: h\r\nX-N: " + x + "\r\n\r\n");
        std::string a = readAnswer(fd, pending);
        if (a.substr(a.find("\r\n\r\n") + 4) != n + "|" + x) wrong++;
      }
      ::close(fd);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ConcurrencyHttpServer, HandlerPoolBoundHolds) {
  // Idle handler tasks left by earlier tests of this process would take
  // handlers beyond the bound set here; they end after 30 s without work.
  ASSERT_TRUE(testing::WaitUntil([] { return HttpHandlerTasksLoad().first == 0; }, 60000));
  SetHttpHandlerTasks(4, 2);
  HttpHandlerBounds noReserve;
  noReserve.reserve = 0;  // all four for these handlers
  SetHttpHandlerBounds(noReserve);
  struct Restore {
    ~Restore() {
      SetHttpHandlerTasks(256, 1024);
      SetHttpHandlerBounds(HttpHandlerBounds{});
    }
  } restore;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int inside = 0, most = 0;
  auto h = MakeHandler([&](ResponseWriter& w, Request&) {
    std::unique_lock lk(mu);
    most = std::max(most, ++inside);
    cv.wait(lk, [&] { return release; });
    --inside;
    lk.unlock();
    w.WriteString("done");
  });
  TestServer s(h);
  std::vector<int> fds;
  auto send = [&] {
    int fd = testing::Dial(s.port);
    EXPECT_GE(fd, 0);
    testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    fds.push_back(fd);
  };
  for (int i = 0; i < 4; i++) send();
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        std::lock_guard lk(mu);
        return inside == 4;
      },
      10000));
  for (int i = 0; i < 2; i++) send();
  ASSERT_TRUE(testing::WaitUntil([] { return HttpHandlerTasksLoad().second >= 2; }, 10000));
  // The queue is full: answered at once, while the others still wait.
  std::string busy = Exchange(s.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 10000);
  EXPECT_EQ(statusLine(busy), "HTTP/1.1 503 Service Unavailable");
  EXPECT_LE(HttpHandlerTasksLoad().first, 4);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (int fd : fds) {
    std::string a = testing::ReadAvailable(fd, 10000);
    EXPECT_EQ(statusLine(a), "HTTP/1.1 200 OK");
    ::close(fd);
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(most, 4);
}

// At the process-wide connection bound the connection idle the longest makes
// room for a new one; when none is idle the new one is closed at once, and
// the connections held are served on.
TEST(ConcurrencyHttpServer, ConnectionBoundEvictsTheOldestIdle) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int inside = 0;
  auto h = MakeHandler([&](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/hold") {
      std::unique_lock lk(mu);
      ++inside;
      cv.wait(lk, [&] { return release; });
    }
    w.WriteString("ok");
  });
  TestServer s(h);
  SetHttpMaxConns(HttpConns() + 3);
  struct Restore {
    ~Restore() { SetHttpMaxConns(0); }
  } restore;
  auto request = [&](int fd, const std::string& path) {
    testing::SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  };
  int idle[3];
  for (int& fd : idle) {
    fd = testing::Dial(s.port);
    ASSERT_GE(fd, 0);
    request(fd, "/");
    ASSERT_NE(testing::ReadAvailable(fd, 300).find("200 OK"), std::string::npos);
  }
  // A fourth: the first kept-alive one goes, the newcomer is served.
  std::string a = Exchange(s.port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10000);
  EXPECT_EQ(statusLine(a), "HTTP/1.1 200 OK");
  EXPECT_TRUE(testing::WaitClosed(idle[0], 10000));
  ::close(idle[0]);
  ASSERT_TRUE(testing::WaitUntil([] { return HttpConns() <= 2; }, 10000));
  // The other two and a third all busy in handlers: nothing is idle.
  int busy = testing::Dial(s.port);
  for (int fd : {idle[1], idle[2], busy}) request(fd, "/hold");
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        std::lock_guard lk(mu);
        return inside == 3;
      },
      10000));
  int refused = testing::Dial(s.port);
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(testing::WaitClosed(refused, 10000));
  ::close(refused);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (int fd : {idle[1], idle[2], busy}) {
    EXPECT_NE(testing::ReadAvailable(fd, 300).find("200 OK"), std::string::npos);
    ::close(fd);
  }
}

TEST(HttpServerShutdown, FinishesTheAnswerUnderWayAndClosesIdleConnections) {
  std::mutex m;
  std::condition_variable cv;
  bool inHandler = false, release = false;
  auto srv = NewGoHttpServ("127.0.0.1:0", MakeHandler([&](ResponseWriter& w, Request&) {
                             std::unique_lock lk(m);
                             inHandler = true;
                             cv.notify_all();
                             cv.wait(lk, [&] { return release; });
                             w.WriteString("moved");
                           }));
  ASSERT_FALSE(srv->Listen("tcp4"));
  int port = srv->Port();
  Error served;
  std::thread t([&] { served = srv->Serve(); });
  int idle = testing::Dial(port);
  int busy = testing::Dial(port);
  ASSERT_GE(idle, 0);
  ASSERT_GE(busy, 0);
  ASSERT_TRUE(testing::SendAll(busy, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return inHandler; }));
  }
  ASSERT_FALSE(srv->Shutdown());
  t.join();
  EXPECT_EQ(served, ErrServerClosed);
  {
    pollfd p{idle, POLLIN, 0};
    char c;
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(::recv(idle, &c, 1, 0), 0);  // closed without an answer
  }
  EXPECT_EQ(testing::Dial(port), -1);  // no listener any more
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  std::string answer = testing::ReadAvailable(busy, 5000);  // ends: the connection closes after it
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\nmoved"), std::string::npos) << answer;
  ::close(idle);
  ::close(busy);
}

}  // namespace
}  // namespace ephgate::net
