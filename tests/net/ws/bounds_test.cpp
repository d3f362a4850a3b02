// Accepted WebSocket connections under the listener's bounds. The bound cases
// run in a network namespace of their own (one process each), with peers on
// extra addresses of its loopback device, so the per-address cap applies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "gnss/netns.h"
#include "net/http/server.h"
#include "net/http/test_util.h"
#include "net/ws/handler.h"

namespace ephgate::net {
namespace {

namespace t = testing;

// Reads up to the end of an answer's header (or the peer's end); the first
// byte is waited for up to a minute.
std::string wsbReadHead(int fd) {
  std::string out;
  char c;
  while (out.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0 || ::recv(fd, &c, 1, 0) != 1) break;
    out += c;
  }
  return out;
}

// Sends a WebSocket opening handshake (with a body when given) and returns
// the answer's header.
std::string wsbUpgrade(int fd, const std::string& body = {}) {
  std::string req =
      "GET /ws HTTP/1.1\r\nHost: h\r\nOrigin: http://h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  t::SendAll(fd, req + "\r\n" + body);
  return wsbReadHead(fd);
}

bool wsbSwitched(const std::string& head) { return head.rfind("HTTP/1.1 101 ", 0) == 0; }

// The listener of the tests: "/ws" upgrades (each connection reads until it
// ends), everything else answers "ok" with the size of its body.
HandlerPtr wsbHandler() {
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/ws", NewWsHandler([] {
                WsHandlerPlan p;
                p.run = [](const WsConnPtr& c, const std::string&, std::shared_ptr<const Request>) {
                  while (!ReceiveMessage(c).err) {
                  }
                };
                p.log_type = "TEST";
                return p;
              }));
  mux->HandleFunc("/", [](ResponseWriter& w, Request& r) {
    auto [body, err] = ReadAll(r.Body());
    w.WriteString("ok " + std::to_string(body.size()));
  });
  return mux;
}

// An outbound connection of this process still gets a descriptor and through.
bool wsbDialsOut(const char* addr) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  socklen_t len = sizeof a;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (l >= 0) ::close(l);
    return false;
  }
  int c = t::DialFrom(addr, addr, ntohs(a.sin_port));
  int s = c >= 0 ? ::accept(l, nullptr, nullptr) : -1;
  const bool ok = s >= 0 && t::SendAll(c, "x");
  for (int fd : {s, c, l}) {
    if (fd >= 0) ::close(fd);
  }
  return ok;
}

struct BoundCase {
  const char* name;
  rlim_t fileLimit;  // RLIMIT_NOFILE of the case's process; 0: as it is
  int perPeer;       // MaxConnsPerPeer
  int64_t wsMax;     // SetWsMaxConns; 0: the default
  bool refused503;   // one more upgrade gets 503 (else its connection is closed at once)
};

class ConcurrencyWsBounds : public ::testing::TestWithParam<BoundCase> {};

