#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "gnss/capture_logger.h"
#include "net/tcp/test_util.h"
#include "plugin/startup_args.h"
#include "plugins/tcp_plugin_fakes.h"
#include "plugins/tcp_svr_plugin.h"
#include "tasks/monitor_center.h"
#include "tasks/poll_until.h"
#include "utils/file_path.h"

using namespace ephgate;
using namespace ephgate::plugins;
using namespace tcpplugtest;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::PollUntil;

namespace {

// The address the plugin's server listens on, once it does.
std::string listenAddr(PlgNetTCPSvr& p) {
  std::string a;
  PollUntil(
      [&] {
        auto s = p.Server();
        a = s ? s->ListenAddr() : std::string();
        return !a.empty();
      },
      5000);
  return a;
}

std::vector<std::string> onlineAddrs(const net::TcpServerPtr& s) {
  std::vector<std::string> out;
  s->RangeOnlineList([&](const net::TcpSvrConnPtr& c) {
    out.push_back(c->GetRemoteAddr());
    return true;
  });
  return out;
}

// Monitor records whose id text begins with prefix.
int monitorsWithPrefix(const std::string& prefix) {
  int n = 0;
  tasks::DefaultMonitorCenter()->recMap.Range([&](const Any& k, const Any&) {
    if (const std::string* s = k.TryStr(); s && s->rfind(prefix, 0) == 0) ++n;
    return true;
  });
  return n;
}

// Reads from a connection until n bytes came or it ends (on a task of its
// own, so a test that fails does not hang: closing the connection ends it).
class Reader {
 public:
  Reader(net::TcpConnPtr c, size_t n) : c_(std::move(c)) {
    t_ = std::thread([this, n] {
      std::vector<uint8_t> buf(16384);
      while (size().first < n) {
        auto [k, err] = c_->Read(buf);
        if (err) break;
        std::lock_guard<std::mutex> lk(mu_);
        got_.append(reinterpret_cast<const char*>(buf.data()), k);
      }
      std::lock_guard<std::mutex> lk(mu_);
      ended_ = true;
    });
  }
  ~Reader() {
    c_->Close();
    t_.join();
  }
  std::pair<size_t, bool> size() {
    std::lock_guard<std::mutex> lk(mu_);
    return {got_.size(), ended_};
  }
  std::string got() {
    std::lock_guard<std::mutex> lk(mu_);
    return got_;
  }

 private:
  net::TcpConnPtr c_;
  std::thread t_;
  std::mutex mu_;
  std::string got_;
  bool ended_ = false;
};

net::TcpConnPtr dial(const std::string& addr) { return net::DialTcp("tcp", addr, 2 * Second, nullptr).first; }

std::string pseudoRandom(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = char(g() & 0xff);
  return s;
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr size_t kStreamBytes = 128 * 1024;
#else
constexpr size_t kStreamBytes = 1024 * 1024;
#endif

}  // namespace

TEST(TcpSvrPlugin, BytesReachOutputAndEveryClient) {
  if (!tcptest::HaveProgram("socat")) GTEST_SKIP() << "socat is not installed";
  Dropper drop{"svr1", "svr1-rec", "svr1-src"};
  auto rec = Make<StreamRec>("svr1-rec", "test.tcp.rec");
  auto src = Make<Source>("svr1-src", "test.tcp.src");
  auto p = Make<PlgNetTCPSvr>(
      "svr1", "net.tcpsvr",
      R"({"addr":"127.0.0.1:0","output":{"id":"svr1-rec"},"input":{"id":"svr1-src","topic":"feed"}})");
  ASSERT_TRUE(p && rec && src);
  const std::string addr = listenAddr(*p);
  ASSERT_FALSE(addr.empty());

  tcptest::PipedProcess a({"socat", "-", "TCP:" + addr}), b({"socat", "-", "TCP:" + addr});
  ASSERT_TRUE(a.Running() && b.Running());
  ASSERT_TRUE(PollUntil([&] { return p->Server()->GetOnlineCnt() == 2; }, 5000));

  // Client bytes: one stream per connection, the connection as sender.
  a.WriteIn("from-a\n");
  b.WriteIn("from-b\n");
  ASSERT_TRUE(PollUntil([&] { return rec->Streams().size() == 2 && rec->Deliveries() >= 2; }, 5000));
  ASSERT_TRUE(PollUntil(
      [&] {
        std::set<std::string> v;
        for (auto& [k, s] : rec->Streams()) v.insert(s);
        return v == std::set<std::string>{"from-a\n", "from-b\n"};
      },
      5000));
  std::set<std::string> keys;
  for (auto& [k, s] : rec->Streams()) keys.insert(k);
  const auto online = onlineAddrs(p->Server());
  EXPECT_EQ(keys, std::set<std::string>(online.begin(), online.end()));

  // Data handed to the plugin: byte lists to every client, in order; text
  // and other values are ignored, by the data entry and by the input link.
  EXPECT_TRUE(p->DispatchData("any", Any(), Any(B("one\n")), Any()).IsNil());
  EXPECT_TRUE(p->DispatchData("any", Any(), Any(std::string("text is not sent\n")), Any()).IsNil());
  EXPECT_TRUE(p->DispatchData("any", Any(), Any::Int(7), Any()).IsNil());
  src->Publish("feed", Any(B("two\n")));
  src->Publish("feed", Any(std::string("nor is this\n")));
  src->Publish("feed", Any(B("three\n")));
  EXPECT_EQ(a.ReadOut(14, 5000), "one\ntwo\nthree\n");
  EXPECT_EQ(b.ReadOut(14, 5000), "one\ntwo\nthree\n");
  EXPECT_EQ(p->RecvSize(), 14);
}

TEST(TcpSvrPlugin, StatusPagesAndSettings) {
  auto made = CreatePlgTCPSvrFunc({Any(std::string("svr-page"))});
  ASSERT_TRUE(made.second.IsNil());
  auto p = std::dynamic_pointer_cast<PlgNetTCPSvr>(made.first);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->RealPlg(), made.first);

