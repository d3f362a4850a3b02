// The TCP server and its connections, against our own clients and socat.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "gnss/capture_logger.h"
#include "net/tcp_server.h"
#include "net/tcp_test_util.h"
#include "tasks/monitor_center.h"
#include "tasks/poll_until.h"

using namespace ephgate;
using namespace ephgate::net;
using testutil::PollUntil;
using tcptest::AsBytes;
using tcptest::Events;

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// A started server on a free loopback port.
TcpServerPtr startServer(const std::string& id, bool queued, Events* ev = nullptr) {
  auto s = NewTcpServerEx(id);
  s->UseQueueSend = queued;
  if (ev) {
    s->OnConnEvent = [ev](const TcpSvrConnPtr& c) { ev->Add("conn:" + std::to_string(c->GetHandle())); };
    s->OnDisEvent = [ev](const TcpSvrConnPtr& c) { ev->Add("dis:" + c->GetDisReason()); };
  }
  s->SetAddress("127.0.0.1:0");
  s->Start();
  PollUntil([&] { return !s->ListenAddr().empty(); });
  return s;
}

TcpConnPtr dial(const TcpServerPtr& s) { return DialTcp("tcp", s->ListenAddr(), Second, nullptr).first; }

// A connected pair: the accepted side wrapped as a connection of s (not
// entered in its table, so nobody drains its queue).
struct LoosePair {
  TcpConnPtr client;
  TcpSvrConnPtr conn;
};
LoosePair loosePair(const TcpServerPtr& s) {
  auto l = TcpListener::Listen("tcp", "127.0.0.1:0").first;
  TcpConnPtr accepted;
  std::thread t([&] { accepted = l->Accept().first; });
  auto c = DialTcp("tcp", l->Addr(), Second, nullptr).first;
  t.join();
  return {c, NewCommTcpSvrClientConnection(accepted, s)};
}

}  // namespace

TEST(ConcurrencyTcpServer, EchoesToSocatClient) {
  if (!tcptest::HaveProgram("socat")) GTEST_SKIP() << "socat is not installed";
  auto echo = NewTcpServerEx("echo2");
  echo->UseQueueSend = true;
  echo->OnRecvBufEvent = [](const TcpSvrConnPtr& c, const SharedBytes& b) { c->Send(b.view()); };
  echo->SetAddress("127.0.0.1:0");
  echo->Start();
  ASSERT_TRUE(PollUntil([&] { return !echo->ListenAddr().empty(); }));
  // socat's stdin stays open until the reply is in: the server drops a
  // connection whose peer half-closes, queued replies with it.
  tcptest::PipedProcess socat({"socat", "-", "TCP:" + echo->ListenAddr()});
  ASSERT_TRUE(socat.Running());
  socat.WriteIn("hello server");
  EXPECT_EQ(socat.ReadOut(12, 20000), "hello server");
  socat.CloseIn();
  echo->Stop();
}

TEST(ConcurrencyTcpServer, QueueLimitExactAndDerived) {
  struct Case {
    int64_t server, queue;
  } cases[] = {{102400, 102400}, {1024, 10240}, {1025, 1025}, {10 * kMiB, 10 * kMiB}, {10 * kMiB + 1, 10240}};
  for (const auto& c : cases) {
    auto s = NewTcpServerEx("q");
    s->ConfigMaxSendingSize(c.server);
    auto p = loosePair(s);
    EXPECT_EQ(p.conn->QueueLimit(), c.queue) << c.server;
  }
  auto s = NewTcpServerEx("q");
  auto p = loosePair(s);
  std::vector<uint8_t> full(102400, 1);
  EXPECT_FALSE(p.conn->PostSendBuffer(full));
  EXPECT_EQ(p.conn->QueuedBytes(), 102400);
  EXPECT_FALSE(p.conn->Closing());
  Error e = p.conn->PostSendBuffer(AsBytes("x"));
  EXPECT_EQ(e.Text(), "超过最大允许写入大小[102400], 写入失败!");
  EXPECT_TRUE(p.conn->Closing());
  EXPECT_TRUE(std::regex_match(p.conn->GetDisReason(),
                               std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]投递发送异常:超过最大允许写入大小\[102400\], 写入失败!)")))
      << p.conn->GetDisReason();
  // A closing connection sends nothing directly.
  auto [n, derr] = p.conn->DirectlySendBuffer(AsBytes("y"));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(derr.Text(), "连接已经关闭");
}