TEST_P(ConcurrencyWsBounds, UpgradesBeyondABoundAreRefusedWhileOthersAreServed) {
  if (!gnsstest::InOwnNetns()) {
    gnsstest::RunSelfInOwnNetns();
    return;
  }
  const BoundCase& bc = GetParam();
  auto [out, rc] = gnsstest::RunShell("ip addr add 192.0.2.1/32 dev lo && ip addr add 192.0.2.2/32 dev lo");
  if (rc != 0) GTEST_SKIP() << "cannot give the namespace its addresses: " << out;
  if (bc.fileLimit > 0) {
    // Before the first listener, which takes its connection bound from it.
    rlimit rl{bc.fileLimit, bc.fileLimit};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
    ASSERT_EQ(HttpMaxConns(), int64_t(bc.fileLimit) - 256);
  }
  SetWsMaxConns(bc.wsMax);
  const int64_t bound = bc.perPeer > 0 ? bc.perPeer : WsMaxConns();
  ASSERT_LT(bound, 100);  // the case needs its bound low
  t::TestServer s(wsbHandler(), [&](GoHttpServ& srv) {
    srv.Addr = "0.0.0.0:0";  // this namespace's own addresses only
    if (bc.perPeer > 0) srv.MaxConnsPerPeer = bc.perPeer;
  });

  std::vector<int> held;
  for (int64_t i = 0; i < bound; i++) {
    int fd = t::DialFrom("192.0.2.1", "192.0.2.1", s.port);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ASSERT_TRUE(wsbSwitched(wsbUpgrade(fd))) << "upgrade " << i;
  }
  EXPECT_GE(HttpConns(), bound);  // still counted once taken over
  EXPECT_EQ(WsConns(), bound);

  // One more from the same address.
  int more = t::DialFrom("192.0.2.1", "192.0.2.1", s.port);
  ASSERT_GE(more, 0);
  const std::string head = wsbUpgrade(more);
  if (bc.refused503) {
    EXPECT_EQ(head.rfind("HTTP/1.1 503 ", 0), 0u) << head;
  } else {
    EXPECT_EQ(head, "");  // closed at once
  }
  EXPECT_TRUE(t::WaitClosed(more, 60000));
  ::close(more);
  EXPECT_EQ(WsConns(), bound);

  std::vector<int> plain;
  if (bc.fileLimit > 0) {
    // Idle connections fill the rest of the connection bound and more: the
    // oldest make room, the upgraded ones stay, and the service's descriptors
    // keep their reserve. The refused one must have left the count first, or
    // the dials below would make room for it and fall one short.
    ASSERT_TRUE(t::WaitUntil([&] { return HttpConns() == bound; }, 60000)) << HttpConns();
    for (int64_t i = bound; i < HttpMaxConns() + 4; i++) {
      int fd = t::DialFrom("192.0.2.2", "192.0.2.2", s.port);
      ASSERT_GE(fd, 0);
      plain.push_back(fd);
    }
    ASSERT_TRUE(t::WaitUntil([] { return HttpConns() == HttpMaxConns(); }, 60000)) << HttpConns();
    EXPECT_EQ(WsConns(), bound);
  }

  // Another address is served, and the process still dials out.
  int other = t::DialFrom("192.0.2.2", "192.0.2.2", s.port);
  ASSERT_GE(other, 0);
  t::SendAll(other, "GET /eph/stat/info HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(wsbReadHead(other).rfind("HTTP/1.1 200 ", 0), 0u);
  ::close(other);
  EXPECT_TRUE(wsbDialsOut("192.0.2.2"));

  // The places come free once the peers leave, and are taken again.
  for (int fd : held) ::close(fd);
  for (int fd : plain) ::close(fd);
  ASSERT_TRUE(t::WaitUntil([] { return HttpConns() == 0 && WsConns() == 0; }, 60000))
      << HttpConns() << " connections, " << WsConns() << " WebSocket";
  int again = t::DialFrom("192.0.2.1", "192.0.2.1", s.port);
  ASSERT_GE(again, 0);
  EXPECT_TRUE(wsbSwitched(wsbUpgrade(again)));
  ::close(again);
  EXPECT_TRUE(t::WaitUntil([] { return HttpConns() == 0 && WsConns() == 0; }, 60000));
}

INSTANTIATE_TEST_SUITE_P(Bounds, ConcurrencyWsBounds,
                         ::testing::Values(
                             // Upgraded connections stay in their address's count.
                             BoundCase{"PerAddress", 0, 5, 0, false},
                             // The WebSocket bound of its own.
                             BoundCase{"WebSocketBound", 0, 0, 4, true},
                             // 300 descriptors: 44 connections, of them 22 WebSocket;
                             // idle ones fill the rest.
                             BoundCase{"DescriptorBudget", 300, 0, 0, true}),
                         [](const ::testing::TestParamInfo<BoundCase>& i) { return std::string(i.param.name); });

// An upgrade whose request carries a body gives that body's bytes back to the
// budget of buffered bodies: later bodies are read as before.
TEST(ConcurrencyWsUpgradeBody, BudgetIsBackForOrdinaryBodies) {
  SetHttpBodyBudget(3 * 1000 * 1000);
  struct Restore {
    ~Restore() { SetHttpBodyBudget(int64_t(256) * 1024 * 1024); }
  } restore;
  t::TestServer s(wsbHandler());
  const std::string body(1000 * 1000, 'b');
  std::vector<int> held;
  for (int i = 0; i < 4; i++) {  // more than the budget together
    int fd = t::Dial(s.port);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ASSERT_TRUE(wsbSwitched(wsbUpgrade(fd, body))) << "upgrade " << i;
    ASSERT_TRUE(t::WaitUntil([] { return HttpBodyBytesHeld() == 0; }, 60000)) << HttpBodyBytesHeld();
  }
  for (int i = 0; i < 2; i++) {
    const std::string got = t::Exchange(
        s.port, "POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 1000000\r\n\r\n" + body);
    EXPECT_NE(got.find("ok 1000000"), std::string::npos) << got.substr(0, 200);
  }
  for (int fd : held) ::close(fd);
  ASSERT_TRUE(t::WaitUntil([] { return WsConns() == 0; }, 60000));
  EXPECT_EQ(HttpBodyBytesHeld(), 0);
}

// On a listener of both families ("tcp"), an IPv4 peer comes as a v4-mapped
// IPv6 address: the WebSocket connection names it in its IPv4 form, as the
// HTTP request does.
TEST(ConcurrencyWsPeerAddress, V4MappedPeerShowsItsIPv4Form) {
  std::mutex mu;
  std::string connAddr, reqAddr;
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/ws", NewWsHandler([&] {
                WsHandlerPlan p;
                p.run = [&](const WsConnPtr& c, const std::string& remote, std::shared_ptr<const Request>) {
                  {
                    std::lock_guard<std::mutex> lk(mu);
                    connAddr = c->RemoteAddr();
                    reqAddr = remote;
                  }
                  while (!ReceiveMessage(c).err) {
                  }
                };
                p.log_type = "TEST";
                return p;
              }));
  auto srv = NewGoHttpServ(":0", mux);
  if (Error err = srv->Listen("tcp")) GTEST_SKIP() << "no listener of both families here: " << err.Text();
  std::thread serve([&] { (void)srv->Serve(); });
  int fd = t::Dial(srv->Port());
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
  EXPECT_TRUE(wsbSwitched(wsbUpgrade(fd)));
  const std::string want = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  EXPECT_TRUE(t::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lk(mu);
        return !connAddr.empty();
      },
      60000));
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(connAddr, want);
    EXPECT_EQ(reqAddr, want);
  }
  ::close(fd);
  EXPECT_TRUE(t::WaitUntil([] { return WsConns() == 0; }, 60000));
  EXPECT_FALSE(srv->Close());
  serve.join();
}

}  // namespace
}  // namespace ephgate::net
