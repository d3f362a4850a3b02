// The server routes a request once, when its head has been read, and serves
// it by what it found: whatever kind of handler the service's table holds, a
// request costs one walk of the platform multiplexer and one look-up of the
// table, and its handler runs as the route's traits say.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/http/go_mux.h"
#include "net/http/response_recorder.h"
#include "net/http/server.h"
#include "test_util.h"

namespace ephgate::net {
namespace {

// A handler of the given traits that answers with what the route it was
// served by carried: "reached io streams reserved", 1 or 0 each, and the
// body bytes it read.
class routeEcho final : public Handler {
 public:
  routeEcho(bool nonBlocking, bool streams, bool reserved)
      : nonBlocking_(nonBlocking), streams_(streams), reserved_(reserved) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    size_t got = 0;
    uint8_t buf[256];
    for (;;) {
      auto [n, err] = r.Body().Read(buf, sizeof buf);
      got += n;
      if (err || n == 0) break;
    }
    const Route& rt = r.Routed();
    auto bit = [](bool b) { return b ? "1" : "0"; };
    w.WriteString(std::string(bit(rt.Reached() == this)) + bit(rt.NonBlocking()) + bit(rt.StreamsBody()) +
                  bit(rt.Reserved()) + " body=" + std::to_string(got));
  }
  bool NonBlocking(const Request&) const override { return nonBlocking_; }
  bool StreamsBody(const Request&) const override { return streams_; }
  bool Reserved(const Request&) const override { return reserved_; }

 private:
  bool nonBlocking_, streams_, reserved_;
};

// One whole answer on fd (its head and a Content-Length body); "" when the
// connection ended first or a minute passed (a failure guard only).
std::string readOneAnswer(int fd) {
  std::string out;
  char buf[4096];
  for (int waited = 0; waited < 60;) {
    const size_t head = out.find("\r\n\r\n");
    if (head != std::string::npos) {
      const size_t cl = out.find("Content-Length: ");
      if (cl != std::string::npos && cl < head) {
        const size_t len = std::stoul(out.substr(cl + 16));
        if (out.size() >= head + 4 + len) return out.substr(0, head + 4 + len);
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) {
      ++waited;
      continue;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    out.append(buf, static_cast<size_t>(n));
  }
  return "";
}

// The service's table with the handlers a test registered, and the routings
// of the platform multiplexer and of the table counted while it lives.
struct countedTable {
  GoHttpServeMuxPtr table;
  std::vector<std::string> patterns;
  std::atomic<int64_t> walks{0}, lookups{0};
  countedTable() {
    CheckDefaultHttpServeMux();
    table = DefaultHttpHandleMap();
    DefaultServeMux().CountWalks(&walks);
    table->CountLookups(&lookups);
  }
  ~countedTable() {
    DefaultServeMux().CountWalks(nullptr);
    table->CountLookups(nullptr);
    for (const auto& p : patterns) table->UnRegisterHandleFunc(p);
  }
  bool Register(const std::string& pattern, HandlerPtr h) {
    patterns.push_back(pattern);
    return table->RegisterHandler(pattern, std::move(h));
  }
  void Zero() { walks = lookups = 0; }
};

// Each kind of handler, by exact path, by subtree and behind a prefix cut,
// a path nobody serves, and a handler that hands its request on to the
// multiplexer with another path (which routes it anew). Several requests on
// one connection, so that each reuses what the one before it left.
TEST(HttpRouteOnce, OneWalkAndOneLookupPerRequest) {
  countedTable t;
  const std::string body(64, 'b');  // above the server's body limit below
  struct Case {
    const char* name;
    const char* pattern;  // nullptr: nothing registered
    HandlerPtr h;
    std::string request;
    std::string answer;  // status line, and the body after "|"
    int64_t routings;    // walks and look-ups per request
  };
  const std::string post = "POST %s HTTP/1.1\r\nHost: h\r\nContent-Length: 64\r\n\r\n" + body;
  auto req = [](const std::string& form, const char* target) {
    const size_t at = form.find("%s");
    return form.substr(0, at) + target + form.substr(at + 2);
  };
  const std::string get = "GET %s HTTP/1.1\r\nHost: h\r\n\r\n";
  auto stripped = std::make_shared<routeEcho>(false, true, false);
  const Case cases[] = {
      {"plain, on a task", "/once/plain", std::make_shared<routeEcho>(false, false, false),
       req("POST %s HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\n\r\n12345678", "/once/plain"),
       "HTTP/1.1 200 OK|1000 body=8", 1},
      {"streams its body", "/once/upload", std::make_shared<routeEcho>(false, true, false), req(post, "/once/upload"),
       "HTTP/1.1 200 OK|1010 body=64", 1},
      {"on the I/O thread", "/once/io", std::make_shared<routeEcho>(true, false, false), req(get, "/once/io"),
       "HTTP/1.1 200 OK|1100 body=0", 1},
      {"reserved", "/once/ctrl", std::make_shared<routeEcho>(false, false, true), req(get, "/once/ctrl"),
       "HTTP/1.1 200 OK|1001 body=0", 1},
      {"reserved, streams its body", "/once/cmd", std::make_shared<routeEcho>(false, true, true),
       req(post, "/once/cmd"), "HTTP/1.1 200 OK|1011 body=64", 1},
      {"by subtree", "/once/tree/", std::make_shared<routeEcho>(true, false, false), req(get, "/once/tree/a/b"),
       "HTTP/1.1 200 OK|1100 body=0", 1},
      {"behind a prefix cut", "/once/cut/", StripPrefix("/once/cut", stripped), req(post, "/once/cut/x"),
       "HTTP/1.1 200 OK|1010 body=64", 1},
      {"nobody's", nullptr, nullptr, req(get, "/once/none"), "HTTP/1.1 404 Not Found|404 page not found\n", 1},
      {"handed on", "/once/forward", MakeHandler([](ResponseWriter& w, Request& r) {
         r.URL.Path = "/once/plain";
         DefaultServeMux().ServeHTTP(w, r);
       }),
       req(get, "/once/forward"), "HTTP/1.1 200 OK|0000 body=0", 2},
  };
  for (const auto& c : cases) {
    if (c.pattern) {
      ASSERT_TRUE(t.Register(c.pattern, c.h)) << c.name;
    }
  }
  testing::TestServer s(nullptr, [](GoHttpServ& g) { g.MaxBodyBytes = 16; });
  constexpr int kRequests = 3;
  for (const auto& c : cases) {
    t.Zero();
    const int fd = testing::Dial(s.port);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kRequests; ++i) {
      ASSERT_TRUE(testing::SendAll(fd, c.request)) << c.name;
      const std::string a = readOneAnswer(fd);
      const std::string got = a.substr(0, a.find("\r\n")) + "|" + a.substr(a.find("\r\n\r\n") + 4);
      EXPECT_EQ(got, c.answer) << c.name << " request " << i;
    }
    ::close(fd);
    // Each answer was whole before the next request went: its routing is done.
    EXPECT_EQ(t.walks.load(), c.routings * kRequests) << c.name;
    EXPECT_EQ(t.lookups.load(), c.routings * kRequests) << c.name;
  }
}

// A middleware in front of the platform multiplexer as the server's handler:
// one that forwards the three trait questions, and one that forwards Find.
// Either way the handler behind it streams its body (past the server's body
// limit); forwarding Find costs the request one routing, while each
// forwarded question is a routing of its own.
TEST(HttpRouteOnce, MiddlewareSeesTheTraitsBehindIt) {
  struct forwardsTraits final : Handler {
    void ServeHTTP(ResponseWriter& w, Request& r) override { DefaultServeMux().ServeHTTP(w, r); }
    bool NonBlocking(const Request& r) const override { return DefaultServeMux().NonBlocking(r); }
    bool StreamsBody(const Request& r) const override { return DefaultServeMux().StreamsBody(r); }
    bool Reserved(const Request& r) const override { return DefaultServeMux().Reserved(r); }
  };
  struct forwardsFind final : Router {
    void ServeHTTP(ResponseWriter& w, Request& r) override { DefaultServeMux().ServeHTTP(w, r); }
    void Find(const Request& r, Route& route) const override { DefaultServeMux().Find(r, route); }
  };
  countedTable t;
  ASSERT_TRUE(t.Register("/mw/upload", std::make_shared<routeEcho>(false, true, false)));
  struct Case {
    const char* name;
    HandlerPtr middleware;
    std::string body;  // of the answer
    int64_t routings;  // walks and look-ups; -1: not counted
  } cases[] = {
      {"forwards the traits", std::make_shared<forwardsTraits>(), "0010 body=64", -1},
      {"forwards Find", std::make_shared<forwardsFind>(), "1010 body=64", 1},
  };
  for (const auto& c : cases) {
    testing::TestServer s(c.middleware, [](GoHttpServ& g) { g.MaxBodyBytes = 16; });
    t.Zero();
    const int fd = testing::Dial(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(
        fd, "POST /mw/upload HTTP/1.1\r\nHost: h\r\nContent-Length: 64\r\n\r\n" + std::string(64, 'b')));
    const std::string a = readOneAnswer(fd);
    ::close(fd);
    EXPECT_EQ(a.substr(0, a.find("\r\n")), "HTTP/1.1 200 OK") << c.name;
    EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), c.body) << c.name;
    if (c.routings >= 0) {
      EXPECT_EQ(t.walks.load(), c.routings) << c.name;
      EXPECT_EQ(t.lookups.load(), c.routings) << c.name;
    }
  }
}