TEST(ConcurrencyTcpServer, IdleCheckWithInjectedClock) {
  auto s = NewTcpServerEx("idle");
  const Time t0 = Now();
  std::atomic<int64_t> offsetMs{0};
  s->ConfigClock([&] { return t0.Add(Duration(offsetMs.load() * 1000000)); });
  struct Case {
    int64_t ms;
    bool kicked;
  } cases[] = {{30900, false}, {31000, true}};
  for (const auto& c : cases) {
    auto p = loosePair(s);
    offsetMs = 0;
    p.conn->SetConnectedTime(s->NowTime());
    offsetMs = c.ms;
    p.conn->checkKickOut(30);
    EXPECT_EQ(p.conn->Closing(), c.kicked) << c.ms;
    if (c.kicked) {
      EXPECT_EQ(p.conn->GetDisReason(), p.conn->GetRemoteAddr() + " 超时31秒，未进行数据交互,请求断开连接");
    }
  }
  // Without any activity time.
  auto p = loosePair(s);
  p.conn->checkKickOut(30);
  EXPECT_EQ(p.conn->GetDisReason(), p.conn->GetRemoteAddr() + " 未进行任何数据交互,请求断开连接");
}

TEST(ConcurrencyTcpServer, KickedConnectionKeepsIdleReasonAndLeavesTable) {
  // The hooks hold what they use: a failed check leaves the body while the
  // server's tasks may still call them.
  auto ev = std::make_shared<Events>();
  auto s = NewTcpServerEx("kick");
  const Time t0 = Now();
  auto offsetS = std::make_shared<std::atomic<int64_t>>(0);
  s->ConfigClock([t0, offsetS] { return t0.Add(offsetS->load() * Second); });
  s->OnDisEvent = [ev](const TcpSvrConnPtr& c) { ev->Add("dis:" + c->GetDisReason()); };
  s->SetAddress("127.0.0.1:0");
  s->Start();
  ASSERT_TRUE(PollUntil([&] { return !s->ListenAddr().empty(); }));
  auto c = dial(s);
  ASSERT_TRUE(PollUntil([&] { return s->GetOnlineCnt() == 1; }));
  // The periodic check of the time wheel does the kick; on a busy machine
  // its runs may come seconds late.
  offsetS->store(100);
  EXPECT_TRUE(s->ConfigCheckTimeoutInterval(1));
  EXPECT_TRUE(s->ConfigKickTimeOut(30));
  ASSERT_TRUE(PollUntil([&] { return ev->All().size() == 1; }, 20000));
  EXPECT_EQ(s->GetOnlineCnt(), 0u);
  auto all = ev->All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].ends_with(" 超时100秒，未进行数据交互,请求断开连接")) << all[0];
  uint8_t b[4];
  EXPECT_EQ(c->Read(b).second, ErrEOF);
  s->Stop();
}

TEST(ConcurrencyTcpServer, KickSettings) {
  auto s = NewTcpServerEx("cfg");
  EXPECT_TRUE(s->ConfigKickTimeOut(10));
  EXPECT_FALSE(s->ConfigKickTimeOut(10));
  EXPECT_EQ(s->GetCheckTimeoutInterval(), 5 * Second);
  EXPECT_FALSE(s->ConfigCheckTimeoutInterval(5));
  EXPECT_TRUE(s->ConfigCheckTimeoutInterval(3));
  EXPECT_EQ(s->GetCheckTimeoutInterval(), 3 * Second);
  // A time-out of 1 s alone gives no period.
  auto t = NewTcpServerEx("cfg1");
  EXPECT_TRUE(t->ConfigKickTimeOut(1));
  EXPECT_EQ(t->GetCheckTimeoutInterval(), Duration(0));
  // Periods beyond what nanoseconds hold saturate instead of wrapping round.
  const Duration longest(INT64_MAX);
  auto u = NewTcpServerEx("cfg2");
  EXPECT_TRUE(u->ConfigKickTimeOut(INT64_MAX));
  EXPECT_EQ(u->GetCheckTimeoutInterval(), longest);
  EXPECT_TRUE(u->ConfigCheckTimeoutInterval(INT64_MAX / 1000));
  EXPECT_EQ(u->GetCheckTimeoutInterval(), longest);
  // Registered when started; a new period replaces the task.
  s->SetAddress("127.0.0.1:0");
  s->Start();
  EXPECT_EQ(s->GetCheckTimeoutTaskCnt(), 1);
  EXPECT_TRUE(s->ConfigCheckTimeoutInterval(1));
  EXPECT_EQ(s->GetCheckTimeoutTaskCnt(), 2);
  // The old one ends at its next run, up to 3 s away and later on a busy machine.
  EXPECT_TRUE(PollUntil([&] { return s->GetCheckTimeoutTaskCnt() == 1; }, 20000));
  s->Stop();
}

