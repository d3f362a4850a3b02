// The reconnecting client with event callbacks: real peers on 127.0.0.1
// (socat echo, our own listener), intervals shortened through its settings.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "gnss/capture_logger.h"
#include "net/tcp/async_client.h"
#include "net/tcp/test_util.h"
#include "tasks/multi_group_task.h"
#include "tasks/poll_until.h"

using namespace ephgate;
using namespace ephgate::net;
using tcptest::AsBytes;
using tcptest::Events;
using testutil::PollUntil;

namespace {

// A client with short intervals whose callbacks write to an event log.
ASyncTcpClientExPtr newClient(Events& ev, const std::string& addr) {
  auto c = NewASyncTcpClientEx();
  c->SetAddress(addr);
  c->ConfigPollInterval(20 * Millisecond);
  c->ConfigReconnectInterval(200 * Millisecond);
  c->ConfigConnectTimeout(2 * Second);
  c->OnConnected = [&ev](ASyncTcpClientEx&) { ev.Add("connected"); };
  c->OnDisconnected = [&ev](ASyncTcpClientEx&) { ev.Add("disconnected"); };
  c->OnConnectFail = [&ev](ASyncTcpClientEx&) { ev.Add("connectfail"); };
  c->OnErrEvent = [&ev](ASyncTcpClientEx&, const Error& e, int kind) {
    ev.Add("err" + std::to_string(kind) + ":" + e.Text());
  };
  return c;
}

int countPrefix(Events& ev, const std::string& p) {
  int n = 0;
  for (const auto& e : ev.All()) n += e.rfind(p, 0) == 0;
  return n;
}

}  // namespace

TEST(ConcurrencyTcpClientEx, EchoThroughSocatQueuedAndDirect) {
  tcptest::SocatEcho echo;
  if (!echo.Ready()) GTEST_SKIP() << "socat is not available or did not start";
  for (bool queued : {true, false}) {
    Events ev;
    auto c = newClient(ev, echo.Addr());
    c->UseQueueSend = queued;
    std::mutex mu;
    std::string got;
    c->OnRecvBuffer = [&](ASyncTcpClientEx&, const SharedBytes& b) {
      std::lock_guard<std::mutex> l(mu);
      got += b.str();
    };
    c->Start();
    ASSERT_TRUE(PollUntil([&] { return c->Connected(); })) << queued;
    EXPECT_EQ(c->GetRemoteAddress(), echo.Addr());
    EXPECT_EQ(c->PostSendBuffer(AsBytes("hello caster")), 12);
    EXPECT_TRUE(PollUntil([&] {
      std::lock_guard<std::mutex> l(mu);
      return got == "hello caster";
    })) << queued;
    EXPECT_TRUE(PollUntil([&] { return c->SendBytes() == 12; }));
    c->Stop();
    EXPECT_FALSE(c->IsActive());
    EXPECT_EQ(c->GetRemoteAddress(), echo.Addr());  // the configured one again
  }
}

TEST(ConcurrencyTcpClientEx, DoubleStartOneLoopAndStopNeverStarted) {
  gnsstest::ScopedCapture cap;
  Events ev;
  auto c = newClient(ev, tcptest::Loopback(tcptest::FreePort()));
  c->Stop();
  EXPECT_TRUE(c->IsTerminated.load());  // until the next Start
  c->Start();
  EXPECT_FALSE(c->IsTerminated.load());
  c->Start();
  c->Stop();
  int warn = 0, notStarted = 0, exits = 0;
  for (const auto& r : cap.Records()) {
    warn += r.text == "连接已经打开！请勿重复启动" && r.level == logging::LevelWarn;
    notStarted += r.text == "[" + std::to_string(c->GetObjectID()) + "]连接尚未开启";
    exits += r.text.find("循环接收任务工作退出！") != std::string::npos;
  }
  EXPECT_EQ(warn, 1);
  EXPECT_EQ(notStarted, 1);
  EXPECT_EQ(exits, 1);
  EXPECT_NE(c->GetWorkTimeInfo().find("->["), std::string::npos);
  EXPECT_EQ(c->GetWorkTimeInfo()[0], ' ');
}

TEST(ConcurrencyTcpClientEx, PeerCloseReportsThenRedialsAfterReconnectInterval) {
  tcptest::AcceptingPeer peer;
  Events ev;
  auto c = newClient(ev, peer.Addr());
  c->Start();
  ASSERT_TRUE(PollUntil([&] { return peer.Count() == 1 && c->Connected(); }));
  peer.Conn(0)->Close();
  ASSERT_TRUE(PollUntil([&] { return ev.Count("disconnected") == 1; }));
  const int kind1 = ev.Index("err1:EOF");
  ASSERT_GE(kind1, 0);
  EXPECT_LT(kind1, ev.Index("disconnected"));
  EXPECT_TRUE(std::regex_match(c->LastDisMsg(), std::regex(R"(\[\d{4} \d\d:\d\d:\d\d\]接收数据出现异常:EOF)")))
      << c->LastDisMsg();
  ASSERT_TRUE(PollUntil([&] { return peer.Count() == 2; }));
  const int64_t gap = peer.GapMs(0, 1);
  EXPECT_GE(gap, 200);  // not at the next poll, but after the reconnect interval
  c->Stop();
}

