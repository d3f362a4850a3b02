// The small reconnecting client of the TCP client plugin.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "net/tcp/client.h"
#include "net/tcp/test_util.h"
#include "tasks/poll_until.h"

using namespace ephgate;
using namespace ephgate::net;
using tcptest::AsBytes;
using tcptest::Events;
using testutil::PollUntil;

namespace {

TcpCltPtr newClt(Events& ev, const std::string& addr) {
  auto c = NewTcpClt();
  c->SetAddress(addr);
  c->ConfigPollInterval(50 * Millisecond);
  c->AfterConnected = [&ev](TcpClt&) { ev.Add("connected"); };
  c->AfterDisconnected = [&ev](TcpClt& self) { ev.Add("disconnected:" + self.DisReason()); };
  c->ConnectedFail = [&ev](TcpClt&, const Error& e) { ev.Add("fail:" + e.Text()); };
  return c;
}

}  // namespace

TEST(ConcurrencyTcpClt, WriteEchoAndMonitors) {
  tcptest::SocatEcho echo;
  if (!echo.Ready()) GTEST_SKIP() << "socat is not available or did not start";
  Events ev;
  auto c = newClt(ev, echo.Addr());
  c->RecvMonitor = tasks::NewMonitorSpeedSizeRec();
  c->SendMonitor = tasks::NewMonitorSpeedSizeRec();
  std::mutex mu;
  std::string got;
  c->AfterRecvBuf = [&](TcpClt&, const SharedBytes& b) {
    std::lock_guard<std::mutex> l(mu);
    got += b.str();
  };
  auto [n, e] = c->Write(AsBytes("early"));
  EXPECT_EQ(n, -1);
  EXPECT_EQ(e.Text(), "connection is not connected");
  c->Start();
  c->Start();  // no second task
  ASSERT_TRUE(PollUntil([&] { return c->Connected(); }));
  auto [n2, e2] = c->Write(AsBytes("$GPGGA"));
  EXPECT_EQ(n2, 6);
  EXPECT_FALSE(e2);
  EXPECT_TRUE(PollUntil([&] {
    std::lock_guard<std::mutex> l(mu);
    return got == "$GPGGA";
  }));
  EXPECT_EQ(c->SendMonitor->CurrSize.load(), 6);
  EXPECT_EQ(c->RecvMonitor->CurrSize.load(), 6);
  c->Stop();
  EXPECT_FALSE(c->Active());
  EXPECT_EQ(ev.Count("connected"), 1);
}

TEST(ConcurrencyTcpClt, RequestedReasonSurvivesReadErrorAndRedials) {
  tcptest::AcceptingPeer peer;
  Events ev;
  auto c = newClt(ev, peer.Addr());
  EXPECT_FALSE(c->SetAddress(peer.Addr()));
  c->Start();
  ASSERT_TRUE(PollUntil([&] { return c->Connected(); }));
  c->RequestDisconnect("配置改变");
  ASSERT_TRUE(PollUntil([&] { return ev.Count("disconnected:配置改变") == 1; }));
  EXPECT_TRUE(PollUntil([&] { return peer.Count() == 2 && c->Connected(); }));
  // The peer closes: the read error is the reason.
  peer.Conn(1)->Close();
  EXPECT_TRUE(PollUntil([&] { return ev.Count("disconnected:EOF") == 1; }));
  EXPECT_TRUE(PollUntil([&] { return peer.Count() == 3; }));
  c->Stop();
}

TEST(ConcurrencyTcpClt, PeerThatAcceptsAndClosesSeesPacedDials) {
  tcptest::AcceptingPeer peer(true);
  Events ev;
  auto c = newClt(ev, peer.Addr());
  const Duration poll = 100 * Millisecond;
  c->ConfigPollInterval(poll);
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  c->AfterConnected = [&](TcpClt&) {
    std::lock_guard<std::mutex> l(mu);
    at.push_back(std::chrono::steady_clock::now());
  };
  const auto t0 = std::chrono::steady_clock::now();
  c->Start();
  // Dialled again after each close...
  ASSERT_TRUE(PollUntil(
      [&] {
        std::lock_guard<std::mutex> l(mu);
        return at.size() >= 5;
      },
      60000));
  c->Stop();
  // ...but not in a busy loop: a dial follows the last one by a poll interval
  // at least, so the fifth comes four intervals after the start or later.
  std::lock_guard<std::mutex> l(mu);
  EXPECT_GE(at[4] - t0, 4 * poll.Chrono());
}

TEST(ConcurrencyTcpClt, StopEndsHangingDialAndEmptyBlocksRead1024) {
  tcptest::HangingListener hang;
  if (hang.Hangs()) {
    Events ev;
    auto c = newClt(ev, hang.Addr());
    c->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t0 = std::chrono::steady_clock::now();
    c->Stop();
    // Well short of the 30 s dial time-out, with room for a loaded machine.
    EXPECT_LT(tcptest::ElapsedMs(t0), 10000);
    EXPECT_EQ(ev.Count("connected"), 0);
  }

  tcptest::AcceptingPeer peer;
  Events ev;
  auto c = newClt(ev, peer.Addr());
  c->OnMakeRecvBufFunc = [] { return Bytes(); };
  std::mutex mu;
  size_t total = 0, biggest = 0;
  c->AfterRecvBuf = [&](TcpClt& self, const SharedBytes& b) {
    std::lock_guard<std::mutex> l(mu);
    total += b.size();
    biggest = std::max(biggest, b.size());
    if (total == 2500) self.Stop();  // from the client's own callback
  };
  c->Start();
  ASSERT_TRUE(PollUntil([&] { return peer.Count() == 1; }));
  ASSERT_FALSE(peer.Conn(0)->Write(AsBytes(std::string(2500, 'q'))).second);
  ASSERT_TRUE(PollUntil([&] { return !c->Active(); }));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(total, 2500u);
  EXPECT_LE(biggest, 1024u);
  if (!hang.Hangs()) GTEST_SKIP() << "the loopback listener's queue never filled; the hanging dial part did not run";
}

TEST(ConcurrencyTcpClt, EmptyAddressIdlesAndBeforeConnectRefuses) {
  Events ev;
  auto c = newClt(ev, "");
  c->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  c->Stop();
  EXPECT_TRUE(ev.All().empty());

  tcptest::AcceptingPeer peer;
  auto d = newClt(ev, peer.Addr());
  std::atomic<int> asked{0};
  d->BeforeConnect = [&](TcpClt&) {
    ++asked;
    return false;
  };
  d->Start();
  EXPECT_TRUE(PollUntil([&] { return asked.load() >= 2; }));
  d->Stop();
  EXPECT_EQ(peer.Count(), 0u);
  EXPECT_FALSE(d->CheckRecvTimeOut(Duration(0)));
}