// Callers that serve through a multiplexer themselves (tests with a
// recorder, wrappers) and ask its traits apart: a request nobody routed
// first is routed as it is served, a routed one is served by its picks, and
// each trait question is one routing of its own.
TEST(HttpRouteOnce, ServedApartFromTheServer) {
  countedTable t;
  ASSERT_TRUE(t.Register("/apart/io", std::make_shared<routeEcho>(true, false, false)));
  struct Case {
    const char* name;
    bool routeFirst;
    const char* body;
    int64_t routings;
  } cases[] = {
      {"unrouted", false, "0000 body=0", 1},
      {"routed first", true, "1100 body=0", 1},
  };
  for (const auto& c : cases) {
    t.Zero();
    auto r = NewRequest("GET", "/apart/io");
    if (c.routeFirst) RouteRequest(DefaultServeMux(), *r);
    ResponseRecorder rec;
    DefaultServeMux().ServeHTTP(rec, *r);
    EXPECT_EQ(rec.Body(), c.body) << c.name;
    EXPECT_EQ(t.walks.load(), c.routings) << c.name;
    EXPECT_EQ(t.lookups.load(), c.routings) << c.name;
  }
  t.Zero();
  auto r = NewRequest("GET", "/apart/io");
  EXPECT_TRUE(DefaultServeMux().NonBlocking(*r));
  EXPECT_FALSE(DefaultServeMux().StreamsBody(*r));
  EXPECT_FALSE(DefaultServeMux().Reserved(*r));
  EXPECT_EQ(t.walks.load(), 3);
  EXPECT_EQ(t.lookups.load(), 3);
  EXPECT_EQ(r->Routed().Reached(), nullptr);  // the questions leave the request as it was
}

}  // namespace
}  // namespace ephgate::net
