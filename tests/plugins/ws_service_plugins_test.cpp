// "net.ws.serv" and "net.ws.service" on the process's handler table, with
// python3-websockets clients on 127.0.0.1.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "gnss/capture_logger.h"
#include "net/http/refusal_log.h"
#include "plugins/net_plugin_types.h"
#include "plugins/ws_plugin_test_util.h"
#include "plugins/ws_serv_plugin.h"
#include "plugins/ws_service_plugin.h"

namespace ephgate::plugins {
namespace {

using namespace wsplugtest;

std::string subscribeCmd(const std::string& channels) {
  return Sprintf("{\"__topic\":\"/cmd\",\"cmd\":\"subscribe\",\"channels\":\"%s\"}", channels);
}

// ---- net.ws.serv ----

TEST(WsServPlugin, WithoutUrlRegistersNothing) {
  const int64_t monitors = MonitorCount();
  auto [obj, err] = CreatePlgHttpWsServFunc(AnyList{Any("wsserv-a")});
  ASSERT_FALSE(err);
  auto p = std::dynamic_pointer_cast<PlgHttpWsServ>(obj);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->ReloadConf(value::SuperValue()));  // an entry without "conf"
  EXPECT_FALSE(p->ReloadConf(JSON("{}")));
  ASSERT_TRUE(p->Service());
  EXPECT_EQ(p->Service()->ServiceURL(), "");
  EXPECT_EQ(MonitorCount(), monitors + 2);
  value::SuperValue page = PageJSON(CallHook("/", [&](plugin::PlgHttpRec& r) { p->OnHttpStatus(r); }));
  ASSERT_TRUE(page);
  EXPECT_EQ(page.KeyNameByIndex(0), "send-info");
  EXPECT_EQ(page.KeyNameByIndex(4), "ws-ex-status");
  EXPECT_EQ(page.StringByName("ws-url"), "");
  EXPECT_EQ(page.IntByName("online", -1), 0);
  auto [r, nerr] = p->OnObjectNotify(Any(), utils::NotifyCodeConfig, Any("text"));
  EXPECT_EQ(nerr.Text(), "非法的JSON配置");
  p->OnObjectNotify(Any(), utils::NotifyCodeRelease, Any());
  EXPECT_EQ(MonitorCount(), monitors);
}

TEST(WsServPlugin, MovesPathAndKeepsOpenConnectionsAfterRelease) {
  SKIP_WITHOUT_WS_PEERS();
  TableServer ts;
  const int64_t monitors = MonitorCount();
  auto p = std::make_shared<PlgHttpWsServ>("wsserv-b");
  const std::string a = FreshPath("serv-a"), b = FreshPath("serv-b");
  ASSERT_FALSE(p->ReloadConf(JSON(Sprintf("{\"wsurl\":\"%s\"}", a))));
  EXPECT_EQ(RefusedStatus(ts.WsUrl(a)), 0);
  ASSERT_FALSE(p->ReloadConf(JSON(Sprintf("{\"wsurl\":\"%s\"}", b))));
  ASSERT_FALSE(p->ReloadConf(JSON("{\"wsurl\":\"\"}")));  // empty: nothing changes
  EXPECT_EQ(p->WsUrl(), b);
  EXPECT_EQ(RefusedStatus(ts.WsUrl(a)), 404);
  EXPECT_EQ(RefusedStatus(ts.WsUrl(b), ""), 403);

  PyPeer c1, c2;
  ASSERT_TRUE(OpenClient(c1, ts.WsUrl(b)));
  ASSERT_TRUE(OpenClient(c2, ts.WsUrl(b)));
  ASSERT_TRUE(SendJSON(c2, subscribeCmd("t")));
  ASSERT_NE(WaitReceived(c2, "client-addr"), "");
  ASSERT_TRUE(PollUntil([&] { return p->Service()->Online() == 2; }));

  p->OnObjectNotify(Any(), utils::NotifyCodeRelease, Any());
  EXPECT_EQ(MonitorCount(), monitors);
  EXPECT_EQ(RefusedStatus(ts.WsUrl(b)), 404);
  // Clients connected before the release still talk to each other.
  ASSERT_TRUE(SendJSON(c1, "{\"__topic\":\"t\",\"v\":7}"));
  EXPECT_NE(WaitReceived(c2, "\"v\":7"), "");
}

// Both server plugins: "allow-origins" decides which Origins may connect;
// without it only the request's own host:port.
TEST(WsServerPlugins, AllowOrigins) {
  SKIP_WITHOUT_WS_PEERS();
  TableServer ts;
  const struct {
    const char* allow;  // the setting's JSON, or null: absent
    const char* origin;
    int status;  // 0: opened
  } cases[] = {
      {nullptr, kSameOrigin, 0},
      {nullptr, "http://evil.example", 403},
      {nullptr, "null", 403},
      {nullptr, "file://", 403},
      {nullptr, "", 403},
      {"[]", kSameOrigin, 0},
      {"[\"*\"]", "http://evil.example", 0},
      {"[\"*\"]", "", 403},
      {"[\"http://a.example\"]", "http://a.example", 0},
      {"[\"http://a.example\"]", kSameOrigin, 403},
  };
  for (const auto& tc : cases) {
    const std::string extra = tc.allow ? Sprintf(",\"allow-origins\":%s", tc.allow) : std::string();
    const std::string servPath = FreshPath("origins-serv"), servicePath = FreshPath("origins-service");
    auto serv = std::make_shared<PlgHttpWsServ>("origins-serv");
    auto service = std::make_shared<PlgHttpWsService>("origins-service");
    ASSERT_FALSE(serv->ReloadConf(JSON(Sprintf("{\"wsurl\":\"%s\"%s}", servPath, extra))));
    ASSERT_FALSE(service->ReloadConf(JSON(Sprintf("{\"serviceurl\":\"%s\"%s}", servicePath, extra))));
    EXPECT_EQ(RefusedStatus(ts.WsUrl(servPath), tc.origin), tc.status) << "net.ws.serv " << extra << " " << tc.origin;
    EXPECT_EQ(RefusedStatus(ts.WsUrl(servicePath), tc.origin), tc.status)
        << "net.ws.service " << extra << " " << tc.origin;
    serv->OnObjectNotify(Any(), 1, Any());
    EXPECT_FALSE(service->ReloadConf(JSON("{\"serviceurl\":\"\"}")));
    EXPECT_FALSE(service->Close());
  }
}

// ---- net.ws.service ----

// The plugin's refusal reasons.
const std::string kNotText = "WebSocket message to net.ws.service dropped: not text";
const std::string kNotJson = "WebSocket message to net.ws.service dropped: not JSON";

// The listener's lines of a reason from peers on 127.0.0.1, in order: how
// many refusals each counts and the text of the last of them.
struct RefusalLine {
  int64_t count = 0;
  std::string what;
};
std::vector<RefusalLine> refusalLines(gnsstest::ScopedCapture& cap, const std::string& why) {
  const std::string head = "http: " + why + " (127.0.0.1:", mid = " since the last line): ";
  std::vector<RefusalLine> out;
  for (const auto& r : cap.Records()) {
    if (r.level != logging::LevelWarn || r.text.rfind(head, 0) != 0) continue;
    const size_t semi = r.text.find("; ", head.size()), m = r.text.find(mid, head.size());
    if (semi == std::string::npos || m == std::string::npos || m < semi) continue;
    out.push_back({std::stoll(r.text.substr(semi + 2, m - semi - 2)), r.text.substr(m + mid.size())});
  }
  return out;
}

// Sends an echo numbered n and waits for it: every frame the client sent
// before it has been handled.
bool echoed(PyPeer& c, int n) {
  return SendJSON(c, Sprintf("{\"__topic\":\"__ECHO\",\"barrier\":%d}", n)) &&
         WaitReceived(c, Sprintf("\"barrier\":%d", n), 60000) != "";
}

class WsServicePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wstest::PeerUnavailable().empty()) GTEST_SKIP() << wstest::PeerUnavailable();
    // Refusal lines start afresh, and only FlushConnRefusals writes the
    // counted ones.
    net::internal::FlushConnRefusals();
    net::internal::SetConnRefusalPeriod(Hour);
    monitors = MonitorCount();
    path = FreshPath("service");
    p = std::make_shared<PlgHttpWsService>("wsservice-t");
    ASSERT_FALSE(p->ReloadConf(JSON(Sprintf("{\"serviceurl\":\"%s\"}", path))));
  }
  void TearDown() override {
    if (p) {
      EXPECT_FALSE(p->ReloadConf(JSON("{\"serviceurl\":\"\"}")));
    }
    net::internal::SetConnRefusalPeriod(Second * 10);
    net::internal::FlushConnRefusals();
  }
  std::string url() const { return ts.WsUrl(path); }

  TableServer ts;
  int64_t monitors = 0;
  std::string path;
  std::shared_ptr<PlgHttpWsService> p;
};

