#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <thread>

#include <sys/ioctl.h>

#include "gnss/nmea.h"
#include "net/tcp/test_util.h"
#include "plugin/startup_args.h"
#include "plugins/tcp_clt_plugin.h"
#include "plugins/tcp_plugin_fakes.h"
#include "tasks/monitor_center.h"
#include "tasks/poll_until.h"

using namespace ephgate;
using namespace ephgate::plugins;
using namespace tcpplugtest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::PollUntil;

namespace {

// socat listening on a free loopback port for one connection: what the
// client writes comes out of its output, what the test writes to its input
// goes to the client.
class SocatListener {
 public:
  SocatListener()
      : port_(tcptest::FreePort()),
        proc_({"socat", "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr", "-"}) {}
  std::string Addr() const { return tcptest::Loopback(port_); }
  tcptest::PipedProcess& Proc() { return proc_; }

 private:
  int port_;
  tcptest::PipedProcess proc_;
};

// A loopback listener whose one connection is never read: it tells how many
// bytes the client has written into it so far.
class SilentPeer {
 public:
  SilentPeer() : fd_(tcptest::ListenLoopback(1, SOCK_NONBLOCK, port_)) {}
  ~SilentPeer() {
    if (conn_ >= 0) close(conn_);
    close(fd_);
  }
  std::string Addr() const { return tcptest::Loopback(port_); }
  // Bytes waiting unread in the accepted connection (0 before it came).
  int Unread() {
    if (conn_ < 0) conn_ = accept(fd_, nullptr, nullptr);
    int n = 0;
    if (conn_ >= 0) ioctl(conn_, FIONREAD, &n);
    return n;
  }

 private:
  int port_ = 0;
  int fd_ = -1;
  int conn_ = -1;
};

// A client plugin whose client redials every 100 ms (the test's pace).
std::shared_ptr<PlgNetTcpClt> quickClient(const std::string& id) {
  auto p = NewProjTcpClientPlug(id);
  p->SetPlugID(id);
  EXPECT_TRUE(p->ReloadConf(value::SuperValue()) == utils::UnChangedErr);
  p->Client()->ConfigPollInterval(100 * Millisecond);
  return p;
}

// Seconds between two UTC times of day given as hhmmss, across midnight.
int secondsApart(const std::string& a, const std::string& b) {
  auto secs = [](const std::string& t) {
    return std::stoi(t.substr(0, 2)) * 3600 + std::stoi(t.substr(2, 2)) * 60 + std::stoi(t.substr(4, 2));
  };
  int d = std::abs(secs(a) - secs(b));
  return std::min(d, 86400 - d);
}

std::string utcNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[8];
  std::strftime(buf, sizeof buf, "%H%M%S", &tm);
  return buf;
}

