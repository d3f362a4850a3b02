// The per-address connection bound, seen from a peer that is not on the
// loopback: runs in a network namespace of its own (192.0.2.1 on its loopback
// device).
#include <gtest/gtest.h>

#include "gnss/netns.h"
#include "net/http/server.h"
#include "net/http/test_util.h"

namespace ephgate::net {
namespace {

bool served(int fd) {
  testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  return testing::ReadAvailable(fd, 300).find("200 OK") != std::string::npos;
}

TEST(HttpConnBoundsNamespace, PerAddressBoundSparesLoopbackAndTrustedProxies) {
  if (!gnsstest::InOwnNetns()) {
    gnsstest::RunSelfInOwnNetns();
    return;
  }
  auto [out, rc] = gnsstest::RunShell("ip addr add 192.0.2.1/32 dev lo");
  if (rc != 0) GTEST_SKIP() << "cannot give the namespace the address 192.0.2.1: " << out;
  auto h = MakeHandler([](ResponseWriter& w, Request&) { w.WriteString("ok"); });
  auto setup = [](const std::vector<std::string>& trusted) {
    return [trusted](GoHttpServ& srv) {
      srv.Addr = "0.0.0.0:0";  // loopback and 192.0.2.1 of this test's own namespace, nothing else
      srv.MaxConnsPerPeer = 2;
      srv.TrustedProxies = trusted;
    };
  };
  {
    testing::TestServer s(h, setup({}));
    int a = testing::DialFrom("192.0.2.1", "192.0.2.1", s.port);
    int b = testing::DialFrom("192.0.2.1", "192.0.2.1", s.port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_TRUE(served(a));
    EXPECT_TRUE(served(b));
    int c = testing::DialFrom("192.0.2.1", "192.0.2.1", s.port);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(testing::WaitClosed(c, 10000));  // one too many: closed at once
    ::close(c);
    // Loopback peers are not counted.
    int local[3];
    for (int& fd : local) {
      fd = testing::DialFrom("127.0.0.1", "127.0.0.1", s.port);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(served(fd));
    }
    for (int fd : local) ::close(fd);
    // A place that comes free is taken again.
    ::close(a);
    ASSERT_TRUE(testing::WaitUntil([] { return HttpConns() <= 1; }, 10000));
    int d = testing::DialFrom("192.0.2.1", "192.0.2.1", s.port);
    EXPECT_TRUE(served(d));
    ::close(d);
    ::close(b);
  }
  testing::TestServer s(h, setup({"192.0.2.1"}));
  int fds[4];
  for (int& fd : fds) {
    fd = testing::DialFrom("192.0.2.1", "192.0.2.1", s.port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(served(fd));  // a trusted proxy is not bound
  }
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace ephgate::net