TEST_F(WsServicePluginTest, SessionsAndConnectAnnouncements) {
  Recorder onconn;
  p->SubscribeChannel("/onconnected", Any("watcher"), onconn.cb());
  PyPeer c1, c2;
  ASSERT_TRUE(OpenClient(c1, url()));
  ASSERT_TRUE(SendJSON(c1, subscribeCmd("/onconnected")));
  ASSERT_NE(WaitReceived(c1, "client-addr"), "");
  ASSERT_TRUE(OpenClient(c2, url()));
  // A WebSocket subscriber gets the bare text.
  EXPECT_TRUE(PollUntil([&] {
    for (const auto& t : Received(c1))
      if (t == "onconnect") return true;
    return false;
  }));
  ASSERT_TRUE(PollUntil([&] { return onconn.size() == 2; }));
  std::vector<WsServiceConnPtr> conns;
  {
    std::lock_guard<std::mutex> lk(onconn.d->mu);
    for (const auto& g : onconn.d->got) {
      EXPECT_EQ(g.data, Any("onconnect"));
      conns.push_back(g.sender.ObjAs<WsServiceConn>());
      ASSERT_TRUE(conns.back());
    }
  }
  EXPECT_NE(conns[0]->sessionid, conns[1]->sessionid);
  for (const auto& c : conns) {
    EXPECT_EQ(c->sessionid.size(), 24u);
    EXPECT_EQ(c->sessionid.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  }
  EXPECT_EQ(p->online.load(), 2);
  // A dispatch under the second connection's session reaches it only.
  EXPECT_FALSE(p->SendKVs(conns[1]->sessionid, AnyList{JSON("{\"only\":\"two\"}").AsAny()}));
  EXPECT_NE(WaitReceived(c2, "\"only\":\"two\""), "");
  EXPECT_FALSE(p->SendKVs(conns[0]->sessionid, AnyList{JSON("{\"mark\":1}").AsAny()}));
  EXPECT_NE(WaitReceived(c1, "\"mark\":1"), "");
  for (const auto& t : Received(c1)) EXPECT_EQ(t.find("only"), std::string::npos) << t;
  c2.Send("CLOSE");
  EXPECT_TRUE(PollUntil([&] { return p->online.load() == 1; }));
  EXPECT_TRUE(PollUntil([&] { return conns[1]->Ended(); }));
  EXPECT_EQ(conns[1]->SendV(Any("late")).Text(), "尚未建立连接");
  p->UnsubscribeChannel("/onconnected", Any("watcher"));
}

TEST_F(WsServicePluginTest, SendKVsShapes) {
  PyPeer c;
  ASSERT_TRUE(OpenClient(c, url()));
  ASSERT_TRUE(SendJSON(c, subscribeCmd("t")));
  ASSERT_NE(WaitReceived(c, "client-addr"), "");
  struct Case {
    AnyList values;
    std::string want;  // compact form of what the client gets; "" nothing
  };
  const std::vector<Case> cases = {
      {AnyList{Any("just text")}, ""},
      {AnyList{Any::Int64(5)}, ""},
      {AnyList{JSON("{\"a\":[1,2]}").AsAny()}, "{\"a\":[1,2]}"},
      {AnyList{Any("k"), Any::Int64(1)}, "{\"k\":1}"},
      {AnyList{}, "{}"},
  };
  // Each case is followed by a numbered marker: a case that sends nothing
  // shows as the marker directly after the previous marker.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_FALSE(p->SendKVs("t", cases[i].values));
    EXPECT_FALSE(p->DispatchData("t", Any(), JSON(Sprintf("{\"end\":%d}", i)).AsAny(), Any()));
    const std::string mark = Sprintf("\"end\":%d}", i);
    ASSERT_NE(WaitReceived(c, mark), "") << i;
    auto r = Received(c);
    ASSERT_GE(r.size(), 2u);
    ASSERT_NE(r.back().find(mark), std::string::npos);
    auto [sv, err] = value::NewSVFromBuf(r[r.size() - 2]);
    ASSERT_FALSE(err) << r[r.size() - 2];
    if (cases[i].want.empty()) {
      EXPECT_TRUE(sv.Exists("end") || sv.Exists("client-addr")) << i << ": " << r[r.size() - 2];
    } else {
      EXPECT_EQ(sv.AsJSONString(true), cases[i].want) << i;
      EXPECT_FALSE(sv.Exists("__topic"));
    }
  }
}

