// The frame layer and the reconnecting client against python3-websockets
// servers on 127.0.0.1.
#include "net/ws/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "gnss/capture_logger.h"
#include "net/ws/peer.h"
#include "net/ws/topic_client.h"
#include "tasks/poll_until.h"

namespace ephgate::net {
namespace {

using testutil::PollUntil;
using testutil::TestGate;
using wstest::PyPeer;

std::string wsURL(int port, const std::string& path = "/t") { return "ws://127.0.0.1:" + std::to_string(port) + path; }

// Runs a client's loop on a thread of its own; stops and joins it when it goes.
class Running {
 public:
  explicit Running(std::shared_ptr<WsClient> c) : c_(std::move(c)) {
    th_ = std::thread([c = c_] { c->Start(); });
  }
  ~Running() { StopAndJoin(); }
  void StopAndJoin() {
    if (!th_.joinable()) return;
    c_->Stop();
    th_.join();
  }

 private:
  std::shared_ptr<WsClient> c_;
  std::thread th_;
};

std::shared_ptr<WsClient> fastClient(const std::string& url) {
  auto c = NewWsClient(url, WsOriginFromURL(url));
  c->Options.reconnect_pause = 30 * Second;  // a pause would show as a missed deadline
  c->Options.dial.timeout = 5 * Second;
  return c;
}

TEST(WsOrigin, DerivedFromURL) {
  const struct {
    const char* url;
    const char* origin;
  } cases[] = {
      {"ws://h.example:8080/a/b?x=1", "http://h.example:8080"},
      {"wss://h.example/a", "https://h.example"},
      {"ws://h", "http://h"},
      {"h.example:1/x", "http://h.example:1"},
      {"http://h/x", "http://http:"},
      {"", "http://"},
  };
  for (const auto& c : cases) EXPECT_EQ(WsOriginFromURL(c.url), c.origin) << c.url;
}

TEST(WsConnFrames, WithoutConnection) {
  EXPECT_EQ(ReceiveMessage(nullptr).err.Text(), "尚未建立连接");
  EXPECT_EQ(SendWsMessage(nullptr, WsTextMessage, std::string_view("x")).Text(), "尚未建立连接");
  auto c = NewWsClient("ws://127.0.0.1:1/", "");
  EXPECT_EQ(c->SendMsg(WsTextMessage, std::string_view("x")).Text(), "尚未建立连接...");
}

TEST(WsConnFrames, DialErrors) {
  const char* bad[] = {"http://127.0.0.1/", "ws://", "ws://[::1/x"};
  for (const char* u : bad) {
    auto [c, err] = WsDial(u, "http://x", WsDialOptions{});
    EXPECT_FALSE(c) << u;
    EXPECT_TRUE(err) << u;
  }
  WsDialCancel cancel;
  cancel.Cancel();
  auto [c, err] = WsDial("ws://127.0.0.1:9/", "http://x", WsDialOptions{}, &cancel);
  EXPECT_FALSE(c);
  EXPECT_EQ(err.Text(), "连接已取消");
}

TEST(WsConnFrames, EchoOriginAndPongPayload) {
  SKIP_WITHOUT_WS_PEERS();
  PyPeer srv;
  ASSERT_GT(srv.StartServer(wstest::kServerScript, {"ping", "pay-123"}), 0);
  auto [c, err] = WsDial(wsURL(srv.Port(), "/p/q?x=1"), "http://origin.test:5", WsDialOptions{});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(c->LocationURL(), wsURL(srv.Port(), "/p/q?x=1"));
  EXPECT_EQ(c->RemoteAddr(), "127.0.0.1:" + std::to_string(srv.Port()));
  std::atomic<int> controls{0};
  c->SetControlCallback([&] { controls++; });
  // The server's ping is answered inside our read, before its echo arrives.
  ASSERT_FALSE(c->Write(WsTextMessage, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hi"), 2)));
  WsConn::Frame f = c->Read();
  ASSERT_FALSE(f.err) << f.err.Text();
  EXPECT_EQ(f.type, WsTextMessage);
  EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), "hi");
  EXPECT_TRUE(srv.WaitPrefix("PONG ok"));
  EXPECT_GE(controls.load(), 1);
  EXPECT_TRUE(srv.WaitPrefix("CONN 1 http://origin.test:5 /p/q?x=1"));
  // Control frames above 125 bytes and unknown types are refused before writing.
  const std::string big(126, 'p');
  EXPECT_TRUE(SendWsMessage(c, WsPingMessage, big));
  EXPECT_TRUE(SendWsMessage(c, 3, std::string_view("x")));
  c->Close();
  EXPECT_TRUE(c->Read().err);
}

TEST(WsConnFrames, MessageAboveCapClosesWith1009) {
  SKIP_WITHOUT_WS_PEERS();
  PyPeer srv;
  ASSERT_GT(srv.StartServer(wstest::kServerScript, {"big", "4096"}), 0);
  WsDialOptions o;
  o.limits.read_message_max = 1024;
  auto [c, err] = WsDial(wsURL(srv.Port()), "http://x", o);
  ASSERT_FALSE(err) << err.Text();
  WsConn::Frame f = c->Read();
  EXPECT_TRUE(f.err);
  EXPECT_TRUE(srv.WaitPrefix("CLOSED 1009"));
}

TEST(WsConnFrames, ReentryGuard) {
  WsConnEx ex(nullptr);
  ex.sendingflag.store(1);
  EXPECT_EQ(ex.SendPingMessage().Text(), "发送失败,多线程重入!");
  ex.sendingflag.store(0);
  EXPECT_EQ(ex.SendPingMessage().Text(), "尚未建立连接");
  EXPECT_EQ(ex.sendingflag.load(), 0u);
  EXPECT_FALSE(ex.CheckTimeOut(10 * Second));
  ex.lastRecvT.Store(Now().Add(-11 * Second));
  EXPECT_TRUE(ex.CheckTimeOut(10 * Second));
}

TEST(ConcurrencyWsClient, EmptyURLNeverDials) {
  auto c = NewWsClient("", "");
  c->Options.reconnect_pause = 20 * Millisecond;
  std::atomic<int> errs{0};
  std::string last;
  std::mutex mu;
  c->OnConnectErr = [&](WsClient&, const Error& e) {
    std::lock_guard<std::mutex> lk(mu);
    last = e.Text();
    errs++;
  };
  {
    Running r(c);
    ASSERT_TRUE(PollUntil([&] { return errs.load() >= 3; }));
  }
  EXPECT_EQ(last, "缺少连接参数requrl");
  EXPECT_EQ(c->conn_n.load(), 0);
  EXPECT_EQ(c->startflag.load(), 0);
}

TEST(ConcurrencyWsClient, StartTwiceWarnsAndKeepsTheLoop) {
  SKIP_WITHOUT_WS_PEERS();
  PyPeer srv;
  ASSERT_GT(srv.StartServer(wstest::kServerScript, {"echo"}), 0);
  auto c = fastClient(wsURL(srv.Port()));
  Running r(c);
  ASSERT_TRUE(PollUntil([&] { return c->IsConnected(); }));
  gnsstest::ScopedCapture cap;
  c->Start();  // returns at once
  EXPECT_EQ(c->startflag.load(), 1);
  EXPECT_TRUE(c->IsConnected());
  int warns = 0;
  for (const auto& rec : cap.Records()) {
    if (rec.text == wsURL(srv.Port()) + "已经启动,不要重复开启") warns++;
  }
  EXPECT_EQ(warns, 1);
  EXPECT_EQ(c->RemoteAddr(), wsURL(srv.Port()));
}

TEST(ConcurrencyWsClient, ServerCloseRedialsAtOnce) {
  SKIP_WITHOUT_WS_PEERS();
  PyPeer srv;
  ASSERT_GT(srv.StartServer(wstest::kServerScript, {"close"}), 0);
  auto c = fastClient(wsURL(srv.Port()));
  std::atomic<int> dis{0}, connects{0};
  c->OnDis = [&](WsClient&) { dis++; };
  c->OnConnect = [&](WsClient& w) {
    connects++;
    EXPECT_FALSE(w.IsConnected());  // set only after the hook
  };
  Running r(c);
  ASSERT_TRUE(PollUntil([&] { return c->conn_n.load() >= 2; }, 8000)) << "no redial without the pause";
  ASSERT_TRUE(PollUntil([&] { return dis.load() >= 1; }));
  EXPECT_TRUE(std::regex_match(c->DisMsg(), std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]接收出现异常:EOF)")))
      << c->DisMsg();
  r.StopAndJoin();
  EXPECT_EQ(dis.load(), connects.load());  // one OnDis per connection
}

// Configured URLs with an account in them, as failed dials of the client and
// of the topic client log them: the lines name the server, never the account.
TEST(ConcurrencyWsClient, FailedDialsLogTheURLMasked) {
  const std::string url = "ws://user:Zq9=Vb2@127.0.0.1:9/x";  // port 9: refused
  gnsstest::ScopedCapture cap;
  auto lines = [&](const std::string& part) {
    std::vector<std::string> found;
    for (const auto& rec : cap.Records())
      if (rec.text.find(part) != std::string::npos) found.push_back(rec.text);
    return found;
  };
  auto c = NewWsClient(url, "");
  c->Options.reconnect_pause = 60 * Second;
  auto topics = NewWsHttpClt("ws://bob:Pa%20ss(1@127.0.0.1:9/y", "");
  topics->ws->Options.reconnect_pause = 60 * Second;
  {
    Running r(c);
    std::thread th([&] { topics->Start(); });
    const bool both = PollUntil([&] { return !lines("连接服务器(").empty() && !lines("连接服务器[").empty(); });
    topics->Stop();
    th.join();
    ASSERT_TRUE(both);
  }
  EXPECT_TRUE(lines("连接服务器(").front().starts_with("连接服务器(ws://****@127.0.0.1:9/x)异常:"))
      << lines("连接服务器(").front();
  EXPECT_NE(lines("连接服务器[").front().find("连接服务器[ws://****@127.0.0.1:9/y]失败:"), std::string::npos)
      << lines("连接服务器[").front();
  for (const auto& rec : cap.Records()) {
    for (const char* secret : {"Zq9", "Vb2", "Pa%20ss", "bob"})
      EXPECT_EQ(rec.text.find(secret), std::string::npos) << rec.text;
  }
}

// A peer that accepts and drops at once, by closing or by a frame above the
// cap, is redialled only after the short-life pause, never sooner. One test
// per peer, run in parallel.
class ConcurrencyWsClientShortLived : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ConcurrencyWsClientShortLived, RedialAfterAPause) {
  SKIP_WITHOUT_WS_PEERS();
  const std::vector<std::string>& mode = GetParam();
  PyPeer srv;
  ASSERT_GT(srv.StartServer(wstest::kServerScript, mode), 0);
  auto c = fastClient(wsURL(srv.Port()));
  c->Options.dial.limits.read_message_max = 1024;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  c->OnConnect = [&](WsClient&) {
    std::lock_guard<std::mutex> lk(mu);
    at.push_back(std::chrono::steady_clock::now());
  };
  Running r(c);
  ASSERT_TRUE(PollUntil([&] { return c->conn_n.load() >= 3; }, 30000)) << mode[0];
  r.StopAndJoin();
  std::lock_guard<std::mutex> lk(mu);
  for (size_t i = 1; i < at.size(); ++i)
    EXPECT_GE(at[i] - at[i - 1], c->Options.short_life_pause.Chrono()) << mode[0] << " dial " << i;
}

INSTANTIATE_TEST_SUITE_P(ConcurrencyWsClient, ConcurrencyWsClientShortLived,
                         ::testing::Values(std::vector<std::string>{"close"}, std::vector<std::string>{"big", "4096"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& i) { return i.param[0]; });

TEST(ConcurrencyWsClient, StopEndsThePauseAndTheDial) {
  // A refused dial pauses; Stop must not wait for the pause to pass.
  auto c = NewWsClient("ws://127.0.0.1:9/x", "");
  c->Options.reconnect_pause = 60 * Second;
  std::atomic<int> errs{0};
  c->OnConnectErr = [&](WsClient&, const Error&) { errs++; };
  std::thread th([&] { c->Start(); });
  ASSERT_TRUE(PollUntil([&] { return errs.load() >= 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  c->Stop();
  th.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(errs.load(), 1);
}

// A server that answers no ping is dropped after the silence time-out; one
// that echoes is kept. One test per server, run in parallel.
struct SilenceCase {
  const char* mode;
  bool dropped;
  // The case's mode in the test list, the same in every run.
  friend void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.mode; }
};

// Watches the connections of a client to an echoing server until one has
// stayed for `window` with no silence longer than `limit`, as bounded by the
// receive stamps read every 20 ms. A drop after a possibly longer silence (an
// answer late on a loaded machine) starts the watch again on the next
// connection; a drop without one is the fault. Empty on success, else what
// went wrong.
std::string keptWhileAnswering(WsClient& c, Duration limit, Duration window) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  WsConnExPtr conn, dropped;
  Time start, lastStamp;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (!conn) {
      if (!PollUntil([&] { return c.IsConnected() && c.Conn() && c.Conn() != dropped; }, 60000)) return "no connection";
      conn = c.Conn();
      lastStamp = conn->lastRecvT.Load();
      start = Now();
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Stamp first, time last: no silence since the previous sample was longer
    // than now minus that sample's stamp.
    const Time stamp = conn->lastRecvT.Load();
    const bool same = c.IsConnected() && c.Conn() == conn;
    const Time now = Now();
    const bool answered = now.Sub(lastStamp) <= limit;
    if (!same) {
      if (answered) return "dropped while it answered: " + c.DisMsg();
      dropped = conn;
      conn = nullptr;
      continue;
    }
    if (!answered) {
      start = now;
    } else if (now.Sub(start) >= window) {
      return "";
    }
    lastStamp = stamp;
  }
  return "no window without a late answer";
}

class ConcurrencyWsClientSilence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(ConcurrencyWsClientSilence, SilentServerIsDropped) {
  SKIP_WITHOUT_WS_PEERS();
  const SilenceCase& tc = GetParam();
  PyPeer srv;
  ASSERT_GT(srv.StartServer(wstest::kServerScript, {tc.mode}), 0);
  auto c = fastClient(wsURL(srv.Port()));
  c->Options.ping_interval = Second;
  c->Options.silence_check_interval = Second;
  c->Options.silence_timeout = 3 * Second;
  c->CheckStartPingTask();
  Running r(c);
  ASSERT_TRUE(PollUntil([&] { return c->IsConnected(); }));
  if (tc.dropped) {
    EXPECT_TRUE(PollUntil([&] { return c->DisMsg().find("PONG超时断线") != std::string::npos; }, 60000)) << c->DisMsg();
  } else {
    // Long enough for two silence checks after the time-out: only the
    // answers to the pings keep the connection.
    EXPECT_EQ(keptWhileAnswering(*c, c->Options.silence_timeout, c->Options.silence_timeout + 2 * Second), "");
  }
  r.StopAndJoin();
  EXPECT_EQ(c->pingktaskflag.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(ConcurrencyWsClient, ConcurrencyWsClientSilence,
                         ::testing::Values(SilenceCase{"silent", true}, SilenceCase{"echo", false}),
                         [](const ::testing::TestParamInfo<SilenceCase>& i) { return std::string(i.param.mode); });

TEST(ConcurrencyWsClient, FirstReasonWinsAndStopEnds) {
  SKIP_WITHOUT_WS_PEERS();
  PyPeer srv;
  ASSERT_GT(srv.StartServer(wstest::kServerScript, {"silent"}), 0);
  auto c = fastClient(wsURL(srv.Port()));
  // The lost connection is dropped only when the gate opens, so both requests
  // meet the same connection however the tasks are scheduled.
  TestGate dropped;
  c->OnDis = [&](WsClient&) { dropped.Wait(); };
  Running r(c);
  ASSERT_TRUE(PollUntil([&] { return c->IsConnected(); }));
  c->RequestDisconnect("first");
  c->RequestDisconnect("second");
  ASSERT_TRUE(PollUntil([&] { return dropped.Arrived() == 1; }));
  EXPECT_TRUE(c->DisMsg().ends_with("]first")) << c->DisMsg();
  dropped.Open();
  r.StopAndJoin();
  EXPECT_FALSE(c->IsConnected());
  EXPECT_FALSE(c->Conn());
}

TEST(ConcurrencyWsClient, NewConnectionKeepsItsFirstReason) {
  SKIP_WITHOUT_WS_PEERS();
  PyPeer srv;
  ASSERT_GT(srv.StartServer(wstest::kServerScript, {"echo"}), 0);
  auto c = fastClient(wsURL(srv.Port()));
  // The second connection is given up from its connect hook, before the
  // client counts it as connected.
  c->OnConnect = [](WsClient& w) {
    if (w.conn_n.load() == 1) w.RequestDisconnect("from the hook");
  };
  Running r(c);
  ASSERT_TRUE(PollUntil([&] { return c->IsConnected(); }));
  c->RequestDisconnect("operator");
  ASSERT_TRUE(PollUntil([&] { return c->conn_n.load() == 3 && c->IsConnected(); }));
  EXPECT_TRUE(c->DisMsg().ends_with("]from the hook")) << c->DisMsg();
}

TEST(ConcurrencyWsClient, SendsInOrderAndCounts) {
  SKIP_WITHOUT_WS_PEERS();
  PyPeer srv;
  ASSERT_GT(srv.StartServer(wstest::kServerScript, {"echo"}), 0);
  auto c = fastClient(wsURL(srv.Port()));
  c->Monitor_SendSize = tasks::NewMonitorSpeedSizeRec();
  c->Monitor_RecvSize = tasks::NewMonitorSpeedSizeRec();
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<int> sent{0};
  c->OnSent = [&](WsClient&, int, const Bytes&) { sent++; };
  c->OnRecv = [&](WsClient&, int type, const Bytes& p) {
    EXPECT_EQ(type, WsTextMessage);
    std::lock_guard<std::mutex> lk(mu);
    got.emplace_back(p.begin(), p.end());
  };
  Running r(c);
  ASSERT_TRUE(PollUntil([&] { return c->IsConnected(); }));
  constexpr int kN = 50;
  for (int i = 0; i < kN; ++i) ASSERT_FALSE(c->SendMsg(WsTextMessage, std::to_string(i)));
  // A write is reported once it has ended, which may come after its echo.
  ASSERT_TRUE(PollUntil([&] {
    std::lock_guard<std::mutex> lk(mu);
    return got.size() == kN && sent.load() == kN;
  }));
  for (int i = 0; i < kN; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(c->Monitor_SendSize->CurrN.load(), kN);
  EXPECT_EQ(c->Monitor_RecvSize->CurrN.load(), kN);
  EXPECT_EQ(c->Monitor_RecvSize->CurrSize.load(), c->Monitor_SendSize->CurrSize.load());
}

// A wait that covers a 32 MiB write on a loaded machine under a sanitizer.
constexpr int kBigWriteMs = 120000;

TEST(ConcurrencyWsClient, StalledReaderTimesTheWriteOut) {
  SKIP_WITHOUT_WS_PEERS();
  PyPeer srv;
  ASSERT_GT(srv.StartServer(wstest::kServerScript, {"stallfirst"}), 0);
  auto c = fastClient(wsURL(srv.Port()));
  c->Options.dial.limits.write_timeout = 300 * Millisecond;
  c->Monitor_SendSize = tasks::NewMonitorSpeedSizeRec();
  std::atomic<int> sendErrs{0}, sent{0};
  c->OnSendErr = [&](WsClient&, int, const Bytes&, const Error&) { sendErrs++; };
  c->OnSent = [&](WsClient&, int, const Bytes&) { sent++; };
  Running r(c);
  ASSERT_TRUE(PollUntil([&] { return c->IsConnected(); }));
  // Larger than the socket buffers of both ends take, so the write stalls;
  // masking and copying it takes seconds under a sanitizer, hence the long waits.
  const std::string big(32 << 20, 'x');
  ASSERT_FALSE(c->SendMsg(WsTextMessage, big));
  // The error hook and the sent hook of one failed write run one after the other.
  ASSERT_TRUE(PollUntil([&] { return sendErrs.load() == 1 && sent.load() == 1; }, kBigWriteMs));
  EXPECT_EQ(sent.load(), 1);  // a failed write still counts
  EXPECT_EQ(c->Monitor_SendSize->CurrN.load(), 1);
  EXPECT_EQ(c->Monitor_SendSize->CurrSize.load(), int64_t(big.size()));
  // The stalled connection is given up and the next one is served.
  ASSERT_TRUE(PollUntil([&] { return c->conn_n.load() == 2 && c->IsConnected(); }, kBigWriteMs));
  // The reason comes from the write or from the reader woken by its close.
  EXPECT_NE(c->DisMsg().find("发送超时(300ms)"), std::string::npos) << c->DisMsg();
}

TEST(ConcurrencyWsClient, StaleWriteErrorLeavesTheNewConnection) {
  SKIP_WITHOUT_WS_PEERS();
  PyPeer srv;
  ASSERT_GT(srv.StartServer(wstest::kServerScript, {"stallfirst"}), 0);
  auto c = fastClient(wsURL(srv.Port()));
  // The failed write's report waits until the client runs on its next connection.
  c->OnSendErr = [&](WsClient& w, int, const Bytes&, const Error&) {
    PollUntil([&] { return w.conn_n.load() == 2 && w.IsConnected(); }, kBigWriteMs);
  };
  Running r(c);
  ASSERT_TRUE(PollUntil([&] { return c->IsConnected(); }));
  ASSERT_FALSE(c->SendMsg(WsTextMessage, std::string(32 << 20, 'x')));
  ASSERT_TRUE(srv.WaitPrefix("CONN 1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the write is under way
  c->RequestDisconnect("operator");
  ASSERT_TRUE(PollUntil([&] { return c->conn_n.load() == 2 && c->IsConnected(); }, kBigWriteMs));
  ASSERT_FALSE(c->SendMsg(WsTextMessage, std::string_view("after")));
  EXPECT_TRUE(srv.WaitPrefix("MSG \"after\"", nullptr, kBigWriteMs));
  EXPECT_TRUE(c->IsConnected());
  EXPECT_EQ(c->conn_n.load(), 2);
  EXPECT_TRUE(c->DisMsg().ends_with("]operator")) << c->DisMsg();
}

TEST(ConcurrencyWsClient, ConfigWsReqUrl) {
  SKIP_WITHOUT_WS_PEERS();
  PyPeer a, b;
  ASSERT_GT(a.StartServer(wstest::kServerScript, {"echo"}), 0);
  ASSERT_GT(b.StartServer(wstest::kServerScript, {"echo"}), 0);
  auto c = fastClient(wsURL(a.Port()));
  Running r(c);
  ASSERT_TRUE(PollUntil([&] { return c->IsConnected(); }));
  EXPECT_FALSE(c->ConfigWsReqUrl(wsURL(a.Port()), ""));
  EXPECT_EQ(c->conn_n.load(), 1);
  EXPECT_TRUE(c->ConfigWsReqUrl(wsURL(b.Port(), "/other"), ""));
  EXPECT_EQ(c->GetOriginUrl(), "http://127.0.0.1:" + std::to_string(b.Port()));
  ASSERT_TRUE(PollUntil([&] { return c->conn_n.load() == 2 && c->IsConnected(); }));
  EXPECT_TRUE(b.WaitPrefix("CONN 1 http://127.0.0.1:" + std::to_string(b.Port()) + " /other"));
  EXPECT_TRUE(c->DisMsg().ends_with("]连接参数改变")) << c->DisMsg();
  // A given origin replaces the stored one.
  EXPECT_TRUE(c->ConfigWsReqUrl(wsURL(b.Port(), "/other"), "http://given"));
  EXPECT_EQ(c->GetOriginUrl(), "http://given");
}

}  // namespace
}  // namespace ephgate::net

namespace ephgate::net {
namespace {

// A CA and a server certificate for 127.0.0.1 made with the openssl tool.
class TestCA {
 public:
  TestCA() {
    char tmpl[] = "/tmp/ws-ca-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    const std::string d = dir_;
    const std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
        " -days 2 -subj /CN=ws-test-ca"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr"
        " -subj /CN=127.0.0.1"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext";
    ok_ = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
  }
  ~TestCA() {
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  bool ok() const { return ok_; }
  std::string path(const char* f) const { return dir_ + "/" + f; }

 private:
  std::string dir_;
  bool ok_ = false;
};

TEST(WsConnFrames, SecureDialVerifiesTheChain) {
  SKIP_WITHOUT_WS_PEERS();
  TestCA ca;
  if (!ca.ok()) GTEST_SKIP() << "the openssl tool could not make test certificates";
  PyPeer srv;
  ASSERT_GT(srv.StartServer(wstest::kServerScript, {"tls", ca.path("srv.pem"), ca.path("srv.key")}), 0);
  const std::string url = "wss://127.0.0.1:" + std::to_string(srv.Port()) + "/s";
  {
    auto [c, err] = WsDial(url, WsOriginFromURL(url), WsDialOptions{});
    EXPECT_FALSE(c);
    EXPECT_NE(err.Text().find("TLS"), std::string::npos) << err.Text();
  }
  WsDialOptions trusted;
  trusted.ca_file = ca.path("ca.pem");
  auto [c, err] = WsDial(url, WsOriginFromURL(url), trusted);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(SendWsMessage(c, WsTextMessage, std::string_view("secure")));
  WsConn::Frame f = c->Read();
  ASSERT_FALSE(f.err) << f.err.Text();
  EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), "secure");
  EXPECT_TRUE(srv.WaitPrefix("CONN 1 https://127.0.0.1:" + std::to_string(srv.Port()) + " /s"));
  // A CA file that cannot be read is an error of its own.
  WsDialOptions missing;
  missing.ca_file = ca.path("absent.pem");
  EXPECT_NE(WsDial(url, "", missing).second.Text().find("CA file"), std::string::npos);
  EXPECT_NE(SetDefaultWsCAFile(ca.path("absent.pem")).Text().find("CA file"), std::string::npos);
  // The process's CA file serves dials without one of their own.
  ASSERT_FALSE(SetDefaultWsCAFile(ca.path("ca.pem")));
  auto [d, derr] = WsDial(url, WsOriginFromURL(url), WsDialOptions{});
  EXPECT_FALSE(derr) << derr.Text();
  ASSERT_FALSE(SetDefaultWsCAFile(""));
  EXPECT_FALSE(WsDial(url, WsOriginFromURL(url), WsDialOptions{}).first);
}

}  // namespace
}  // namespace ephgate::net