  auto record = [&](const std::string& addr, int64_t online, int64_t maxonline, bool active,
                    const std::string& inputEx) {
    value::SuperValue v = value::NewSVObject();
    v.SetKeyString("plugid", "svr-page");
    v.SetKeyString("uuid", plugin::GetAppUUID());
    v.SetKeyString("input-size", utils::HumanFilesizeU(uint64_t(p->RecvSize())));
    v.SetKeyString("addr", addr);
    v.SetKeyInt("online", online);
    v.SetKeyInt("maxonline", maxonline);
    v.SetKeyBool("active", active);
    v.SetKeyString("input-ex", inputEx);
    return RecordText(v);
  };

  // Before the first configuration: no server, nothing dereferenced.
  EXPECT_THAT(StatusPage(*p).body, HasSubstr(record("", 0, 0, false, "0x0")));
  Page table = StatusPage(*p, "action=1");
  EXPECT_EQ(table.code, 503);
  EXPECT_EQ(table.body, "503 none connection!\n");
  EXPECT_TRUE(p->DispatchData("", Any(), Any(B("lost")), Any()).IsNil());
  EXPECT_EQ(p->RecvSize(), 0);

  // An entry without configuration makes the server without starting it;
  // "monitor-flag" is 1 unless configured.
  ASSERT_TRUE(p->ReloadConf(value::SuperValue()).IsNil());
  ASSERT_TRUE(p->Server());
  EXPECT_FALSE(p->Server()->GetActive());
  EXPECT_EQ(p->Server()->MonitorFlag.load(), 1);
  ASSERT_TRUE(p->ReloadConf(JSON(R"({"monitor-flag":0})")).IsNil());
  EXPECT_EQ(p->Server()->MonitorFlag.load(), 0);
  ASSERT_TRUE(p->ReloadConf(JSON(R"({})")).IsNil());
  EXPECT_EQ(p->Server()->MonitorFlag.load(), 1);

  // The connection table with no client answers 503 and switches monitoring
  // on for later connections.
  ASSERT_TRUE(
      p->ReloadConf(JSON(R"({"monitor-flag":0,"maxonline":3,"addr":"127.0.0.1:0","input":{"id":"svr-page-none"}})"))
          .IsNil());
  EXPECT_EQ(p->Server()->MonitorFlag.load(), 0);
  table = StatusPage(*p, "action=1");
  EXPECT_EQ(table.code, 503);
  EXPECT_EQ(table.body, "503 none connection!\n");
  EXPECT_EQ(p->Server()->MonitorFlag.load(), 1);