TEST_F(WsServicePluginTest, FramesCommandsAndEcho) {
  gnsstest::ScopedCapture logs;
  Recorder unknown, cmd;
  p->SubscribeChannel("unkown", Any("u"), unknown.cb());
  p->SubscribeChannel("/cmd", Any("c"), cmd.cb());
  PyPeer c, other;
  ASSERT_TRUE(OpenClient(c, url()));
  ASSERT_TRUE(OpenClient(other, url()));
  ASSERT_TRUE(SendJSON(other, subscribeCmd("/cmd")));
  ASSERT_NE(WaitReceived(other, "client-addr"), "");
  c.Send("BIN \"abc\"");
  ASSERT_TRUE(SendJSON(c, "not json"));
  ASSERT_TRUE(SendJSON(c, "{\"__topic\":\"/cmd\",\"cmd\":\"other\"}"));
  ASSERT_TRUE(SendJSON(c, "{\"x\":1}"));
  ASSERT_TRUE(SendJSON(c, "{\"__topic\":\"__ECHO\",\"e\":2}"));
  ASSERT_NE(WaitReceived(c, "__ECHO"), "");
  bool indented = false;
  for (const auto& t : RawReceived(c))
    if (t.find("__ECHO") != std::string::npos) indented = t.find('\n') != std::string::npos;
  EXPECT_TRUE(indented);
  ASSERT_TRUE(PollUntil([&] { return unknown.size() == 1; }));
  {
    std::lock_guard<std::mutex> lk(unknown.d->mu);
    EXPECT_EQ(value::SuperValue::FromAny(unknown.d->got[0].data).IntByName("x"), 1);
    EXPECT_TRUE(unknown.d->got[0].sender.ObjAs<WsServiceConn>());
  }
  ASSERT_TRUE(SendJSON(c, subscribeCmd(" a , b ,a")));
  const std::string reply = WaitReceived(c, "client-addr");
  auto [rv, rerr] = value::NewSVFromBuf(reply);
  ASSERT_FALSE(rerr);
  EXPECT_EQ(rv.IntByName("n"), 2);
  EXPECT_EQ(rv.IntByName("code", -1), 0);
  // Commands are answered, never dispatched; the unknown command gets nothing.
  EXPECT_EQ(cmd.size(), 0u);
  for (const auto& t : Received(other)) EXPECT_EQ(t.find("other"), std::string::npos) << t;
  size_t replies = 0;
  for (const auto& t : Received(c))
    if (t.find("\"code\"") != std::string::npos) replies++;
  EXPECT_EQ(replies, 1u);
  // The binary frame and the text that is not JSON: each reason's first
  // refusal, told at once.
  net::internal::FlushConnRefusals();
  const auto bin = refusalLines(logs, kNotText), bad = refusalLines(logs, kNotJson);
  ASSERT_EQ(bin.size(), 1u);
  EXPECT_EQ(bin[0].count, 1);
  EXPECT_EQ(bin[0].what.rfind("收到非法的Websocket数据, msgtype:2, from:127.0.0.1:", 0), 0u) << bin[0].what;
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].count, 1);
  EXPECT_EQ(bad[0].what.rfind("收到非法的Websocket数据:not json, from:127.0.0.1:", 0), 0u) << bad[0].what;
}

