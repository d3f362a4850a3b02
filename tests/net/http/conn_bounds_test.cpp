// The per-address connection bound, seen from a peer that is not on the
// loopback: runs in a network namespace of its own (192.0.2.1 on its loopback
// device); and the warning lines of refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gnss/capture_logger.h"
#include "gnss/netns.h"
#include "net/http/server.h"
#include "net/http/server_internal.h"
#include "net/http/test_util.h"

#include <boost/asio/ip/address.hpp>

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

TEST(HttpPeerBoundKey, IPv6PeersCountByTheirSlash64) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},  // v4-mapped: its IPv4 address
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1234:5678", "fe80::/64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::PeerBoundKey(boost::asio::ip::make_address(c.address)), c.key) << c.address;
  }
}

// The addresses of one /64 share its bound; another /64 has its own.
TEST(HttpConnBoundsNamespace, IPv6AddressesOfOneSlash64ShareTheBound) {
  if (!gnsstest::InOwnNetns()) {
    gnsstest::RunSelfInOwnNetns();
    return;
  }
  const char* one = "2001:db8:1:2::1";
  const char* two = "2001:db8:1:2::2";
  const char* three = "2001:db8:1:2::3";
  const char* other = "2001:db8:1:3::1";
  for (const char* a : {one, two, three, other}) {
    auto [out, rc] = gnsstest::RunShell(std::string("ip -6 addr add ") + a + "/128 dev lo nodad");
    if (rc != 0) GTEST_SKIP() << "cannot give the namespace the address " << a << ": " << out;
  }
  auto srv = NewGoHttpServ("[::]:0", MakeHandler([](ResponseWriter& w, Request&) { w.WriteString("ok"); }));
  srv->MaxConnsPerPeer = 2;
  ASSERT_FALSE(srv->Listen("tcp6"));
  Error served6;
  std::thread serving([&] { served6 = srv->Serve(); });
  const int port = srv->Port();
  int a = testing::DialFrom(one, one, port);
  int b = testing::DialFrom(two, one, port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(served(a));
  EXPECT_TRUE(served(b));
  int c = testing::DialFrom(three, one, port);
  ASSERT_GE(c, 0);
  EXPECT_FALSE(served(c));  // a third of the /64: closed at once
  ::close(c);
  int d = testing::DialFrom(other, one, port);
  ASSERT_GE(d, 0);
  EXPECT_TRUE(served(d));
  for (int fd : {a, b, d}) ::close(fd);
  EXPECT_FALSE(srv->Close());
  serving.join();
}

// Refusals of two kinds in one burst: each kind gets lines of its own whose
// counts add up to its refusals, and what came after a kind's first line is
// written without a later refusal to carry it.
TEST(ConcurrencyHttpRefusalLog, EachReasonCountedAndItsBurstWrittenWhole) {
  gnsstest::ScopedCapture cap;
  internal::SetConnRefusalPeriod(Millisecond * 200);
  struct Restore {
    ~Restore() { internal::SetConnRefusalPeriod(Second * 10); }
  } restore;
  const std::map<std::string, int64_t> burst = {{"refused for a test", 188}, {"refused for another test", 525}};
  std::vector<std::thread> peers;
  for (const auto& [why, n] : burst) {
    peers.emplace_back([why = why, n = n] {
      for (int64_t i = 0; i < n; i++) internal::NoteConnRefusal(why, "192.0.2." + std::to_string(i % 200));
    });
  }
  for (auto& t : peers) t.join();
  // What the lines tell, by reason.
  auto told = [&] {
    std::map<std::string, int64_t> out;
    for (const auto& r : cap.Records()) {
      for (const auto& [why, n] : burst) {
        if (r.text.rfind("http: " + why + " (", 0) != 0) continue;
        const size_t at = r.text.rfind("; ");
        if (at != std::string::npos) out[why] += std::stoll(r.text.substr(at + 2));
      }
    }
    return out;
  };
  EXPECT_TRUE(testing::WaitUntil([&] { return told() == burst; }, 60000));
  for (const auto& [why, n] : told()) EXPECT_EQ(n, burst.at(why)) << why;
}

}  // namespace
}  // namespace ephgate::net
