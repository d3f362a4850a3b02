// The TCP server and its connections, against our own clients and socat.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "gnss/capture_logger.h"
#include "net/tcp/server.h"
#include "net/tcp/test_util.h"
#include "tasks/monitor_center.h"
#include "tasks/poll_until.h"

using namespace ephgate;
using namespace ephgate::net;
using tcptest::AsBytes;
using tcptest::Events;
using testutil::PollUntil;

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
  echo->OnRecvBufEvent = [](const TcpSvrConnPtr& c, const SharedBytes& b) {
    (void)c->Send(b.view());  // a lost echo shows in what the client reads
  };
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
  EXPECT_TRUE(std::regex_match(
      p.conn->GetDisReason(),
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
  s->OnRecvBufEvent = [](const TcpSvrConnPtr& c, const SharedBytes& b) {
    (void)c->Send(b.view());  // a lost echo shows in what the client reads
  };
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

namespace {

std::string pseudoRandom(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& ch : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = char(x & 0xff);
  }
  return s;
}

// Reads from a client on a task of its own until n bytes came or the
// connection ends.
class ClientReader {
 public:
  ClientReader(TcpConnPtr c, size_t n) : c_(std::move(c)) {
    t_ = std::thread([this, n] {
      std::vector<uint8_t> buf(65536);
      while (Got().size() < n) {
        auto [k, err] = c_->Read(buf);
        if (err) return;
        std::lock_guard<std::mutex> lk(mu_);
        got_.append(reinterpret_cast<const char*>(buf.data()), k);
      }
    });
  }
  ~ClientReader() {
    c_->Close();
    t_.join();
  }
  std::string Got() {
    std::lock_guard<std::mutex> lk(mu_);
    return got_;
  }

 private:
  TcpConnPtr c_;
  std::thread t_;
  std::mutex mu_;
  std::string got_;
};

// Shared bytes for a connection nobody drains but the test: pieces go in and
// out to the socket until more than the queue limit waits (the kernel may grow
// the peer's receive buffer to tens of MiB first). The bytes posted.
int64_t fillOverLimit(const TcpSvrConnPtr& c) {
  const SharedBytes piece(Bytes(64 * 1024, 's'));
  int64_t posted = 0;
  while (c->QueuedBytes() <= c->QueueLimit() && posted < 64 * kMiB) {
    EXPECT_FALSE(c->PostSendShared(piece));
    posted += int64_t(piece.size());
    c->doSending();
  }
  return posted;
}

}  // namespace

// Hand-overs smaller and larger than the queue limit, one after another:
// every client gets every byte in order and none is dropped.
TEST(ConcurrencyTcpServer, SharedFeedKeepsOrderAcrossQueueAndBacklog) {
  auto s = startServer("shared", true);
  constexpr int kClients = 3;
  std::vector<TcpConnPtr> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(dial(s));
  ASSERT_TRUE(PollUntil([&] { return s->GetOnlineCnt() == kClients; }));
  const size_t sizes[] = {100, 150000, 10, 102400, 1, 300000, 5000, 102401};
  std::string all;
  std::vector<SharedBytes> pieces;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    pieces.push_back(SharedBytes::Copy(pseudoRandom(sizes[i], uint32_t(i + 1))));
    all += pieces.back().str();
  }
  std::vector<std::unique_ptr<ClientReader>> readers;
  for (auto& c : clients) readers.push_back(std::make_unique<ClientReader>(c, all.size()));
  for (const auto& p : pieces) EXPECT_EQ(s->Send2AllShared(p), 0);
  for (auto& r : readers) {
    EXPECT_TRUE(PollUntil([&] { return r->Got().size() >= all.size(); }, 60000));
    EXPECT_TRUE(r->Got() == all) << "bytes lost or out of order";
  }
  EXPECT_EQ(s->GetOnlineCnt(), uint32_t(kClients));
  s->RangeOnlineList([](const TcpSvrConnPtr& c) {
    EXPECT_FALSE(c->Closing()) << c->GetDisReason();
    EXPECT_EQ(c->QueuedBytes(), 0);
    return true;
  });
  s->Stop();
}