// One client sending frames that are not JSON, and binary frames among them,
// as fast as it can writes two lines per reason, not one per frame: the first
// frame's at once, then the period's with the count of the rest and the last
// frame's text, escaped and cut to its first 127 bytes.
TEST_F(WsServicePluginTest, RefusedFramesFloodWritesBoundedLines) {
  gnsstest::ScopedCapture logs;
  PyPeer c;
  ASSERT_TRUE(OpenClient(c, url()));
  constexpr int kFrames = 3000, kEvery = 3;  // one binary frame after every third text
  const auto frame = [](int i) { return Sprintf("junk %d\n", i) + std::string(200, 'z'); };
  // What a line shows of frame i: its first 127 bytes, escaped, and its length.
  const auto shown = [&](int i) {
    const std::string head = Sprintf("junk %d\n", i);
    return Sprintf("收到非法的Websocket数据:junk %d\\n%s...(%d bytes), from:127.0.0.1:", i,
                   std::string(127 - head.size(), 'z'), frame(i).size());
  };
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(SendJSON(c, frame(i)));
    if (i % kEvery == 0) ASSERT_TRUE(c.Send("BIN \"abc\""));
  }
  ASSERT_TRUE(echoed(c, 1));
  auto bad = refusalLines(logs, kNotJson);
  auto bin = refusalLines(logs, kNotText);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].count, 1);
  EXPECT_EQ(bad[0].what.rfind(shown(0), 0), 0u) << bad[0].what;
  ASSERT_EQ(bin.size(), 1u);
  EXPECT_EQ(bin[0].count, 1);
  net::internal::FlushConnRefusals();  // the period's lines, written now
  bad = refusalLines(logs, kNotJson);
  bin = refusalLines(logs, kNotText);
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[1].count, kFrames - 1);
  EXPECT_EQ(bad[1].what.rfind(shown(kFrames - 1), 0), 0u) << bad[1].what;
  ASSERT_EQ(bin.size(), 2u);
  EXPECT_EQ(bin[1].count, kFrames / kEvery - 1);
  EXPECT_EQ(bin[1].what.rfind("收到非法的Websocket数据, msgtype:2, from:127.0.0.1:", 0), 0u) << bin[1].what;
  for (const auto& r : logs.Records()) EXPECT_NE(r.text.rfind("收到非法", 0), 0u) << r.text;
}