  // Bytes with no client are counted and go nowhere.
  EXPECT_TRUE(p->DispatchData("", Any(), Any(B("12345")), Any()).IsNil());
  EXPECT_EQ(p->RecvSize(), 5);
  ASSERT_TRUE(p->InputEx());
  const std::string inputEx = Sprintf("0x%x", Any::Uint64(reinterpret_cast<uintptr_t>(p->InputEx().get())));
  EXPECT_THAT(StatusPage(*p).body, HasSubstr(record("127.0.0.1:0", 0, 3, true, inputEx)));

  // With a client the table lists it, monitored since the table was asked for.
  const std::string addr = listenAddr(*p);
  auto c = dial(addr);
  ASSERT_TRUE(c);
  ASSERT_TRUE(PollUntil([&] { return p->Server()->GetOnlineCnt() == 1; }, 5000));
  table = StatusPage(*p, "action=1");
  EXPECT_EQ(table.code, 200);
  EXPECT_THAT(table.body, HasSubstr("<!DOCTYPE"));
  EXPECT_THAT(table.body, HasSubstr(c->LocalAddr()));
  EXPECT_THAT(table.body, HasSubstr("连接地址"));
  EXPECT_EQ(monitorsWithPrefix("svr-page_"), 2);
  EXPECT_THAT(StatusPage(*p).body, HasSubstr(record("127.0.0.1:0", 1, 3, true, inputEx)));

  // After release: no server, no link, the same empty answers.
  p->OnObjectNotify(Any(), utils::NotifyCodeRelease, Any());
  EXPECT_FALSE(p->Server());
  EXPECT_THAT(StatusPage(*p).body, HasSubstr(record("", 0, 0, false, "0x0")));
  EXPECT_EQ(StatusPage(*p, "action=1").code, 503);
  EXPECT_EQ(monitorsWithPrefix("svr-page_"), 0);
  // A released plugin stays released.
  EXPECT_TRUE(p->ReloadConf(JSON(R"({"addr":"127.0.0.1:0"})")).IsNil());
  EXPECT_FALSE(p->Server());
  EXPECT_EQ(p->OnObjectNotify(Any(), utils::NotifyCodeConfig, Any(std::string("{}"))).second.Text(), "非法的JSON配置");
}

TEST(TcpSvrPlugin, StatusOutputReportsEveryInterval) {
  for (const std::string key : {"status-o", "status_o"}) {
    SCOPED_TRACE(key);
    const std::string id = "svr-so-" + key;
    Dropper drop{id, id + "-rec"};
    auto rec = Make<StreamRec>(id + "-rec", "test.tcp.rec");
    auto p = Make<PlgNetTCPSvr>(id, "net.tcpsvr",
                                Sprintf(R"({"addr":"127.0.0.1:0","%s":{"id":"%s-rec","interval":1}})", key, id));
    ASSERT_TRUE(p && rec);
    auto c = dial(listenAddr(*p));
    ASSERT_TRUE(c);
    ASSERT_TRUE(PollUntil([&] { return p->Server()->GetOnlineCnt() == 1; }, 5000));
    ASSERT_TRUE(PollUntil([&] { return rec->Reports().size() >= 2; }, 5000));
    const std::string want = Sprintf(R"({"plugid":"%s","online":1})", id);
    EXPECT_EQ(rec->Reports().back(), want);
    p->OnObjectNotify(Any(), utils::NotifyCodeRelease, Any());
  }
}