// The stall rule on the injected clock: a client is dropped when more than
// its queue limit has waited for 10 s without a break, with a warning line;
// a moment at or under the limit starts the count again.
TEST(ConcurrencyTcpServer, SharedFeedStallDropsAfterTenSeconds) {
  gnsstest::ScopedCapture cap;
  auto s = NewTcpServerEx("stall");
  const Time t0 = Now();
  std::atomic<int64_t> ms{0};
  s->ConfigClock([&] { return t0.Add(Duration(ms.load() * 1000000)); });
  struct Case {
    const char* name;
    int64_t drainAtMs;  // the client takes everything then (-1: never)
    int64_t keptAtMs, droppedAtMs;
  } cases[] = {{"never drained", -1, 9999, 10000}, {"drained at 5 s, over again at 6 s", 5000, 15999, 16000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = loosePair(s);
    ms = 0;
    int64_t posted = fillOverLimit(p.conn);
    ASSERT_GT(p.conn->QueuedBytes(), p.conn->QueueLimit());
    if (c.drainAtMs >= 0) {
      ms = c.drainAtMs;
      // The client takes what was posted and then stops reading again.
      std::thread reader([&] {
        std::vector<uint8_t> buf(65536);
        for (int64_t got = 0; got < posted;) {
          auto [k, err] = p.client->Read(std::span<uint8_t>(buf).first(size_t(std::min<int64_t>(posted - got, 65536))));
          if (err) return;
          got += int64_t(k);
        }
      });
      const bool drained = PollUntil(
          [&] {
            p.conn->doSending();
            return p.conn->QueuedBytes() == 0;
          },
          30000);
      if (!drained) p.client->Close();
      reader.join();
      ASSERT_TRUE(drained);
      ms = c.drainAtMs + 1000;
      posted += fillOverLimit(p.conn);
      ASSERT_GT(p.conn->QueuedBytes(), p.conn->QueueLimit());
    }
    ms = c.keptAtMs;
    p.conn->doSending();
    EXPECT_FALSE(p.conn->Closing()) << p.conn->GetDisReason();
    ms = c.droppedAtMs;
    p.conn->doSending();
    ASSERT_TRUE(p.conn->Closing());
    const std::string reason = p.conn->GetDisReason();
    EXPECT_TRUE(std::regex_match(
        reason, std::regex(p.conn->GetRemoteAddr() + R"( 待发送\d+字节, 超过上限102400字节已10秒, 请求断开连接)")))
        << reason;
    int lines = 0;
    for (const auto& r : cap.Records()) lines += r.level == logging::LevelWarn && r.text == "[stall]" + reason;
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(p.conn->PostSendShared(SharedBytes::Copy("late")).Text(), "连接已经关闭");
  }
}

// However fast the feed, a client may leave only so much waiting: with more
// than kMaxSharedBacklog bytes behind its queue, the next hand-over drops it.
TEST(ConcurrencyTcpServer, SharedFeedBacklogCap) {
  gnsstest::ScopedCapture cap;
  auto s = NewTcpServerEx("cap");
  auto p = loosePair(s);
  const SharedBytes mib(Bytes(size_t(kMiB), 'm'));
  int accepted = 0;
  Error err;
  while (accepted < 20) {
    err = p.conn->PostSendShared(mib);
    if (err) break;
    ++accepted;
  }
  // One hand-over of any size is taken while at most the cap waits.
  EXPECT_EQ(accepted, int(kMaxSharedBacklog / kMiB) + 1);
  ASSERT_TRUE(p.conn->Closing());
  const std::string reason = p.conn->GetDisReason();
  EXPECT_EQ(err.Text(), reason);
  EXPECT_EQ(reason, Sprintf("%s 待发送%d字节, 超过积压上限%d字节, 请求断开连接", p.conn->GetRemoteAddr(),
                            (accepted)*kMiB, kMaxSharedBacklog));
  int lines = 0;
  for (const auto& r : cap.Records()) lines += r.level == logging::LevelWarn && r.text == "[cap]" + reason;
  EXPECT_EQ(lines, 1);
}