TEST_F(WsServicePluginTest, PathFollowsServiceUrlAndCloseKeepsServing) {
  EXPECT_EQ(MonitorCount(), monitors + 2);
  ASSERT_FALSE(p->ReloadConf(JSON("{}")));  // absent: kept
  EXPECT_EQ(RefusedStatus(url()), 0);
  ASSERT_FALSE(p->ReloadConf(JSON("{\"serviceurl\":\"\"}")));
  EXPECT_EQ(RefusedStatus(url()), 404);
  ASSERT_FALSE(p->ReloadConf(JSON(Sprintf("{\"serviceurl\":\"%s\"}", path))));
  EXPECT_FALSE(p->Close());
  EXPECT_EQ(MonitorCount(), monitors);
  PyPeer c;
  ASSERT_TRUE(OpenClient(c, url()));
  ASSERT_TRUE(SendJSON(c, "{\"__topic\":\"__ECHO\"}"));
  EXPECT_NE(WaitReceived(c, "__ECHO"), "");
  value::SuperValue page = PageJSON(CallHook("/", [&](plugin::PlgHttpRec& r) { p->OnHttpStatus(r); }));
  ASSERT_TRUE(page);
  EXPECT_EQ(page.KeyNameByIndex(0), "now");
  EXPECT_EQ(page.StringByName("service-url"), path);
  EXPECT_EQ(page.IntByName("online-cnt"), 1);
  EXPECT_EQ(page.StringByName("recv-info", "x"), "");
  EXPECT_EQ(page.StringByName("send-info", "x"), "");
}

TEST(WsServicePlugin, UnconfiguredDropsEverything) {
  PlgHttpWsService p("wsservice-none");
  Recorder r;
  p.SubscribeChannel("t", Any("s"), r.cb());
  EXPECT_FALSE(p.UnsubscribeChannel("t", Any("s")));
  EXPECT_FALSE(p.SendKVs("t", AnyList{Any("k"), Any::Int64(1)}));
  EXPECT_FALSE(p.ReloadConf(value::SuperValue()));
  EXPECT_FALSE(p.Centre());
}

