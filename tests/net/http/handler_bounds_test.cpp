// The bounds inside the pool of handler tasks, seen from peers that are not
// on the loopback: runs in a network namespace of its own (192.0.2.1 and
// 192.0.2.2 on its loopback device). Whatever one kind of request or one
// address holds, an ordinary request of another address and a control
// request of the loopback are still served.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "gnss/netns.h"
#include "net/http/server.h"
#include "net/http/test_util.h"

namespace ephgate::net {
namespace handler_bounds_test {

constexpr const char* kHostile = "192.0.2.1";
constexpr const char* kOther = "192.0.2.2";
constexpr const char* kLocal = "127.0.0.1";

// The paths of the test server: /hold blocks until the latch opens, /upload
// reads its body as it arrives (a trickled one never ends), /info answers at
// once, /sys/cmd is a reserved request as the control paths are.
class Paths : public Handler {
 public:
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    const std::string& p = r.URL.Path;
    if (p == "/hold" || p == "/upload") {
      std::unique_lock lk(mu_);
      ++inside_[p];
      cv_.notify_all();
      if (p == "/hold") {
        cv_.wait(lk, [&] { return open_; });
      } else {
        lk.unlock();
        uint8_t buf[256];
        while (!r.Body().Read(buf, sizeof buf).second) {
        }
        lk.lock();
      }
      --inside_[p];
      cv_.notify_all();
    }
    w.WriteString("served " + p);
  }
  bool StreamsBody(const Request& r) const override { return r.URL.Path == "/upload" || r.URL.Path == "/sys/cmd"; }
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
  std::vector<Held> held;   // requests that take the pool's places
  std::string refused;      // the one more: the 503's text
  bool otherServed;         // an ordinary request of another address is served meanwhile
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

TEST(HttpHandlerBoundsNamespace, NoKindOfRequestOrAddressHoldsThePool) {
  if (!gnsstest::InOwnNetns()) {
    gnsstest::RunSelfInOwnNetns();
    return;
  }
  for (const char* a : {kHostile, kOther}) {
    auto [out, rc] = gnsstest::RunShell(std::string("ip addr add ") + a + "/32 dev lo");
    if (rc != 0) GTEST_SKIP() << "cannot give the namespace the address " << a << ": " << out;
  }
  const Duration longWait = Second * 600;
  const std::vector<Case> cases = {
      {"uploads beyond the streaming bound", 8, 8, {2, 0, 1, longWait},
       {{kHostile, "/upload", 2}}, "503 Service Unavailable: too many uploads at once", true},
      {"one address beyond its bound", 8, 8, {64, 3, 1, longWait},
       {{kHostile, "/hold", 3}}, "503 Service Unavailable: too many requests from one address", true},
      {"pool full of ordinary handlers", 4, 0, {64, 0, 1, longWait},
       {{kHostile, "/hold", 2}, {kOther, "/hold", 1}}, "503 Service Unavailable: the server is busy", false},
      {"queued past its deadline", 4, 4, {64, 0, 1, Millisecond * 300},
       {{kHostile, "/hold", 3}}, "503 Service Unavailable: the request waited too long for a handler", false},
  };
  struct Restore {
    ~Restore() {
      SetHttpHandlerTasks(256, 1024);
      SetHttpHandlerBounds(HttpHandlerBounds{});
    }
  } restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetHttpHandlerTasks(c.tasks, c.queued);
    SetHttpHandlerBounds(c.bounds);
    auto paths = std::make_shared<Paths>();
    testing::TestServer s(paths, [](GoHttpServ& srv) {
      srv.Addr = "0.0.0.0:0";  // the loopback device of this test's own namespace, nothing else
    });
    std::vector<int> fds;
    std::map<std::string, int> want;
    for (const Held& h : c.held) {
      for (int i = 0; i < h.n; i++) {
        int fd = testing::DialFrom(h.from, h.from, s.port);
        ASSERT_GE(fd, 0);
        testing::SendAll(fd, request(h.path));
        fds.push_back(fd);
        ASSERT_TRUE(paths->WaitInside(h.path, ++want[h.path]));
      }
    }
    // One more of the same kind from the same address gets its 503 (the
    // queued one once its deadline passed), and its connection closes.
    const Held& more = c.held.front();
    std::string busy = exchangeFrom(more.from, s.port, more.path);
    EXPECT_NE(busy.find("HTTP/1.1 503 Service Unavailable\r\n"), std::string::npos) << busy;
    EXPECT_NE(busy.find("Connection: close\r\n"), std::string::npos) << busy;
    EXPECT_NE(busy.find("\r\n\r\n" + c.refused + "\n"), std::string::npos) << busy;
    if (c.otherServed) {
      EXPECT_NE(exchangeFrom(kOther, s.port, "/info").find("served /info"), std::string::npos);
    }
    // The operator is served from the reserve, whatever holds the rest.
    EXPECT_NE(exchangeFrom(kLocal, s.port, "/sys/cmd").find("served /sys/cmd"), std::string::npos);
    paths->Open();
    for (int fd : fds) ::close(fd);
    for (const auto& [p, n] : want) ASSERT_TRUE(paths->WaitInside(p, 0));
  }
}

}  // namespace handler_bounds_test
}  // namespace ephgate::net
