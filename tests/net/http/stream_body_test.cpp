// Handlers that read request bodies as they arrive: no server body limit, the
// body pulled from the connection piece by piece, framing (Content-Length,
// chunked, "100 Continue") kept, and a connection whose body was left unread
// closed after the answer.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gnss/capture_logger.h"
#include "net/http/go_mux.h"
#include "net/http/server.h"
#include "net/http/test_util.h"

namespace ephgate::net {
namespace {

using testing::Dial;
using testing::Exchange;
using testing::ReadAvailable;
using testing::SendAll;
using testing::TestServer;

// What a streaming handler saw of its body.
struct Seen {
  std::mutex mu;
  int64_t bytes = 0;
  uint64_t sum = 0;  // a position-weighted check of the bytes
  int reads = 0;
  std::string err;
  int64_t contentLength = -2;
};

// Reads the body in small pieces and answers "<bytes> <sum>".
HandlerPtr readingHandler(Seen& seen) {
  return StreamingBodyHandler([&seen](ResponseWriter& w, Request& r) {
    uint8_t buf[7000];
    int64_t bytes = 0;
    uint64_t sum = 0;
    int reads = 0;
    std::string err;
    for (;;) {
      auto [n, e] = r.Body().Read(buf, sizeof buf);
      for (size_t i = 0; i < n; i++) sum = sum * 31 + buf[i];
      bytes += static_cast<int64_t>(n);
      if (n > 0) reads++;
      if (e == ErrEOF) break;
      if (e) {
        err = e.Text();
        break;
      }
    }
    {
      std::lock_guard lk(seen.mu);
      seen.bytes = bytes;
      seen.sum = sum;
      seen.reads = reads;
      seen.err = err;
      seen.contentLength = r.ContentLength;
    }
    w.WriteString(std::to_string(bytes) + " " + std::to_string(sum));
  });
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

uint64_t sumOf(const std::string& s) {
  uint64_t sum = 0;
  for (unsigned char c : s) sum = sum * 31 + c;
  return sum;
}

std::string bodyOf(const std::string& resp) {
  size_t p = resp.find("\r\n\r\n");
  return p == std::string::npos ? "<no body>" : resp.substr(p + 4);
}

void smallBodyLimit(GoHttpServ& s) { s.MaxBodyBytes = 1024; }

TEST(HttpStreamBody, LargeBodyAboveTheServerLimitThroughCurl) {
  if (!testing::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  Seen seen;
  TestServer s(readingHandler(seen), smallBodyLimit);
  const std::string data = pattern(40u << 20);
  char path[] = "/tmp/ephgate-stream-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
  // Plain and chunked uploads; curl sends "Expect: 100-continue" for both.
  for (const char* extra : {"", "-H 'Transfer-Encoding: chunked'"}) {
    auto r = testing::Curl(std::string("--data-binary @") + path + " " + extra + " " + s.Url("/up"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, std::to_string(data.size()) + " " + std::to_string(sumOf(data))) << extra;
    std::lock_guard lk(seen.mu);
    EXPECT_EQ(seen.err, "");
    EXPECT_GT(seen.reads, 1);
    EXPECT_EQ(seen.contentLength, *extra ? -1 : static_cast<int64_t>(data.size()));
  }
  ::unlink(path);
}

TEST(HttpStreamBody, FramingTable) {
  Seen seen;
  TestServer s(readingHandler(seen), smallBodyLimit);
  const std::string big = pattern(5000);
  struct {
    const char* name;
    std::string req;
    std::string body;  // what the handler must have read
  } cases[] = {
      {"no body", "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", ""},
      {"length", "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5000\r\n\r\n" + big, big},
      {"chunked",
       "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n1000\r\n" +
           big.substr(0, 4096) + "\r\n0\r\n\r\n",
       "abc" + big.substr(0, 4096)},
      {"http/1.0", "POST /x HTTP/1.0\r\nContent-Length: 3\r\n\r\nxyz", "xyz"},
  };
  for (const auto& c : cases) {
    std::string a = Exchange(s.port, c.req);
    EXPECT_EQ(a.substr(0, a.find("\r\n")).substr(9, 3), "200") << c.name << ": " << a.substr(0, 200);
    EXPECT_EQ(bodyOf(a), std::to_string(c.body.size()) + " " + std::to_string(sumOf(c.body))) << c.name;
    std::lock_guard lk(seen.mu);
    EXPECT_EQ(seen.err, "") << c.name;
  }
}

TEST(HttpStreamBody, KeepAliveAfterABodyReadToItsEnd) {
  Seen seen;
  TestServer s(readingHandler(seen), smallBodyLimit);
  int fd = Dial(s.port);
  ASSERT_GE(fd, 0);
  const std::string body = pattern(3000);
  std::string req = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n" + body;
  // Two requests sent at once: the second waits in the buffer behind the first body.
  ASSERT_TRUE(SendAll(fd, req + "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
  std::string a = ReadAvailable(fd, 3000);
  ::close(fd);
  std::string first = std::to_string(body.size()) + " " + std::to_string(sumOf(body));
  EXPECT_NE(a.find(first), std::string::npos) << a;
  EXPECT_NE(a.find("2 " + std::to_string(sumOf("ok"))), std::string::npos) << a;
}

TEST(HttpStreamBody, EarlyAnswerClosesTheConnection) {
  std::atomic<int> served{0};
  auto h = StreamingBodyHandler([&](ResponseWriter& w, Request&) {
    served++;
    HttpError(w, "too big", 413);
  });
  TestServer s(h);
  int fd = Dial(s.port);
  ASSERT_GE(fd, 0);
  // The body is never read; the next request on the connection must not be
  // taken from the middle of it.
  ASSERT_TRUE(SendAll(fd, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + pattern(1000)));
  std::string a = ReadAvailable(fd, 3000);
  ::close(fd);
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 413") << a;
  EXPECT_NE(a.find("Connection: close"), std::string::npos) << a;
  EXPECT_EQ(bodyOf(a), "too big\n");
  EXPECT_EQ(served.load(), 1);
}

TEST(HttpStreamBody, ContinueSentOnlyWhenTheBodyIsRead) {
  Seen seen;
  TestServer s(readingHandler(seen));
  int fd = Dial(s.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd,
                      "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n"
                      "Expect: 100-continue\r\n\r\n"));
  // The interim answer comes before any body byte was sent.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string cont;
  char c;
  while (cont.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) cont += c;
  EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(SendAll(fd, "data"));
  std::string a = ReadAvailable(fd, 3000);
  ::close(fd);
  EXPECT_EQ(bodyOf(a), "4 " + std::to_string(sumOf("data"))) << a;

  // A handler that answers without reading never asks for the body.
  TestServer s2(StreamingBodyHandler([](ResponseWriter& w, Request&) { HttpError(w, "no", 503); }));
  std::string b = Exchange(s2.port, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(b.substr(0, 12), "HTTP/1.1 503") << b;
  EXPECT_EQ(b.find("100 Continue"), std::string::npos) << b;
}

TEST(HttpStreamBody, TruncatedBodyIsAnErrorToTheHandler) {
  Seen seen;
  TestServer s(readingHandler(seen));
  struct {
    const char* name;
    std::string req;
    int64_t bytes;
  } cases[] = {
      {"length", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789", 10},
      {"chunked", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n10\r\nabc", 8},
  };
  for (const auto& c : cases) {
    int fd = Dial(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.req));
    ::shutdown(fd, SHUT_WR);
    ReadAvailable(fd, 3000);
    ::close(fd);
    for (int i = 0; i < 100; i++) {
      {
        std::lock_guard lk(seen.mu);
        if (!seen.err.empty()) break;
      }
      ::usleep(20000);
    }
    std::lock_guard lk(seen.mu);
    EXPECT_EQ(seen.err, "unexpected EOF") << c.name;
    EXPECT_EQ(seen.bytes, c.bytes) << c.name;
    seen.err.clear();
  }
}

// A streamed body that trickles in below the minimum rate is cut, though each
// byte comes long before the read time-out; time the handler itself spends
// between reads is not held against the peer.
TEST(HttpStreamBody, TrickleBelowTheMinimumRateIsCut) {
  Seen seen;
  TestServer s(readingHandler(seen), [](GoHttpServ& srv) {
    srv.MinBodyRate = 1000;
    srv.MinBodyRateWindow = Millisecond * 300;
  });
  int fd = Dial(s.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
  bool cut = false;
  for (int i = 0; i < 200 && !cut; i++) {  // 10 bytes a second, for at most 20 s
    if (!SendAll(fd, "z")) break;
    cut = testing::WaitUntil(
        [&] {
          std::lock_guard lk(seen.mu);
          return !seen.err.empty();
        },
        100);
  }
  EXPECT_TRUE(cut);
  {
    std::lock_guard lk(seen.mu);
    EXPECT_EQ(seen.err, "http: the request body arrives too slowly");
  }
  EXPECT_TRUE(testing::WaitClosed(fd, 10000));
  ::close(fd);

  // A slow handler on a fast body: the whole body arrives.
  auto slow = StreamingBodyHandler([](ResponseWriter& w, Request& r) {
    uint8_t buf[1000];
    int64_t got = 0;
    for (;;) {
      auto [n, e] = r.Body().Read(buf, sizeof buf);
      got += static_cast<int64_t>(n);
      if (e) {
        w.WriteString(e == ErrEOF ? "read " + std::to_string(got) : e.Text());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  TestServer s2(slow, [](GoHttpServ& srv) {
    srv.MinBodyRate = 1000;
    srv.MinBodyRateWindow = Millisecond * 300;
  });
  std::string a = Exchange(
      s2.port,
      "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'f'),
      10000);
  EXPECT_EQ(bodyOf(a), "read 3000");
}

// Bodies buffered for handlers that get them whole share one bound: a body
// that would pass it gets 503 (told in a refusal line), and room comes back
// when a body is done.
TEST(HttpBodyBudget, BodiesAboveTheSharedBoundGet503) {
  gnsstest::ScopedCapture cap;
  SetHttpBodyBudget(100000);
  struct Restore {
    ~Restore() { SetHttpBodyBudget(int64_t(256) * 1024 * 1024); }
  } restore;
  auto h = MakeHandler([](ResponseWriter& w, Request& r) { w.WriteString(std::to_string(r.ContentLength)); });
  TestServer s(h);
  const int64_t before = HttpBodyBytesHeld();
  // One sender stalls with 90,000 bytes of a larger body.
  int fd = Dial(s.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + std::string(90000, 'a')));
  ASSERT_TRUE(testing::WaitUntil([&] { return HttpBodyBytesHeld() >= before + 90000; }, 10000));
  std::string req =
      "POST /y HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 50000\r\n\r\n" + std::string(50000, 'b');
  std::string a = Exchange(s.port, req, 10000);
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 503") << a.substr(0, 200);
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        for (const auto& r : cap.Records()) {
          if (r.text.rfind("http: request refused: too many request bodies at once (127.0.0.1; 1 ", 0) == 0)
            return true;
        }
        return false;
      },
      30000));
  ::close(fd);
  ASSERT_TRUE(testing::WaitUntil([&] { return HttpBodyBytesHeld() == before; }, 10000));
  a = Exchange(s.port, req, 10000);
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(bodyOf(a), "50000");
  EXPECT_EQ(HttpBodyBytesHeld(), before);
}

// A body read whole takes memory as its bytes come, not as its peer
// declares: 30 MB announced and 1,000 bytes sent (then a refusal or a peer
// that leaves) map no block of the announced size.
TEST(HttpBodyBudget, DeclaredLengthIsNotTakenAhead) {
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);  // as the service sets it
  auto h = MakeHandler([](ResponseWriter& w, Request&) { w.WriteString("ok"); });
  TestServer s(h);
  const int64_t before = HttpBodyBytesHeld();
  const size_t mappedBefore = ::mallinfo2().hblkhd;
  int fd = Dial(s.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 30000000\r\n\r\n" + std::string(1000, 'a')));
  ASSERT_TRUE(testing::WaitUntil([&] { return HttpBodyBytesHeld() >= before + 1000; }, 60000));
  EXPECT_LT(::mallinfo2().hblkhd, mappedBefore + 8 * 1024 * 1024);
  ::close(fd);
  ASSERT_TRUE(testing::WaitUntil([&] { return HttpBodyBytesHeld() == before; }, 60000));
}

TEST(HttpStreamBody, RoutersAnswerForTheHandlerTheyPick) {
  Seen seen;
  auto m = NewGoHttpServeMux("/streamed");
  ASSERT_TRUE(m->RegisterHandler("/up", readingHandler(seen)));
  ASSERT_TRUE(m->RegisterHandleFunc("/plain", [](ResponseWriter& w, Request&) { w.WriteString("plain"); }));
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/strip/", StripPrefix("/strip", readingHandler(seen)));
  mux->Handle("/", HandlerPtr(std::shared_ptr<Handler>(), &DefaultServeMux()));
  TestServer s(mux, smallBodyLimit);
  const std::string body = pattern(4096);
  const std::string ok = std::to_string(body.size()) + " " + std::to_string(sumOf(body));
  struct {
    const char* path;
    std::string answer;  // the body, or the status for the server's own refusal
  } cases[] = {
      {"/streamed/up", ok},
      {"/strip/any", ok},
      {"/streamed/plain", "413"},
  };
  for (const auto& c : cases) {
    std::string a = Exchange(s.port, std::string("POST ") + c.path +
                                         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                         "Content-Length: 4096\r\n\r\n" +
                                         body);
    if (c.answer.size() == 3) {
      EXPECT_EQ(a.substr(9, 3), c.answer) << c.path << ": " << a;
    } else {
      EXPECT_EQ(bodyOf(a), c.answer) << c.path << ": " << a.substr(0, 200);
    }
  }
  m->UnRegisterHandleFunc("/up");
  m->UnRegisterHandleFunc("/plain");
}

// Several bodies stream at once, and a server closed while a handler waits
// for more of its body ends that read with an error instead of a hang.
TEST(ConcurrencyHttpStreamBody, ParallelBodiesAndCloseDuringARead) {
  std::atomic<int> waiting{0};
  std::mutex mu;
  std::string closedErr;
  auto h = StreamingBodyHandler([&](ResponseWriter& w, Request& r) {
    uint8_t buf[64 * 1024];
    int64_t bytes = 0;
    uint64_t sum = 0;
    if (r.URL.Path == "/stall") waiting++;
    for (;;) {
      auto [n, e] = r.Body().Read(buf, sizeof buf);
      for (size_t i = 0; i < n; i++) sum = sum * 31 + buf[i];
      bytes += static_cast<int64_t>(n);
      if (e == ErrEOF) break;
      if (e) {
        std::lock_guard lk(mu);
        closedErr = e.Text();
        return;
      }
    }
    w.WriteString(std::to_string(bytes) + " " + std::to_string(sum));
  });
  TestServer s(h, smallBodyLimit);
  const std::string body = pattern(2 << 20);
  const std::string want = std::to_string(body.size()) + " " + std::to_string(sumOf(body));
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&] {
      int fd = Dial(s.port);
      if (fd < 0) return;
      SendAll(fd, "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n");
      for (size_t off = 0; off < body.size(); off += 100000) SendAll(fd, body.substr(off, 100000));
      if (bodyOf(ReadAvailable(fd, 5000)) == want) good++;
      ::close(fd);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 4);

  int stalled = Dial(s.port);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(SendAll(stalled, "POST /stall HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc"));
  for (int i = 0; i < 1500 && waiting.load() == 0; i++) ::usleep(20000);
  ::usleep(50000);
  s.Stop();
  for (int i = 0; i < 1500; i++) {
    {
      std::lock_guard lk(mu);
      if (!closedErr.empty()) break;
    }
    ::usleep(20000);
  }
  ::close(stalled);
  std::lock_guard lk(mu);
  EXPECT_EQ(closedErr, "http: connection has been hijacked or closed");
}

}  // namespace
}  // namespace ephgate::net