// Several plugins publish to one connection at once: every frame the peer
// reads is one whole JSON object, and none is lost.
using ConcurrencyWsServicePlugin = WsServicePluginTest;
TEST_F(ConcurrencyWsServicePlugin, PublishersToOneConnection) {
  Recorder onconn;
  p->SubscribeChannel("/onconnected", Any("watcher"), onconn.cb());
  PyPeer c;
  ASSERT_TRUE(OpenClient(c, url()));
  ASSERT_TRUE(PollUntil([&] { return onconn.size() == 1; }));
  WsServiceConnPtr conn;
  {
    std::lock_guard<std::mutex> lk(onconn.d->mu);
    conn = onconn.d->got[0].sender.ObjAs<WsServiceConn>();
  }
  ASSERT_TRUE(conn);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> pubs;
  for (int t = 0; t < kThreads; ++t) {
    pubs.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        value::SuperValue v = value::NewSVObject();
        v.SetKeyInt("t", t);
        v.SetKeyInt("i", i);
        v.SetKeyString("pad", std::string(512, 'a' + t));
        EXPECT_FALSE(p->SendKVs(conn->sessionid, AnyList{v.AsAny()}));
      }
    });
  }
  for (auto& th : pubs) th.join();
  ASSERT_TRUE(PollUntil([&] { return Received(c).size() >= size_t(kThreads * kEach); }, 20000));
  std::set<std::pair<int64_t, int64_t>> seen;
  for (const auto& t : Received(c)) {
    auto [sv, err] = value::NewSVFromBuf(t);
    ASSERT_FALSE(err) << t;
    EXPECT_EQ(sv.StringByName("pad").size(), 512u);
    seen.insert({sv.IntByName("t"), sv.IntByName("i")});
  }
  EXPECT_EQ(seen.size(), size_t(kThreads * kEach));
  p->UnsubscribeChannel("/onconnected", Any("watcher"));
}

// More peers that stop reading than the worker pool runs groups at once,
// with a write time-out far beyond the test: what plugins publish to others
// still goes out at once.
TEST_F(ConcurrencyWsServicePlugin, StalledSubscribersHoldUpNoDelivery) {
  p->Limits.write_timeout = 3600 * Second;
  // Connection handlers read the limits under the plugin's lock: one locked call
  // after the write hands it to them.
  (void)p->ServiceUrl();
  PyPeer good;
  ASSERT_TRUE(OpenClient(good, url()));
  ASSERT_TRUE(SendJSON(good, subscribeCmd("g")));
  ASSERT_NE(WaitReceived(good, "client-addr"), "");
  constexpr int kStalled = 140;
  std::vector<std::unique_ptr<wstest::StalledWsClient>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<wstest::StalledWsClient>());
    ASSERT_TRUE(stalled.back()->Open(ts.srv.port, path, net::WsOriginFromURL(url())));
    ASSERT_TRUE(stalled.back()->SendText(subscribeCmd("s")));
  }
  ASSERT_TRUE(PollUntil([&] { return p->Centre()->ChannelSubscribeCount("s") == kStalled; }, 30000));
  value::SuperValue big = value::NewSVObject();
  big.SetKeyString("b", std::string(256 * 1024, 'b'));
  for (int i = 0; i < 16; ++i) EXPECT_FALSE(p->SendKVs("s", AnyList{big.AsAny()}));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(p->SendKVs("g", AnyList{Any("i"), Any::Int64(i)}));
  ASSERT_TRUE(PollUntil([&] { return Received(good).size() >= 6; }, 60000));
  const auto got = Received(good);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i + 1], Sprintf("{\"i\":%d}", i));
  EXPECT_EQ(p->online.load(), kStalled + 1);
}