TEST(ConcurrencyTcpServer, MaxOnlineKicksOldest) {
  Events ev;
  auto s = startServer("max", false, &ev);
  EXPECT_TRUE(s->SetMaxOnline(2));
  EXPECT_FALSE(s->SetMaxOnline(2));
  auto a = dial(s);
  ASSERT_TRUE(PollUntil([&] { return s->GetOnlineCnt() == 1; }));
  auto b = dial(s);
  ASSERT_TRUE(PollUntil([&] { return s->GetOnlineCnt() == 2; }));
  auto c = dial(s);
  ASSERT_TRUE(PollUntil([&] { return ev.Count("dis:新的连接进入, 请求断开先接入的连接") == 1; }));
  uint8_t buf[4];
  EXPECT_EQ(a->Read(buf).second, ErrEOF);  // the oldest went
  ASSERT_TRUE(PollUntil([&] { return s->GetOnlineCnt() == 2; }));
  auto d = dial(s);  // accepting goes on
  ASSERT_TRUE(PollUntil([&] { return ev.Count("dis:新的连接进入, 请求断开先接入的连接") == 2; }));
  EXPECT_EQ(b->Read(buf).second, ErrEOF);
  s->Stop();
  // Every connection that entered has left before the event log goes (the
  // last dial may have been closed by Stop before it entered).
  EXPECT_TRUE(PollUntil([&] {
    int in = 0, out = 0;
    for (const auto& e : ev.All()) {
      in += e.rfind("conn:", 0) == 0;
      out += e.rfind("dis:", 0) == 0;
    }
    return in >= 3 && in == out;
  }));
}

TEST(ConcurrencyTcpServer, RangeOnlineListCountsAndOrder) {
  auto s = startServer("range", false);
  EXPECT_EQ(s->RangeOnlineList([](const TcpSvrConnPtr&) { return true; }), 0);
  std::vector<TcpConnPtr> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(dial(s));
  ASSERT_TRUE(PollUntil([&] { return s->GetOnlineCnt() == 3; }));
  std::vector<uint32_t> handles;
  EXPECT_EQ(s->RangeOnlineList([&](const TcpSvrConnPtr& c) {
    handles.push_back(c->GetHandle());
    return true;
  }),
            3);
  EXPECT_TRUE(std::is_sorted(handles.begin(), handles.end()));
  int calls = 0;
  EXPECT_EQ(s->RangeOnlineList([&](const TcpSvrConnPtr&) { return ++calls != 2; }), 1);
  ASSERT_TRUE(s->FindConnByHandle(handles[0]));
  EXPECT_TRUE(s->RequestDisByHandle(handles[0], "by handle"));
  EXPECT_FALSE(s->RequestDisByHandle(0, "none"));
  EXPECT_TRUE(PollUntil([&] { return s->GetOnlineCnt() == 2; }));
  s->DisconnectAll();
  EXPECT_TRUE(PollUntil([&] { return s->GetOnlineCnt() == 0; }));
  s->Stop();
}

TEST(ConcurrencyTcpServer, Send2AllWithOneStalledPeerReturnsOne) {
  auto s = startServer("all", true);
  std::vector<TcpConnPtr> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(dial(s));
  ASSERT_TRUE(PollUntil([&] { return s->GetOnlineCnt() == 3; }));
  std::vector<TcpSvrConnPtr> conns;
  s->RangeOnlineList([&](const TcpSvrConnPtr& c) {
    conns.push_back(c);
    return true;
  });
  // The first peer never reads: fill its socket, then its queue almost to the limit.
  auto stalled = conns[0];
  std::vector<uint8_t> kb(1024, 'k');
  const int64_t limit = stalled->QueueLimit();
  const auto t0 = std::chrono::steady_clock::now();
  while (stalled->QueuedBytes() + 2048 <= limit && tcptest::ElapsedMs(t0) < 20000) {
    ASSERT_FALSE(stalled->PostSendBuffer(kb));
    if (stalled->QueuedBytes() > 4096) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(stalled->QueuedBytes() + 2048, limit);
  std::vector<uint8_t> two(2048, 't');
  EXPECT_EQ(s->Send2All(two), 1);
  EXPECT_TRUE(stalled->Closing());
  EXPECT_NE(stalled->GetDisReason().find("]投递发送异常:"), std::string::npos);
  // The others still get their bytes.
  for (int i = 1; i < 3; ++i) {
    std::string got;
    uint8_t buf[4096];
    while (got.size() < 2048) {
      auto [n, e] = clients[size_t(i)]->Read(buf);
      ASSERT_FALSE(e);
      got.append(reinterpret_cast<char*>(buf), n);
    }
    EXPECT_EQ(got, std::string(2048, 't'));
  }
  s->Stop();
}

TEST(ConcurrencyTcpServer, DirectSendMonitorsAndStatus) {
  auto s = startServer("mon", false);
  s->OnRecvBufEvent = [](const TcpSvrConnPtr& c, const SharedBytes& b) { c->Send(b.view()); };
  auto c = dial(s);
  ASSERT_TRUE(PollUntil([&] { return s->GetOnlineCnt() == 1; }));
  ASSERT_FALSE(c->Write(AsBytes("ping")).second);
  uint8_t buf[8];
  auto [n, e] = c->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "ping");
  TcpSvrConnPtr conn;
  s->RangeOnlineList([&](const TcpSvrConnPtr& x) {
    conn = x;
    return false;
  });
  ASSERT_TRUE(conn);
  EXPECT_TRUE(PollUntil([&] { return conn->SendMonitor->CurrSize.load() == 4; }));
  EXPECT_EQ(conn->RecvMonitor->CurrSize.load(), 0);  // MonitorFlag 0
  EXPECT_TRUE(PollUntil([&] { return s->GetSendStatus() == "1/1 r:0"; })) << s->GetSendStatus();
  EXPECT_EQ(conn->Status().rfind("状态:在线, 连接时长:", 0), 0u) << conn->Status();
  EXPECT_NE(conn->Status().find(",sendbytes:4 B, recvbytes:0 B"), std::string::npos) << conn->Status();
  EXPECT_FALSE(s->SetAddress("127.0.0.1:0"));
  c->Close();
  ASSERT_TRUE(PollUntil([&] { return s->GetOnlineCnt() == 0; }));
  // The leave time is set just after the count drops.
  const std::string offline = "状态:离线(" + conn->GetRemoteAddr() + " 处理接受请求时出现了异常: EOF)";
  EXPECT_TRUE(PollUntil([&] { return conn->Status().rfind(offline, 0) == 0; })) << conn->Status();
  s->Stop();
}

