// The bounds inside the pool of handler tasks, seen from peers that are not
// on the loopback: runs in a network namespace of its own (192.0.2.1 and
// 192.0.2.2 on its loopback device). Whatever one kind of request or one
// address holds, an ordinary request of another address and a control
// request of the loopback are still served.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gnss/capture_logger.h"
#include "gnss/netns.h"
#include "net/http/handler_tasks.h"
#include "net/http/server.h"
#include "net/http/server_internal.h"
#include "net/http/test_util.h"

namespace ephgate::net {
namespace handler_bounds_test {

constexpr const char* kHostile = "192.0.2.1";
constexpr const char* kOther = "192.0.2.2";
constexpr const char* kLocal = "127.0.0.1";
constexpr Duration kLongWait{600 * Second.Nanoseconds()};  // a queue wait that does not end in a test

// The paths of the test server: /hold blocks until the latch opens, /upload
// reads its body as it arrives (a trickled one never ends; it counts as
// inside once its first piece came), /echo answers the body it read whole
// with its length declared and returns a moment later, /info answers at once, /sys/cmd is a reserved
// request as the control paths are.
class Paths : public Handler {
 public:
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    const std::string& p = r.URL.Path;
    if (p == "/echo") {
      std::string body;
      uint8_t buf[16384];
      for (Error err; !err;) {
        size_t n = 0;
        std::tie(n, err) = r.Body().Read(buf, sizeof buf);
        body.append(reinterpret_cast<const char*>(buf), n);
      }
      w.Headers().Set("Content-Length", std::to_string(body.size()));
      w.WriteString(body);
      // Work of the handler after its answer is written.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return;
    }
    if (p == "/hold" || p == "/upload") {
      uint8_t buf[256];
      if (p == "/upload") (void)r.Body().Read(buf, sizeof buf);
      std::unique_lock lk(mu_);
      ++inside_[p];
      cv_.notify_all();
      if (p == "/hold") {
        cv_.wait(lk, [&] { return open_; });
      } else {
        lk.unlock();
        while (!r.Body().Read(buf, sizeof buf).second) {
        }
        lk.lock();
      }
      --inside_[p];
      cv_.notify_all();
    }
    w.WriteString("served " + p);
  }
  bool StreamsBody(const Request& r) const override {
    return r.URL.Path == "/upload" || r.URL.Path == "/echo" || r.URL.Path == "/sys/cmd";
  }
  bool Reserved(const Request& r) const override { return r.URL.Path == "/sys/cmd"; }