TEST(ConcurrencyTcpClientEx, FirstDisconnectReasonWins) {
  tcptest::AcceptingPeer peer;
  Events ev;
  auto c = newClient(ev, peer.Addr());
  c->Start();
  ASSERT_TRUE(PollUntil([&] { return c->Connected(); }));
  c->RequestDisconnect("reason A");
  c->RequestDisconnect("reason B");
  ASSERT_TRUE(PollUntil([&] { return ev.Count("disconnected") == 1; }));
  EXPECT_TRUE(c->LastDisMsg().ends_with("]reason A")) << c->LastDisMsg();
  c->Stop();
}

// A disconnect meant for a connection that is already lost (taken by a
// write or a silence check before the loss) leaves the next connection
// alone: its flag stays set, so the silence check still sees and ends it.
TEST(ConcurrencyTcpClientEx, StaleDisconnectLeavesNextConnection) {
  tcptest::AcceptingPeer peer;
  Events ev;
  auto c = newClient(ev, peer.Addr());
  c->Start();
  ASSERT_TRUE(PollUntil([&] { return peer.Count() == 1 && c->Connected(); }));
  const TcpConnPtr a = c->Conn();
  ASSERT_TRUE(a);
  peer.Conn(0)->Close();
  ASSERT_TRUE(PollUntil([&] { return ev.Count("connected") == 2 && c->Connected(); }));
  ASSERT_NE(c->Conn(), a);
  c->RequestDisconnect("stale", a);
  EXPECT_TRUE(c->Connected());
  EXPECT_TRUE(c->CheckRecvTimeOut(-1));
  EXPECT_EQ(ev.Count("disconnected"), 1);
  EXPECT_TRUE(c->CheckBreakConnectIfRecvTimeOut(-1));
  ASSERT_TRUE(PollUntil([&] { return ev.Count("disconnected") == 2; }));
  EXPECT_TRUE(c->LastDisMsg().ends_with("]接收数据超时...")) << c->LastDisMsg();
  c->Stop();
}

TEST(ConcurrencyTcpClientEx, PostSendBufferResults) {
  Events ev;
  const std::string refused = tcptest::Loopback(tcptest::FreePort());
  auto c = newClient(ev, refused);
  EXPECT_EQ(c->PostSendBuffer(AsBytes("abc")), 0);  // not started
  c->Start();
  // Queued while dialling: counted, then reported when the write finds no connection.
  EXPECT_EQ(c->PostSendBuffer(AsBytes("abc")), 3);
  EXPECT_TRUE(PollUntil([&] { return ev.Count("err2:连接已经被关闭") == 1; }));
  // Direct while dialling: 0 and the same report.
  c->UseQueueSend = false;
  EXPECT_EQ(c->PostSendBuffer(AsBytes("abc")), 0);
  EXPECT_EQ(ev.Count("err2:连接已经被关闭"), 2);
  c->UseQueueSend = true;

  // A refused post returns 0 and says why: hold the client's group, fill it.
  testutil::TestGate gate;
  const Any group = Any::Uint32(c->GetObjectID());
  ASSERT_FALSE(tasks::DefaultWorkers()->PostTaskFunc(group, [&] { gate.Wait(); }));
  ASSERT_TRUE(PollUntil([&] { return gate.Arrived() == 1; }));
  int accepted = 0, refusedPost = 0;
  for (int i = 0; i < 9000 && refusedPost == 0; ++i) {
    const int n = c->PostSendBuffer(AsBytes("x"));
    accepted += n == 1;
    refusedPost += n == 0;
  }
  gate.Open();
  EXPECT_EQ(refusedPost, 1);
  EXPECT_GT(accepted, 8000);
  EXPECT_EQ(countPrefix(ev, "err2:队列["), 1);
  // Every queued write runs and reports that nothing is connected.
  EXPECT_TRUE(PollUntil([&] { return ev.Count("err2:连接已经被关闭") == accepted + 2; }, 20000));
  c->Stop();
}

TEST(ConcurrencyTcpClientEx, FailedDialsRetryEachPollAndBeforeConnectCanRefuse) {
  Events ev;
  auto c = newClient(ev, tcptest::Loopback(tcptest::FreePort()));
  c->Start();
  EXPECT_TRUE(PollUntil([&] { return ev.Count("connectfail") >= 3; }));
  c->Stop();
  EXPECT_GE(countPrefix(ev, "err3:dial tcp"), 3);
  EXPECT_NE(c->LastConnectErr().Text().find("connect"), std::string::npos);

  tcptest::AcceptingPeer peer;
  Events ev2;
  auto d = newClient(ev2, peer.Addr());
  std::atomic<int> asked{0};
  d->BeforeConnectCb = [&](ASyncTcpClientEx&) {
    ++asked;
    return Any(false);
  };
  d->Start();
  EXPECT_TRUE(PollUntil([&] { return asked.load() >= 3; }));
  d->Stop();
  EXPECT_EQ(peer.Count(), 0u);
  EXPECT_TRUE(ev2.All().empty());
}

