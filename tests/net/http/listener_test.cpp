// What the listener's socket layer owes a client and a neighbour: a head
// that carries a TCP urgent byte is read whole (a read stops short at the
// urgent mark with bytes still queued behind it), the I/O thread rule and
// the handler's thread rule of its answer are checked in debug builds, and a
// port another process holds is refused, never shared.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "net/http/server.h"
#include "net/http/test_util.h"
#include "port_holder.h"

namespace ephgate::net {
namespace {

using testing::Dial;
using testing::SendAll;
using testing::TestServer;

constexpr int kUrgentGuardMs = 60000;  // a failure guard only

// Sends head and rest in one segment, the last byte of head urgent (which a
// receiver without SO_OOBINLINE takes out of the stream).
bool sendUrgentInOneSegment(int fd, const std::string& head, const std::string& rest) {
  int on = 1, off = 0;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) != 0) return false;
  if (::send(fd, head.data(), head.size(), MSG_OOB | MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return false;
  if (!SendAll(fd, rest)) return false;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off) == 0;
}

TEST(ConcurrencyHttpUrgentData, HeadWithAnUrgentByteIsAnswered) {
  auto mux = std::make_shared<ServeMux>();
  mux->HandleFunc("/a", [](ResponseWriter& w, Request&) { w.WriteString("ok"); });
  // With every deadline an hour long, a head left unread shows as a client
  // waiting for its guard.
  TestServer ts(mux,
                [](GoHttpServ& s) { s.IdleTimeout = s.ReadHeaderTimeout = s.ReadTimeout = s.WriteTimeout = Hour; });
  // The urgent byte "!" is not part of the request the server reads.
  const std::string head = "GET /a HTTP/1.1\r\nHost: x\r\n!";
  const std::string rest = "X-After-Mark: 1\r\n\r\n";
  struct Case {
    const char* name;
    bool keptAlive;  // the urgent byte comes in the second request
  };
  for (const Case& c : {Case{"first request", false}, Case{"kept-alive request", true}}) {
    for (int i = 0; i < 20; i++) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(i));
      const int fd = Dial(ts.port);
      ASSERT_GE(fd, 0);
      if (c.keptAlive) {
        ASSERT_TRUE(SendAll(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(testing::ReadsOkAnswer(fd, kUrgentGuardMs));
      }
      ASSERT_TRUE(sendUrgentInOneSegment(fd, head, rest));
      EXPECT_TRUE(testing::ReadsOkAnswer(fd, kUrgentGuardMs));
      ::close(fd);
    }
  }
}

// Serves one GET /a by h: the thread rules' death tests die in it (debug
// builds only).
[[maybe_unused]] void serveOneGet(HandlerPtr h) {
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/a", std::move(h));
  TestServer ts(mux);
  const int fd = Dial(ts.port);
  SendAll(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  testing::ReadAvailable(fd, 1000);
  ::close(fd);
}

// Everything of a connection runs on its I/O thread; a handler that runs
// there (a non-blocking one) and hands its writer to another thread is
// stopped in a debug build, not left to race with the thread's own use.
TEST(HttpIoThreadDeathTest, WriterOfAnIoThreadAnswerUsedFromAnotherThread) {
#ifdef NDEBUG
  GTEST_SKIP() << "the thread check is a debug build's";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(serveOneGet(NonBlockingHandler(
                   [](ResponseWriter& w, Request&) { std::thread([&w] { w.WriteString("from elsewhere"); }).join(); })),
               "called off its I/O thread");
#endif
}

// A handler on a task owns its answer's writer there: one that hands it to
// another thread is stopped in a debug build, whichever of its methods that
// thread calls, rather than left to race with the I/O thread over the answer.
TEST(HttpHandlerThreadDeathTest, WriterOfATaskAnswerUsedFromAnotherThread) {
#ifdef NDEBUG
  GTEST_SKIP() << "the thread check is a debug build's";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(ResponseWriter&)> use;
  };
  const Case cases[] = {
      {"Write", [](ResponseWriter& w) { w.WriteString("from elsewhere"); }},
      {"Headers", [](ResponseWriter& w) { w.Headers().Set("X-From", "elsewhere"); }},
      {"WriteHeader", [](ResponseWriter& w) { w.WriteHeader(201); }},
      {"Flush", [](ResponseWriter& w) { w.Flush(); }},
      {"FailAnswer", [](ResponseWriter& w) { w.FailAnswer(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(serveOneGet(MakeHandler([&c](ResponseWriter& w, Request&) {
                   w.WriteString("on the task");  // the handler's own thread passes
                   std::thread([&] { c.use(w); }).join();
                 })),
                 "called off its handler's thread");
  }
#endif
}

TEST(HttpListen, PortAnotherProcessHoldsIsRefusedNeverShared) {
  testutil::PortHolder holder;
  if (holder.Port() <= 0) GTEST_SKIP() << "python3 could not hold a port here";
  auto srv = NewGoHttpServ("127.0.0.1:" + std::to_string(holder.Port()), nullptr);
  Error err = srv->Listen("tcp4");
  ASSERT_TRUE(err) << "the listener shares the port of another process";
  EXPECT_NE(err.Text().find("address already in use"), std::string::npos) << err.Text();
  // Asked again (as the service's retry does), it is refused again.
  auto again = NewGoHttpServ("127.0.0.1:" + std::to_string(holder.Port()), nullptr);
  err = again->Listen("tcp4");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("address already in use"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace ephgate::net