  bool WaitInside(const std::string& p, int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::minutes(1), [&] { return inside_[p] == n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> inside_;
  bool open_ = false;
};

struct Held {
  const char* from;
  const char* path;
  int n;
};

struct Case {
  const char* name;
  int tasks, queued;
  HttpHandlerBounds bounds;
  std::vector<Held> held;  // requests that take the pool's places
  std::string refused;     // the one more: the 503's text
  bool otherServed;        // an ordinary request of another address is served meanwhile
};

std::string request(const char* path) {
  if (std::string(path) == "/upload") {
    // Headers and a first piece, then nothing: the handler waits for more.
    return "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nfirst bytes";
  }
  return std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

std::string exchangeFrom(const char* from, int port, const char* path) {
  int fd = testing::DialFrom(from, from, port);
  if (fd < 0) return "<dial failed>";
  testing::SendAll(fd, request(path));
  std::string out = testing::ReadAvailable(fd, 300);
  ::close(fd);
  return out;
}

// Inside the test's own namespace: gives its loopback the test addresses;
// why it cannot, or empty.
std::string addAddresses() {
  for (const char* a : {kHostile, kOther}) {
    auto [out, rc] = gnsstest::RunShell(std::string("ip addr add ") + a + "/32 dev lo");
    if (rc != 0) return "cannot give the namespace the address " + std::string(a) + ": " + out;
  }
  return "";
}

struct Restore {
  ~Restore() {
    SetHttpHandlerTasks(256, 1024);
    SetHttpHandlerBounds(HttpHandlerBounds{});
  }
};

// A server of the paths on the namespace's loopback device.
std::unique_ptr<testing::TestServer> serve(std::shared_ptr<Paths> paths) {
  return std::make_unique<testing::TestServer>(std::move(paths), [](GoHttpServ& srv) {
    srv.Addr = "0.0.0.0:0";  // the loopback device of this test's own namespace, nothing else
  });
}

// Reads fd until text came; false when the peer closed or nothing came for a
// minute first.
bool readUntil(int fd, const std::string& text) {
  std::string in;
  char buf[4096];
  while (in.find(text) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// For each case: a server with the case's pool and bounds, its held requests
// inside their handlers (or queued, beyond the pool), then check(case, port);
// then the held ones are let go.
void withEachHeld(const std::vector<Case>& cases, const std::function<void(const Case&, int)>& check) {
  Restore restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetHttpHandlerTasks(c.tasks, c.queued);
    SetHttpHandlerBounds(c.bounds);
    auto paths = std::make_shared<Paths>();
    auto s = serve(paths);
    std::vector<std::pair<int, std::string>> fds;  // and their paths
    std::map<std::string, int> want;
    for (const Held& h : c.held) {
      for (int i = 0; i < h.n; i++) {
        int fd = testing::DialFrom(h.from, h.from, s->port);
        ASSERT_GE(fd, 0);
        testing::SendAll(fd, request(h.path));
        fds.emplace_back(fd, h.path);
        ASSERT_TRUE(paths->WaitInside(h.path, ++want[h.path]));
      }
    }
    check(c, s->port);
    paths->Open();
    // A held handler's places are given back before its answer goes out:
    // with the answers read, the next case finds the pool free. (An upload
    // never gets its body, so it ends with its connection.)
    for (const auto& [fd, path] : fds) {
      if (path == "/hold") {
        EXPECT_TRUE(readUntil(fd, "served /hold"));
      }
      ::close(fd);
    }
    for (const auto& [p, n] : want) ASSERT_TRUE(paths->WaitInside(p, 0));
    // Their places too, which go back just after the handlers return: else
    // the next case's held requests may meet this case's bounds.
    for (int i = 0; i < 6000 && !internal::handlerTasks().Idle(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(internal::handlerTasks().Idle());
  }
}

// Each bound of the pool held full, and the 503 one more request gets.
std::vector<Case> eachBoundFull() {
  return {
      {"uploads beyond the streaming bound",
       8,
       8,
       {2, 0, 1, kLongWait},
       {{kHostile, "/upload", 2}},
       "503 Service Unavailable: too many uploads at once",
       true},
      {"one address beyond its bound",
       8,
       8,
       {64, 3, 1, kLongWait},
       {{kHostile, "/hold", 3}},
       "503 Service Unavailable: too many requests from one address",
       true},
      {"pool full of ordinary handlers",
       4,
       0,
       {64, 0, 1, kLongWait},
       {{kHostile, "/hold", 2}, {kOther, "/hold", 1}},
       "503 Service Unavailable: the server is busy",
       false},
      {"queued past its deadline",
       4,
       4,
       {64, 0, 1, Millisecond * 300},
       {{kHostile, "/hold", 3}},
       "503 Service Unavailable: the request waited too long for a handler",
       false},
  };
}

TEST(HttpHandlerBoundsNamespace, NoKindOfRequestOrAddressHoldsThePool) {
  if (!gnsstest::InOwnNetns()) {
    gnsstest::RunSelfInOwnNetns();
    return;
  }
  if (std::string why = addAddresses(); !why.empty()) GTEST_SKIP() << why;
  withEachHeld(eachBoundFull(), [](const Case& c, int port) {
    // One more of the same kind from the same address gets its 503 (the
    // queued one once its deadline passed), and its connection closes.
    const Held& more = c.held.front();
    std::string busy = exchangeFrom(more.from, port, more.path);
    EXPECT_NE(busy.find("HTTP/1.1 503 Service Unavailable\r\n"), std::string::npos) << busy;
    EXPECT_NE(busy.find("Connection: close\r\n"), std::string::npos) << busy;
    EXPECT_NE(busy.find("\r\n\r\n" + c.refused + "\n"), std::string::npos) << busy;
    if (c.otherServed) {
      EXPECT_NE(exchangeFrom(kOther, port, "/info").find("served /info"), std::string::npos);
    }
    // The operator is served from the reserve, whatever holds the rest.
    EXPECT_NE(exchangeFrom(kLocal, port, "/sys/cmd").find("served /sys/cmd"), std::string::npos);
  });
}

// Under each bound, curl gets the whole 503 (status and text) before the
// connection closes, an upload's too while it still sends its body; and the
// refusals are told in the refusal lines of their bound with their true
// count.
TEST(HttpHandlerBoundsNamespace, RefusalsAreAnsweredAndTold) {
  if (!gnsstest::InOwnNetns()) {
    gnsstest::RunSelfInOwnNetns();
    return;
  }
  if (!testing::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  if (std::string why = addAddresses(); !why.empty()) GTEST_SKIP() << why;
  gnsstest::ScopedCapture cap;
  internal::SetConnRefusalPeriod(Millisecond * 200);
  struct RestorePeriod {
    ~RestorePeriod() { internal::SetConnRefusalPeriod(Second * 10); }
  } restorePeriod;
  constexpr int kRefused = 3;
  withEachHeld(eachBoundFull(), [&](const Case& c, int port) {
    const Held& more = c.held.front();
    const std::string url = "http://" + std::string(kOther) + ":" + std::to_string(port) + more.path;
    // The upload's body is large enough that curl still sends it when the
    // answer comes (without waiting for a 100 Continue).
    const std::string upload =
        std::string(more.path) == "/upload" ? " -H 'Expect:' --data-binary @<(head -c 4000000 /dev/zero)" : "";
    for (int i = 0; i < kRefused; i++) {
      auto [out, rc] = gnsstest::RunShell("bash -c \"curl -sS --interface " + std::string(more.from) +
                                          " -w '\\n%{http_code}' " + url + upload + "\" 2>&1");
      EXPECT_EQ(out, c.refused + "\n\n503") << "rc " << rc;
    }
    // The 503's text after its status is the line's reason.
    const std::string why = "http: request refused: " + c.refused.substr(c.refused.find(": ") + 2) + " (";
    auto told = [&] {
      int64_t n = 0;
      for (const auto& r : cap.Records()) {
        if (r.text.rfind(why, 0) != 0) continue;
        EXPECT_NE(r.text.find("(" + std::string(more.from) + "; "), std::string::npos) << r.text;
        n += std::stoll(r.text.substr(r.text.rfind("; ") + 2));
      }
      return n;
    };
    EXPECT_TRUE(testing::WaitUntil([&] { return told() >= kRefused; }, 60000)) << why;
    EXPECT_EQ(told(), kRefused) << why;
  });
}

// One answer on a kept-alive connection: its head and its body (of the
// declared length); an empty head when the connection ended first.
std::pair<std::string, std::string> readAnswer(int fd) {
  std::string in;
  char buf[65536];
  size_t end = std::string::npos, want = 0;
  for (;;) {
    if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
      size_t at = in.find("Content-Length: ");
      want = at < end ? std::stoul(in.substr(at + 16)) : 0;
    }
    if (end != std::string::npos && in.size() >= end + 4 + want)
      return {in.substr(0, end + 4), in.substr(end + 4, want)};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return {};
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    in.append(buf, static_cast<size_t>(n));
  }
}

// An upload refused by any of the handler bounds made no buffer for its
// body; one that runs makes its buffer and gets its body back whole.
TEST(HttpHandlerBoundsNamespace, RefusedUploadsMakeNoStreamBuffer) {
  if (!gnsstest::InOwnNetns()) {
    gnsstest::RunSelfInOwnNetns();
    return;
  }
  if (std::string why = addAddresses(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<Case> cases = {
      {"streaming bound",
       8,
       8,
       {1, 0, 1, kLongWait},
       {{kHostile, "/upload", 1}},
       "503 Service Unavailable: too many uploads at once",
       false},
      {"per-address bound",
       8,
       8,
       {64, 2, 1, kLongWait},
       {{kHostile, "/hold", 2}},
       "503 Service Unavailable: too many requests from one address",
       false},
      {"busy pool",
       3,
       0,
       {64, 0, 1, kLongWait},
       {{kOther, "/hold", 2}},
       "503 Service Unavailable: the server is busy",
       false},
  };
  withEachHeld(cases, [](const Case& c, int port) {
    const int64_t made = internal::StreamBuffersMade();
    std::string busy = exchangeFrom(kHostile, port, "/upload");
    EXPECT_NE(busy.find("\r\n\r\n" + c.refused + "\n"), std::string::npos) << busy;
    EXPECT_EQ(internal::StreamBuffersMade(), made);
  });
  auto s = serve(std::make_shared<Paths>());
  const int64_t made = internal::StreamBuffersMade();
  std::string body(300 * 1000, '\0');
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>(i * 7919 % 251);
  int fd = testing::DialFrom(kOther, kOther, s->port);
  ASSERT_GE(fd, 0);
  testing::SendAll(
      fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  auto [head, back] = readAnswer(fd);
  ::close(fd);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_TRUE(back == body);
  EXPECT_GT(internal::StreamBuffersMade(), made);
}

// A peer that sends its next upload once it has the answer to the last one
// finds the handler's places free: at a bound of 1 it is never refused,
// whether the answer's end went out after the handler's return (the next
// upload on the same connection) or the whole declared answer was written
// before it (the next upload on a new connection, which does not wait for
// the old one).
TEST(ConcurrencyHttpHandlerBoundsNamespace, UploadsOneAfterAnotherAreNeverRefused) {
  if (!gnsstest::InOwnNetns()) {
    gnsstest::RunSelfInOwnNetns();
    return;
  }
  if (std::string why = addAddresses(); !why.empty()) GTEST_SKIP() << why;
  struct Sequence {
    const char* name;
    HttpHandlerBounds bounds;
    size_t bodyBytes;
    bool newConn;
  };
  const std::vector<Sequence> cases = {
      {"streaming bound, kept-alive", {1, 0, 1, kLongWait}, 16, false},
      {"streaming bound, answers written before the return", {1, 0, 1, kLongWait}, 256 * 1024, true},
      {"per-address bound, kept-alive", {64, 1, 1, kLongWait}, 16, false},
      {"per-address bound, answers written before the return", {64, 1, 1, kLongWait}, 256 * 1024, true},
  };
  Restore restore;
  auto s = serve(std::make_shared<Paths>());
  for (const Sequence& c : cases) {
    SCOPED_TRACE(c.name);
    SetHttpHandlerBounds(c.bounds);
    const std::string body(c.bodyBytes, 'u');
    const std::string req =
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    int fd = -1;
    for (int i = 0; i < 300; i++) {
      if (fd < 0) fd = testing::DialFrom(kHostile, kHostile, s->port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(testing::SendAll(fd, req)) << "upload " << i;
      auto [head, back] = readAnswer(fd);
      ASSERT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "upload " << i << ": " << head << back;
      ASSERT_TRUE(back == body) << "upload " << i;
      if (c.newConn) fd = (::close(fd), -1);
    }
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace handler_bounds_test
}  // namespace ephgate::net