TEST(ConcurrencyTcpClientEx, StopEndsHangingDialAtOnce) {
  tcptest::HangingListener hang;
  if (!hang.Hangs()) GTEST_SKIP() << "the loopback listener's queue never filled; dials do not hang here";
  Events ev;
  auto c = newClient(ev, hang.Addr());
  c->ConfigConnectTimeout(30 * Second);
  c->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = std::chrono::steady_clock::now();
  c->Stop();
  // Well short of the 30 s dial time-out, with room for a loaded machine.
  EXPECT_LT(tcptest::ElapsedMs(t0), 10000);
  EXPECT_EQ(ev.Count("connected"), 0);
  EXPECT_EQ(countPrefix(ev, "err3:"), 0);  // ending our own dial is no failure

  // The dial time-out is a setting.
  Events ev2;
  auto d = newClient(ev2, hang.Addr());
  d->ConfigConnectTimeout(100 * Millisecond);
  d->Start();
  EXPECT_TRUE(PollUntil([&] { return ev2.Count("err3:dial tcp " + hang.Addr() + ": i/o timeout") >= 1; }));
  d->Stop();
}

TEST(ConcurrencyTcpClientEx, DialCompletingAfterStopIsClosedUnannounced) {
  tcptest::AcceptingPeer peer;
  Events ev;
  auto c = newClient(ev, peer.Addr());
  testutil::TestGate gate;
  c->DailCb = [&](const std::string& network, const std::string& address) {
    gate.Wait();
    return DialTcp(network, address, Second, nullptr);
  };
  c->Start();
  ASSERT_TRUE(PollUntil([&] { return gate.Arrived() == 1; }));
  std::thread stopper([&] { c->Stop(); });
  ASSERT_TRUE(PollUntil([&] { return c->IsTerminated.load(); }));
  gate.Open();
  stopper.join();
  EXPECT_EQ(ev.Count("connected"), 0);
  ASSERT_TRUE(PollUntil([&] { return peer.Count() == 1; }));
  uint8_t b[4];
  EXPECT_EQ(peer.Conn(0)->Read(b).second, ErrEOF);
}

TEST(ConcurrencyTcpClientEx, StopFromOwnCallbackAndZeroBlockSize) {
  tcptest::AcceptingPeer peer;
  Events ev;
  auto c = newClient(ev, peer.Addr());
  c->RecvBlockSize = 0;
  std::mutex mu;
  std::vector<size_t> sizes;
  size_t total = 0;
  c->OnRecvBuffer = [&](ASyncTcpClientEx& self, const SharedBytes& b) {
    std::lock_guard<std::mutex> l(mu);
    sizes.push_back(b.size());
    total += b.size();
    if (total == 3000) self.Stop();  // returns at once; the loop ends after this callback
  };
  c->Start();
  ASSERT_TRUE(PollUntil([&] { return peer.Count() == 1; }));
  std::string data(3000, 'z');
  ASSERT_FALSE(peer.Conn(0)->Write(AsBytes(data)).second);
  ASSERT_TRUE(PollUntil([&] { return !c->IsActive(); }));
  // The loop ends through the usual read failure: its last callback.
  ASSERT_TRUE(PollUntil([&] { return ev.Count("disconnected") == 1; }));
  c->Stop();  // not started any more: only the debug line
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(total, 3000u);
  for (size_t s : sizes) {
    EXPECT_GT(s, 0u);
    EXPECT_LE(s, 1024u);
  }
}

TEST(ConcurrencyTcpClientEx, TimeOutChecks) {
  tcptest::AcceptingPeer peer;
  Events ev;
  auto c = newClient(ev, peer.Addr());
  EXPECT_FALSE(c->CheckRecvTimeOut(-1));  // not connected
  c->Start();
  ASSERT_TRUE(PollUntil([&] { return c->Connected(); }));
  EXPECT_FALSE(c->CheckRecvTimeOut(0));
  EXPECT_TRUE(c->CheckRecvTimeOut(-1));
  EXPECT_EQ(c->CheckRecvTimeOutReason(-1).rfind("超时[0 s](", 0), 0u);
  EXPECT_EQ(c->CheckRecvTimeOutReason(0), "");
  EXPECT_FALSE(c->CheckBreakConnectIfRecvTimeOut(0));
  EXPECT_TRUE(c->CheckBreakConnectIfTimeOut(-1));
  ASSERT_TRUE(PollUntil([&] { return ev.Count("disconnected") == 1; }));
  EXPECT_TRUE(c->LastDisMsg().ends_with("]超时没有数据请求断线"));
  c->Stop();
}