// A connection's monitor records are gone by the time it leaves the online
// table, so whoever waits for that (a releasing plugin) leaves none behind.
TEST(ConcurrencyTcpServer, MonitorRecordsGoBeforeTheLeaveEvent) {
  auto s = NewTcpServerEx("monleave");
  s->MonitorFlag.store(1);
  const auto records = [](const TcpSvrConnPtr& c) {
    int n = 0;
    for (const char* kind : {"recv", "send"}) {
      n += !tasks::DefaultMonitorCenter()->recMap.Get(Any(Sprintf("monleave_%d_%s", c->GetHandle(), kind))).IsNil();
    }
    return n;
  };
  std::atomic<int> atConnect{-1}, atLeave{-1};
  s->OnConnEvent = [&](const TcpSvrConnPtr& c) { atConnect = records(c); };
  s->OnDisEvent = [&](const TcpSvrConnPtr& c) { atLeave = records(c); };
  s->SetAddress("127.0.0.1:0");
  s->Start();
  ASSERT_TRUE(PollUntil([&] { return !s->ListenAddr().empty(); }));
  auto c = dial(s);
  ASSERT_TRUE(c);
  // The connect event runs just after the connection joins the online table.
  ASSERT_TRUE(PollUntil([&] { return atConnect.load() != -1; }));
  EXPECT_EQ(atConnect.load(), 2);
  c->Close();
  ASSERT_TRUE(PollUntil([&] { return atLeave.load() != -1; }));
  EXPECT_EQ(atLeave.load(), 0);
  s->Stop();
}

TEST(ConcurrencyTcpServer, AddressInUseLogsOnceAndStops) {
  gnsstest::ScopedCapture cap;
  auto a = startServer("first", false);
  auto b = NewTcpServerEx("second");
  b->SetAddress(a->ListenAddr());
  b->Start();
  const std::string prefix = "second侦听地址:" + a->ListenAddr() + ", 异常:";
  auto lines = [&] {
    int n = 0;
    for (const auto& r : cap.Records()) n += r.text.rfind(prefix, 0) == 0 && r.level == logging::LevelInfo;
    return n;
  };
  ASSERT_TRUE(PollUntil([&] { return lines() == 1; }));
  EXPECT_TRUE(b->GetActive());
  b->Stop();
  EXPECT_FALSE(b->GetActive());
  EXPECT_EQ(lines(), 1);
  a->Stop();
}

TEST(ConcurrencyTcpServer, StartStopPairsLeaveThePortFree) {
  const std::string addr = tcptest::Loopback(tcptest::FreePort());
  auto s = NewTcpServerEx("pairs");
  s->SetAddress(addr);
  for (int i = 0; i < 300; ++i) {
    s->Start();
    s->Stop();
  }
  EXPECT_EQ(DialTcp("tcp", addr, Second, nullptr).first, nullptr);
  auto [l, e] = TcpListener::Listen("tcp", addr);
  EXPECT_FALSE(e) << e.Text();
  l.reset();
  // And it still serves after all that.
  s->Start();
  ASSERT_TRUE(PollUntil([&] { return !s->ListenAddr().empty(); }));
  EXPECT_TRUE(DialTcp("tcp", addr, Second, nullptr).first);
  s->Stop();
}