// The idle check runs every 5 s: a client silent for more than 2 s is gone
// after the next check.
TEST(TcpSvrPlugin, TimeoutKicksIdleClient) {
  Dropper drop{"svr-kick"};
  auto p = Make<PlgNetTCPSvr>("svr-kick", "net.tcpsvr", R"({"addr":"127.0.0.1:0","timeout-secs":2})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Server()->GetKickTimeOut(), 2);
  EXPECT_EQ(p->Server()->GetCheckTimeoutInterval(), 5 * Second);
  auto c = dial(listenAddr(*p));
  ASSERT_TRUE(c);
  net::TcpSvrConnPtr conn;
  ASSERT_TRUE(PollUntil(
      [&] {
        p->Server()->RangeOnlineList([&](const net::TcpSvrConnPtr& x) {
          conn = x;
          return true;
        });
        return conn != nullptr;
      },
      5000));
  ASSERT_TRUE(PollUntil([&] { return p->Server()->GetOnlineCnt() == 0; }, 12000));
  EXPECT_THAT(conn->GetDisReason(), HasSubstr("秒，未进行数据交互,请求断开连接"));
}

// Release while clients send and data is handed to the plugin: once release
// returns nothing more arrives anywhere, the port is closed, no client and
// no monitor record stays.
TEST(ConcurrencyTcpSvrPlugin, ReleaseWhileTrafficRuns) {
  Dropper drop{"svr-rel", "svr-rel-rec"};
  auto rec = Make<StreamRec>("svr-rel-rec", "test.tcp.rec");
  auto p = Make<PlgNetTCPSvr>("svr-rel", "net.tcpsvr", R"({"addr":"127.0.0.1:0","output":{"id":"svr-rel-rec"}})");
  ASSERT_TRUE(p && rec);
  const std::string addr = listenAddr(*p);
  auto svr = p->Server();
  std::vector<net::TcpConnPtr> conns;
  for (int i = 0; i < 3; ++i) conns.push_back(dial(addr));
  for (auto& c : conns) ASSERT_TRUE(c);
  ASSERT_TRUE(PollUntil([&] { return svr->GetOnlineCnt() == 3; }, 5000));
  EXPECT_EQ(monitorsWithPrefix("svr-rel_"), 6);

  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (auto& c : conns) {
    senders.emplace_back([&, c] {
      const std::string chunk(512, 'x');
      for (int i = 0; i < 200000 && !stop.load(); ++i) {
        if (c->Write(tcptest::AsBytes(chunk)).second) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  senders.emplace_back([&] {
    for (int i = 0; i < 200000 && !stop.load(); ++i) {
      EXPECT_TRUE(p->DispatchData("", Any(), Any(B("to-all")), Any()).IsNil());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::unique_ptr<Reader>> readers;
  for (auto& c : conns) readers.push_back(std::make_unique<Reader>(c, SIZE_MAX));
  ASSERT_TRUE(PollUntil([&] { return rec->Deliveries() > 10 && p->RecvSize() > 600; }, 5000));

  // The framework's release: an entry of no type for the id.
  Drop("svr-rel");
  EXPECT_TRUE(p->IsRelease());
  EXPECT_FALSE(plugin::FindPluginByID("svr-rel"));
  const int64_t deliveries = rec->Deliveries();
  const int64_t handed = p->RecvSize();
  EXPECT_EQ(svr->GetOnlineCnt(), 0u);
  EXPECT_FALSE(svr->GetActive());
  EXPECT_EQ(monitorsWithPrefix("svr-rel_"), 0);
  EXPECT_FALSE(dial(addr)) << "the port still takes connections";
  for (auto& r : readers) EXPECT_TRUE(PollUntil([&] { return r->size().second; }, 5000)) << "a client stays";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rec->Deliveries(), deliveries);
  EXPECT_EQ(p->RecvSize(), handed);
  stop.store(true);
  for (auto& t : senders) t.join();
}

// Eight clients each send their own pseudo-random stream, and one stream
// handed to the plugin in random pieces goes to all eight: every stream
// arrives whole and in order.
TEST(ConcurrencyTcpSvrPlugin, EightStreamsWholeAndInOrder) {
  Dropper drop{"svr-load", "svr-load-rec"};
  auto rec = Make<StreamRec>("svr-load-rec", "test.tcp.rec");
  auto p = Make<PlgNetTCPSvr>("svr-load", "net.tcpsvr", R"({"addr":"127.0.0.1:0","output":{"id":"svr-load-rec"}})");
  ASSERT_TRUE(p && rec);
  const std::string addr = listenAddr(*p);
  auto svr = p->Server();
  constexpr int kClients = 8;
  std::vector<net::TcpConnPtr> conns;
  for (int i = 0; i < kClients; ++i) conns.push_back(dial(addr));
  for (auto& c : conns) ASSERT_TRUE(c);
  ASSERT_TRUE(PollUntil([&] { return svr->GetOnlineCnt() == kClients; }, 5000));
  const auto t0 = std::chrono::steady_clock::now();

  // Clients to the output link.
  std::vector<std::string> up;
  for (int i = 0; i < kClients; ++i) up.push_back(pseudoRandom(kStreamBytes, 1000 + i));
  std::vector<std::thread> senders;
  for (int i = 0; i < kClients; ++i) {
    senders.emplace_back([&, i] {
      std::mt19937 g(i);
      size_t off = 0;
      while (off < up[i].size()) {
        const size_t n = std::min<size_t>(1 + g() % 8192, up[i].size() - off);
        if (conns[i]->Write(tcptest::AsBytes(up[i]).subspan(off, n)).second) return;
        off += n;
      }
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(PollUntil(
      [&] {
        for (auto& c : conns)
          if (rec->StreamSize(c->LocalAddr()) < kStreamBytes) return false;
        return true;
      },
      60000));
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(rec->Stream(conns[i]->LocalAddr()) == up[i]) << "client " << i;

  // The plugin to every client. The plugin has no back-pressure of its own,
  // so the test hands a piece only while the send queues have room.
  std::vector<std::unique_ptr<Reader>> readers;
  for (auto& c : conns) readers.push_back(std::make_unique<Reader>(c, kStreamBytes));
  const std::string down = pseudoRandom(kStreamBytes, 77);
  std::mt19937 g(5);
  size_t off = 0;
  auto queued = [&] {
    int64_t most = 0;
    svr->RangeOnlineList([&](const net::TcpSvrConnPtr& c) {
      most = std::max(most, c->QueuedBytes());
      return true;
    });
    return most;
  };
  while (off < down.size() && tcptest::ElapsedMs(t0) < 60000) {
    if (queued() > 64 * 1024) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const size_t n = std::min<size_t>(1 + g() % 8192, down.size() - off);
    EXPECT_TRUE(p->DispatchData("", Any(), Any(Bytes(down.begin() + off, down.begin() + off + n)), Any()).IsNil());
    off += n;
  }
  ASSERT_EQ(off, down.size());
  for (auto& r : readers) EXPECT_TRUE(PollUntil([&] { return r->size().first >= kStreamBytes; }, 60000));
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(readers[i]->got() == down) << "client " << i;
  EXPECT_EQ(svr->GetOnlineCnt(), uint32_t(kClients)) << "a client was dropped";
  std::cout << "[ figures ] " << kClients << " x " << kStreamBytes << " bytes each way in " << tcptest::ElapsedMs(t0)
            << " ms\n";
}

namespace {

// A client that connects and never reads, with a small receive buffer so
// that little of what is sent to it hides in the sockets.
class StalledClient {
 public:
  explicit StalledClient(const std::string& addr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) {
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      char ip[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
      local_ = std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
    }
  }
  ~StalledClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  const std::string& LocalAddr() const { return local_; }

 private:
  int fd_ = -1;
  std::string local_;
};

net::TcpSvrConnPtr connFrom(const net::TcpServerPtr& s, const std::string& peer) {
  net::TcpSvrConnPtr found;
  s->RangeOnlineList([&](const net::TcpSvrConnPtr& c) {
    if (c->GetRemoteAddr() == peer) found = c;
    return !found;
  });
  return found;
}

// Freezes the clock of the plugin's server for connections made from now on,
// so the stall rule's ten seconds never pass on a loaded machine.
void freezeClock(PlgNetTCPSvr& p) {
  const Time t0 = Now();
  p.Server()->ConfigClock([t0] { return t0; });
}

}  // namespace

// One hand-over larger than a client's queue limit, then 128 KB bursts: all
// ten clients get every byte in order and none is dropped.
TEST(TcpSvrPlugin, BurstsLargerThanTheQueueReachEveryClient) {
  Dropper drop{"svr-burst"};
  auto p = Make<PlgNetTCPSvr>("svr-burst", "net.tcpsvr", R"({"addr":"127.0.0.1:0"})");
  ASSERT_TRUE(p);
  const std::string addr = listenAddr(*p);
  freezeClock(*p);
  constexpr int kClients = 10;
  std::vector<std::string> bursts{pseudoRandom(101 * 1024, 1)};
  for (uint32_t i = 0; i < 7; ++i) bursts.push_back(pseudoRandom(128 * 1024, 2 + i));
  std::string all;
  for (const auto& b : bursts) all += b;
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < kClients; ++i) {
    auto c = dial(addr);
    ASSERT_TRUE(c);
    readers.push_back(std::make_unique<Reader>(c, all.size()));
  }
  ASSERT_TRUE(PollUntil([&] { return p->Server()->GetOnlineCnt() == kClients; }, 5000));
  for (const auto& b : bursts) EXPECT_TRUE(p->DispatchData("", Any(), Any(B(b)), Any()).IsNil());
  for (auto& r : readers) {
    EXPECT_TRUE(PollUntil([&] { return r->size().first >= all.size(); }, 60000));
    EXPECT_TRUE(r->got() == all) << "bytes lost or out of order";
  }
  EXPECT_EQ(p->Server()->GetOnlineCnt(), uint32_t(kClients)) << "a client was dropped";
  EXPECT_EQ(p->RecvSize(), int64_t(all.size()));
}

// Bursts of 128 KB, each taken whole by five readers before the clock moves
// one second on; a sixth client never reads. It is dropped with a warning
// that names it and why; the readers stay and keep every byte in order.
TEST(TcpSvrPlugin, StalledClientDroppedReadersKeepEveryByte) {
  gnsstest::ScopedCapture cap;
  Dropper drop{"svr-stall"};
  auto p = Make<PlgNetTCPSvr>("svr-stall", "net.tcpsvr", R"({"addr":"127.0.0.1:0"})");
  ASSERT_TRUE(p);
  const std::string addr = listenAddr(*p);
  auto svr = p->Server();
  const Time t0 = Now();
  std::atomic<int64_t> secs{0};
  svr->ConfigClock([&] { return t0.Add(Second * secs.load()); });
  constexpr int kReaders = 5;
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < kReaders; ++i) {
    auto c = dial(addr);
    ASSERT_TRUE(c);
    readers.push_back(std::make_unique<Reader>(c, SIZE_MAX));
  }
  StalledClient stalled(addr);
  ASSERT_TRUE(stalled.Ok());
  ASSERT_TRUE(PollUntil([&] { return svr->GetOnlineCnt() == kReaders + 1; }, 5000));
  const auto stalledConn = connFrom(svr, stalled.LocalAddr());
  ASSERT_TRUE(stalledConn);

  std::string all;
  auto burst = [&](uint32_t seed) {
    const std::string b = pseudoRandom(128 * 1024, seed);
    all += b;
    EXPECT_TRUE(p->DispatchData("", Any(), Any(B(b)), Any()).IsNil());
    for (auto& r : readers) ASSERT_TRUE(PollUntil([&] { return r->size().first >= all.size(); }, 60000));
  };
  // The stalled client's sockets fill within a few bursts; from then on it
  // stays over its limit and goes ten seconds later.
  uint32_t seed = 100;
  for (int i = 0; i < 200 && !stalledConn->Closing(); ++i) {
    burst(seed++);
    secs.fetch_add(1);
    PollUntil([&] { return stalledConn->Closing(); }, 50);
  }
  ASSERT_TRUE(PollUntil([&] { return stalledConn->Closing(); }, 10000));
  const std::string reason = stalledConn->GetDisReason();
  EXPECT_THAT(reason, HasSubstr(stalled.LocalAddr() + " 待发送"));
  EXPECT_THAT(reason, HasSubstr("字节, 超过上限102400字节已1"));
  ASSERT_TRUE(PollUntil(
      [&] {
        for (const auto& r : cap.Records())
          if (r.level == logging::LevelWarn && r.text == "[svr-stall]" + reason) return true;
        return false;
      },
      5000));
  ASSERT_TRUE(PollUntil([&] { return svr->GetOnlineCnt() == kReaders; }, 5000));
  // The readers go on.
  burst(seed++);
  for (int i = 0; i < kReaders; ++i) EXPECT_TRUE(readers[i]->got() == all) << "reader " << i;
  EXPECT_EQ(svr->GetOnlineCnt(), uint32_t(kReaders));
}

// A feed through "net.tcpclt" into "net.tcpsvr", written by the remote peer
// as fast as it can: twenty readers get every byte in order, none dropped.
TEST(ConcurrencyTcpSvrPlugin, FeedThroughTcpCltReachesEveryReader) {
  Dropper drop{"svr-road-clt", "svr-road"};
  tcptest::AcceptingPeer feeder;
  auto p = Make<PlgNetTCPSvr>("svr-road", "net.tcpsvr", R"({"addr":"127.0.0.1:0"})");
  ASSERT_TRUE(p);
  const std::string addr = listenAddr(*p);
  freezeClock(*p);
  constexpr int kReaders = 20;
  const std::string feed = pseudoRandom(4 * kStreamBytes, 9);
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < kReaders; ++i) {
    auto c = dial(addr);
    ASSERT_TRUE(c);
    readers.push_back(std::make_unique<Reader>(c, feed.size()));
  }
  ASSERT_TRUE(PollUntil([&] { return p->Server()->GetOnlineCnt() == kReaders; }, 5000));
  auto clt = Make<Object>("svr-road-clt", "net.tcpclt",
                          Sprintf(R"({"remoteaddr":"%s","output":{"id":"svr-road"}})", feeder.Addr()));
  ASSERT_TRUE(clt);
  ASSERT_TRUE(PollUntil([&] { return feeder.Count() == 1; }, 10000));
  ASSERT_FALSE(feeder.Conn(0)->Write(tcptest::AsBytes(feed)).second);
  for (auto& r : readers) {
    EXPECT_TRUE(PollUntil([&] { return r->size().first >= feed.size(); }, 60000));
    EXPECT_TRUE(r->got() == feed) << "bytes lost or out of order";
  }
  EXPECT_EQ(p->Server()->GetOnlineCnt(), uint32_t(kReaders)) << "a reader was dropped";
  EXPECT_EQ(p->RecvSize(), int64_t(feed.size()));
}

// A reload to a new address stops the old listener: when it returns, no
// client of the old one, connected before or dialling as it ran, is left
// connected, and the old port refuses.
TEST(ConcurrencyTcpSvrPlugin, ReloadToNewAddressLeavesNoOldClient) {
  Dropper drop{"svr-move"};
  auto p = Make<PlgNetTCPSvr>("svr-move", "net.tcpsvr", R"({"addr":"127.0.0.1:0"})");
  ASSERT_TRUE(p);
  const std::string old = listenAddr(*p);
  ASSERT_FALSE(old.empty());
  const int oldPort = std::stoi(old.substr(old.rfind(':') + 1));
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) fds.push_back(tcptest::DialAndSend(oldPort));
  for (const int fd : fds) ASSERT_GE(fd, 0);
  ASSERT_TRUE(PollUntil([&] { return p->Server()->GetOnlineCnt() == 3; }, 5000));
  std::atomic<bool> reloaded{false};
  std::vector<int> late;
  std::thread dialer([&] {
    while (!reloaded.load()) {
      if (const int fd = tcptest::DialAndSend(oldPort); fd >= 0) late.push_back(fd);
    }
  });
  const std::string moved = tcptest::Loopback(tcptest::FreePort());
  const bool made = Make<PlgNetTCPSvr>("svr-move", "net.tcpsvr", Sprintf(R"({"addr":"%s"})", moved)) != nullptr;
  const uint32_t online = p->Server()->GetOnlineCnt();
  reloaded.store(true);
  dialer.join();
  ASSERT_TRUE(made);
  EXPECT_EQ(online, 0u) << "old clients still online after the reload";
  EXPECT_EQ(p->Server()->GetAddr(), moved);
  const int again = tcptest::DialRaw(oldPort);
  EXPECT_LT(again, 0) << "the old port still takes connections";
  if (again >= 0) close(again);
  fds.insert(fds.end(), late.begin(), late.end());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (const int fd : fds) {
    EXPECT_TRUE(tcptest::ReadsToEnd(fd, deadline)) << "a client of the old listener stays";
    close(fd);
  }
  ASSERT_EQ(listenAddr(*p), moved);
  const int fresh = tcptest::DialRaw(std::stoi(moved.substr(moved.rfind(':') + 1)));
  EXPECT_GE(fresh, 0);
  if (fresh >= 0) close(fresh);
}