// pynmea2's reading of the sentence's time (hhmmss), "" when it refuses it;
// nullopt when pynmea2 cannot run here.
std::optional<std::string> pynmea2Time(const std::string& sentence) {
  if (std::system("/usr/bin/python3 -c 'import pynmea2' >/dev/null 2>&1") != 0) return std::nullopt;
  const std::string cmd =
      "/usr/bin/python3 -c 'import sys, pynmea2\n"
      "m = pynmea2.parse(sys.argv[1], check=True)\n"
      "print(m.timestamp.strftime(\"%H%M%S\"))' '" +
      sentence + "' 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return std::nullopt;
  char buf[64] = {0};
  std::string out = fgets(buf, sizeof buf, f) ? buf : "";
  pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

TEST(TcpCltPlugin, BytesBothWaysWithSocatPeer) {
  if (!tcptest::HaveProgram("socat")) GTEST_SKIP() << "socat is not installed";
  Dropper drop{"clt1", "clt1-rec", "clt1-src"};
  auto rec = Make<StreamRec>("clt1-rec", "test.tcp.rec");
  auto src = Make<Source>("clt1-src", "test.tcp.src");
  SocatListener peer;
  ASSERT_TRUE(peer.Proc().Running());
  auto p = Make<PlgNetTcpClt>(
      "clt1", "net.tcpclt",
      Sprintf(R"({"remoteaddr":"%s","output":{"id":"clt1-rec"},"input":{"id":"clt1-src","topic":"feed"}})",
              peer.Addr()));
  ASSERT_TRUE(p && rec && src);
  // The client redials once a second until socat listens.
  ASSERT_TRUE(PollUntil([&] { return p->ConnN() == 1; }, 30000));

  peer.Proc().WriteIn("from-peer\n");
  ASSERT_TRUE(PollUntil([&] { return rec->Stream("nil") == "from-peer\n"; }, 30000));
  EXPECT_EQ(rec->Streams().size(), 1u) << "received bytes carry no sender";

  src->Publish("feed", Any(B("one\n")));
  src->Publish("feed", Any(std::string("text is not written\n")));
  src->Publish("feed", Any(B("two\n")));
  EXPECT_EQ(peer.Proc().ReadOut(8, 5000), "one\ntwo\n");
}

// What each configuration answers, and what it does to the client.
TEST(TcpCltPlugin, ConfigurationResults) {
  tcptest::AcceptingPeer a, b;
  auto p = quickClient("clt-conf");
  EXPECT_FALSE(p->Client()->Active()) << "no address, not started";
  utils::RegisterFactoryVarFunc("tcpclt.test.addr",
                                [addr = a.Addr()](const Any&, const AnyList&) { return Any(addr); });

  struct Case {
    std::string conf;
    bool unchanged;
  };
  const std::vector<Case> cases = {
      {R"({})", true},
      {R"({"remoteaddr":""})", true},
      {Sprintf(R"({"remoteaddr":"%s"})", a.Addr()), false},
      {Sprintf(R"({"remoteaddr":"%s"})", a.Addr()), true},
      {R"({"remoteaddr":"$$tcpclt.test.addr$$"})", true},
  };
  for (const auto& c : cases) {
    Error err = p->ReloadConf(JSON(c.conf));
    EXPECT_EQ(err == utils::UnChangedErr, c.unchanged) << c.conf;
    if (!c.unchanged) {
      EXPECT_TRUE(err.IsNil()) << c.conf;
    }
  }
  EXPECT_TRUE(p->Client()->Active());
  ASSERT_TRUE(PollUntil([&] { return p->ConnN() == 1; }, 30000));
  EXPECT_TRUE(PollUntil([&] { return a.Count() == 1; }, 30000));

  // A new address on the running client: it leaves with "配置改变" and
  // connects to the new one.
  EXPECT_TRUE(p->ReloadConf(JSON(Sprintf(R"({"remoteaddr":"%s"})", b.Addr()))).IsNil());
  ASSERT_TRUE(PollUntil([&] { return p->ConnN() == 2; }, 30000));
  EXPECT_THAT(p->LastDis(), HasSubstr("]配置改变"));
  EXPECT_TRUE(PollUntil([&] { return b.Count() == 1; }, 30000));
  EXPECT_EQ(a.Count(), 1u);
  EXPECT_EQ(p->Client()->GetRemoteAddr(), b.Addr());

  value::SuperValue v = value::NewSVObject();
  v.SetKeyString("plugid", "clt-conf");
  v.SetKeyString("uuid", plugin::GetAppUUID());
  v.SetKeyString("remote-addr", b.Addr());
  v.SetKeyString("recv-monitor", p->Client()->RecvMonitor->Info());
  v.SetKeyInt("conn-n", 2);
  v.SetKeyString("lastdis", p->LastDis());
  EXPECT_THAT(StatusPage(*p).body, HasSubstr(RecordText(v)));
  p->OnObjectNotify(Any(), utils::NotifyCodeRelease, Any());
}

// Before the first configuration and after release there is no client: the
// page shows an empty address and no connections.
TEST(TcpCltPlugin, StatusWithoutClient) {
  auto made = CreateTcpClientPlugFunc({Any(std::string("clt-page"))});
  ASSERT_TRUE(made.second.IsNil());
  auto p = std::dynamic_pointer_cast<PlgNetTcpClt>(made.first);
  ASSERT_TRUE(p);
  p->SetPlugID("clt-page");
  auto page = [&](const std::string& lastdis) {
    value::SuperValue v = value::NewSVObject();
    v.SetKeyString("plugid", "clt-page");
    v.SetKeyString("uuid", plugin::GetAppUUID());
    v.SetKeyString("remote-addr", "");
    v.SetKeyString("recv-monitor", "");
    v.SetKeyInt("conn-n", 0);
    v.SetKeyString("lastdis", lastdis);
    return RecordText(v);
  };
  Page before = StatusPage(*p);
  EXPECT_EQ(before.code, 200);
  EXPECT_THAT(before.body, HasSubstr(page("")));
  EXPECT_TRUE(p->onNmeaTick()) << "a tick without a client does nothing and goes on";

  tcptest::AcceptingPeer a;
  EXPECT_TRUE(p->ReloadConf(JSON(Sprintf(R"({"remoteaddr":"%s"})", a.Addr()))).IsNil());
  ASSERT_TRUE(PollUntil([&] { return p->ConnN() == 1; }, 30000));
  auto mon = p->Client()->RecvMonitor;
  EXPECT_TRUE(tasks::DefaultMonitorCenter()->recMap.Get(Any(mon)).IsNil() == false);
  p->OnObjectNotify(Any(), utils::NotifyCodeRelease, Any());
  EXPECT_FALSE(p->Client());
  EXPECT_FALSE(tasks::DefaultMonitorCenter()->recMap.Get(Any(mon)).IsNil() == false) << "the monitor stays registered";
  EXPECT_THAT(StatusPage(*p).body, HasSubstr(page(p->LastDis())));
  EXPECT_TRUE(p->ReloadConf(JSON(Sprintf(R"({"remoteaddr":"%s"})", a.Addr()))) == utils::UnChangedErr);
  EXPECT_FALSE(p->Client()) << "a released plugin stays released";
  EXPECT_FALSE(p->onNmeaTick());
}

// The configured sentence every interval: a sentence that parses goes out
// with the current UTC time of day, a fresh checksum and CR LF; one that does
// not goes out as it is.
TEST(TcpCltPlugin, NmeaSentences) {
  if (!tcptest::HaveProgram("socat")) GTEST_SKIP() << "socat is not installed";
  const std::string gga = "$GPGGA,123519.25,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*4F";
  const std::string txt = "$GPTXT,01,01,02,too few fields*6B";

  {
    SocatListener peer;
    auto p = quickClient("clt-nmea-gga");
    p->ConfigNmeaInterval(200 * Millisecond);
    ASSERT_TRUE(p->ReloadConf(JSON(Sprintf(R"({"remoteaddr":"%s","nmea":"%s"})", peer.Addr(), gga))).IsNil());
    const std::string got = peer.Proc().ReadOut(2 * (gga.size() - 3 + 2), 8000);
    const size_t end = got.find("\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    const std::string line = got.substr(0, end);
    const std::string now = utcNow();
    ASSERT_THAT(line, StartsWith("$GPGGA,"));
    const std::string hhmmss = line.substr(7, 6);
    EXPECT_LE(secondsApart(hhmmss, now), 10) << line;
    EXPECT_EQ(line.substr(13, line.size() - 16), ",4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
    const std::string body = line.substr(1, line.size() - 4);
    EXPECT_EQ(line.substr(line.size() - 3), Sprintf("*%02X", Any::Int(gnss::NMEA::CRC(body))));
    EXPECT_THAT(got.substr(end + 2), StartsWith("$GPGGA,")) << "one sentence per interval";
    auto py = pynmea2Time(line);
    p->OnObjectNotify(Any(), utils::NotifyCodeRelease, Any());
    if (!py) GTEST_SKIP() << "/usr/bin/python3 with pynmea2 is not available for the cross-check";
    EXPECT_EQ(*py, hhmmss) << "pynmea2 refused " << line;
  }
  {
    SocatListener peer;
    auto p = quickClient("clt-nmea-txt");
    p->ConfigNmeaInterval(200 * Millisecond);
    ASSERT_TRUE(p->ReloadConf(JSON(Sprintf(R"({"remoteaddr":"%s","nmea":"%s"})", peer.Addr(), txt))).IsNil());
    const std::string got = peer.Proc().ReadOut(2 * txt.size(), 8000);
    EXPECT_THAT(got, StartsWith(txt + txt));
    EXPECT_EQ(got.find("\r\n"), std::string::npos);
    p->OnObjectNotify(Any(), utils::NotifyCodeRelease, Any());
  }
}

// Release while the NMEA task and input deliveries write: afterwards the
// connection is closed, nothing more is written and no redial follows.
TEST(ConcurrencyTcpCltPlugin, ReleaseStopsEverything) {
  Dropper drop{"clt-rel-src"};
  auto src = Make<Source>("clt-rel-src", "test.tcp.src");
  tcptest::AcceptingPeer peer;
  auto p = quickClient("clt-rel");
  p->ConfigNmeaInterval(100 * Millisecond);
  ASSERT_TRUE(
      p
          ->ReloadConf(JSON(Sprintf(
              R"({"remoteaddr":"%s","nmea":"$GPGGA,1,2,3,4,5,6,7,8,9,10,11,12,13,14*00","input":{"id":"clt-rel-src","topic":"t"}})",
              peer.Addr())))
          .IsNil());
  ASSERT_TRUE(PollUntil([&] { return peer.Count() == 1; }, 30000));
  auto conn = peer.Conn(0);

  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (int i = 0; i < 100000 && !stop.load(); ++i) {
      src->Publish("t", Any(B("input;")));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::atomic<size_t> got{0};
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto [n, err] = conn->Read(buf);
      if (err) break;
      got.fetch_add(n);
    }
    ended.store(true);
  });
  ASSERT_TRUE(PollUntil([&] { return got.load() > 1000; }, 30000));

  p->OnObjectNotify(Any(), utils::NotifyCodeRelease, Any());
  const bool closed = PollUntil([&] { return ended.load(); }, 5000);
  if (!closed) conn->Close();
  EXPECT_TRUE(closed) << "the connection stays open after release";
  const size_t total = got.load();
  // Several redial intervals: no new connection comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(peer.Count(), 1u);
  EXPECT_EQ(got.load(), total);
  EXPECT_FALSE(p->onNmeaTick()) << "the NMEA task goes on after release";
  stop.store(true);
  feeder.join();
  reader.join();
}

// A peer that reads nothing: input deliveries block in their write until the
// socket takes more. Release still returns at once and ends those writes.
TEST(ConcurrencyTcpCltPlugin, ReleaseEndsAStuckWrite) {
  Dropper drop{"clt-stuck-src"};
  auto src = Make<Source>("clt-stuck-src", "test.tcp.src");
  SilentPeer peer;
  auto p = quickClient("clt-stuck");
  ASSERT_TRUE(
      p->ReloadConf(JSON(Sprintf(R"({"remoteaddr":"%s","input":{"id":"clt-stuck-src","topic":"t"}})", peer.Addr())))
          .IsNil());
  ASSERT_TRUE(PollUntil([&] { return p->ConnN() == 1; }, 30000));
  std::atomic<int> published{0};
  std::thread feeder([&] {
    const Bytes big(4 * 1024 * 1024, 'x');
    for (int i = 0; i < 8; ++i) {
      src->Publish("t", Any(big));
      published.fetch_add(1);
    }
  });
  // Writing has begun. The 32 MiB cannot all fit in the socket buffers, so
  // a write is stuck now or will be before the last delivery.
  ASSERT_TRUE(PollUntil([&] { return peer.Unread() > 0; }, 30000));
  EXPECT_LT(published.load(), 8) << "the peer took everything; nothing was stuck";
  const auto t0 = std::chrono::steady_clock::now();
  p->OnObjectNotify(Any(), utils::NotifyCodeRelease, Any());
  // A stuck write would wait forever; seconds leave room for a loaded machine.
  EXPECT_LT(tcptest::ElapsedMs(t0), 10000) << "release waited for a stuck write";
  feeder.join();
  EXPECT_EQ(published.load(), 8);
}