// A subscriber that stops reading is closed as a slow consumer: one warning
// line in all however much is published to it afterwards, its topics and its
// session dropped at once, its socket gone (not waiting for the write
// time-out, far beyond the test, nor for the peer), while another subscriber
// of the topic gets every message in order.
TEST_F(ConcurrencyWsServicePlugin, SlowConsumerIsDroppedAtOnceAndWarnedOnce) {
  gnsstest::ScopedCapture cap;
  // A plugin of its own: its lines are told from those of connections that
  // earlier tests left ending.
  const std::string id = "wsservice-slow", at = FreshPath("slow");
  auto q = std::make_shared<PlgHttpWsService>(id);
  q->Limits.send_queue_max = 1024 * 1024;
  q->Limits.write_timeout = 3600 * Second;
  ASSERT_FALSE(q->ReloadConf(JSON(Sprintf("{\"serviceurl\":\"%s\"}", at))));
  PyPeer good;
  ASSERT_TRUE(OpenClient(good, ts.WsUrl(at)));
  ASSERT_TRUE(SendJSON(good, subscribeCmd("s")));
  ASSERT_NE(WaitReceived(good, "client-addr"), "");
  wstest::StalledWsClient slow;
  ASSERT_TRUE(slow.Open(ts.srv.port, at, net::WsOriginFromURL(ts.WsUrl(at))));
  ASSERT_TRUE(slow.SendText(subscribeCmd("s")));
  ASSERT_TRUE(PollUntil([&] { return q->Centre()->ChannelSubscribeCount("s") == 2; }));
  const int port = slow.LocalPort();
  ASSERT_TRUE(PollUntil([&] { return wstest::HoldsSocketTo(port); }));
  const std::string peer = Sprintf("[127.0.0.1:%d]", port);
  const auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& r : cap.Records())
      if (r.level == logging::LevelWarn && (r.type == id || r.text.find(peer) != std::string::npos))
        out.push_back(r.text);
    return out;
  };
  const std::string pad(16 * 1024, 'b');
  int sent = 0;
  // In batches below the bound, each read by the good subscriber before the
  // next goes, until the stalled peer's queue passes the bound (the kernel
  // first takes MiBs for its socket), then as many again.
  const auto publishBatch = [&] {
    for (int k = 0; k < 50; ++k, ++sent)
      ASSERT_FALSE(q->SendKVs("s", AnyList{Any("i"), Any::Int64(sent), Any("b"), Any(pad)}));
    ASSERT_TRUE(PollUntil([&] { return Received(good).size() >= size_t(sent) + 1; }, 60000));
  };
  while (warnings().empty() && sent < 4000) publishBatch();
  ASSERT_FALSE(warnings().empty());
  for (int k = 0, more = sent; k < more; k += 50) publishBatch();
  EXPECT_TRUE(PollUntil([&] { return q->Centre()->ChannelSubscribeCount("s") == 1 && q->online.load() == 1; }, 60000));
  EXPECT_TRUE(PollUntil([&] { return !wstest::HoldsSocketTo(port); }, 60000));
  const auto got = Received(good);
  ASSERT_EQ(got.size(), size_t(sent) + 1);
  for (int i = 0; i < sent; ++i) {
    auto [sv, err] = value::NewSVFromBuf(got[size_t(i) + 1]);
    ASSERT_EQ(sv.IntByName("i", -1), i);
  }
  const auto w = warnings();
  ASSERT_EQ(w.size(), 1u) << w.back();
  EXPECT_NE(w[0].find("slow consumer"), std::string::npos) << w[0];
  EXPECT_FALSE(q->ReloadConf(JSON("{\"serviceurl\":\"\"}")));
  EXPECT_FALSE(q->Close());
}

}  // namespace
}  // namespace ephgate::plugins

namespace ephgate::plugins {
namespace {

// The four types are registered under their names and take argument 0 as the id.
TEST(WsPluginTypes, RegisteredByName) {
  StartNetPlugins();
  for (const char* name : {"net.wsclt.ex", "net.ws.serv", "net.ws.service", "net.wsclt.test"}) {
    auto [obj, err] = utils::CreateInstance(name, AnyList{Any(std::string("id-") + name)});
    ASSERT_FALSE(err) << name << ": " << err.Text();
    ASSERT_TRUE(obj) << name;
    EXPECT_TRUE(dynamic_cast<plugin::IReloadConf*>(obj.get())) << name;
    EXPECT_TRUE(dynamic_cast<plugin::IHttpStatus*>(obj.get())) << name;
  }
  auto [svc, err] = utils::CreateInstance("net.ws.service", AnyList{Any("the-id")});
  ASSERT_FALSE(err);
  EXPECT_EQ(plugin::PlugIDOf(svc), "the-id");
  EXPECT_FALSE(dynamic_cast<plugin::IObjectNotify*>(svc.get()));  // released by its close operation
}

}  // namespace
}  // namespace ephgate::plugins
