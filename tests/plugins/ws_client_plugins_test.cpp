// "net.wsclt.ex" and "net.wsclt.test" against a recording python server and
// against our own topic server ("net.ws.service"), all on 127.0.0.1.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "gnss/capture_logger.h"
#include "net/ws/topic_client.h"
#include "plugins/ws_clt_ex_plugin.h"
#include "plugins/ws_clt_test_plugin.h"
#include "plugins/ws_plugin_test_util.h"
#include "plugins/ws_service_plugin.h"

namespace ephgate::plugins {
namespace {

using namespace wsplugtest;

net::WsClientOptions quickOptions() {
  net::WsClientOptions o;
  o.reconnect_pause = 100 * Millisecond;
  return o;
}

// The messages a recording server got, parsed.
std::vector<value::SuperValue> serverMessages(PyPeer& s) {
  std::vector<value::SuperValue> out;
  for (const auto& l : s.LinesWith("MSG ")) {
    auto [wrap, err] = value::NewSVFromBuf("{\"s\":" + l + "}");
    if (err) continue;
    auto [sv, err2] = value::NewSVFromBuf(wrap.StringByName("s"));
    if (!err2) out.push_back(sv);
  }
  return out;
}
// "cmd:channels" of the commands a recording server got, in order.
std::vector<std::string> serverCommands(PyPeer& s) {
  std::vector<std::string> out;
  for (const auto& m : serverMessages(s)) {
    if (m.StringByName("__topic") == "/cmd") out.push_back(m.StringByName("cmd") + ":" + m.StringByName("channels"));
  }
  return out;
}

tasks::SubscribeCallBack nop() {
  return [](const Any&, const std::string&, const Any&, const Any&, const Any&, bool&) { return true; };
}

std::shared_ptr<ProjWsCltExPlug> newBridge(const std::string& id) {
  auto p = std::make_shared<ProjWsCltExPlug>(id);
  p->SetPlugID(id);
  p->ClientOptions = quickOptions();
  return p;
}

void release(const std::shared_ptr<plugin::IObjectNotify>& p) {
  p->OnObjectNotify(Any(), utils::NotifyCodeRelease, Any());
}

// ---- net.wsclt.ex ----

TEST(WsCltExPlugin, ServerSubscriptionsFollowLocalOnes) {
  SKIP_WITHOUT_WS_PEERS();
  PyPeer srv;
  ASSERT_GT(srv.StartServer(wstest::kServerScript, {"script", "[]"}), 0);
  auto p = newBridge("wsclt-ex-a");
  ASSERT_FALSE(p->ReloadConf(JSON(Sprintf("{\"url\":\"ws://127.0.0.1:%d/topics\"}", srv.Port()))));
  ASSERT_TRUE(p->Client());
  ASSERT_TRUE(PollUntil([&] { return p->Client()->IsConnected(); }));
  p->SubscribeChannel("t", Any("A"), nop());
  p->SubscribeChannel("t", Any("B"), nop());
  p->SubscribeChannel("*", Any("C"), nop());
  ASSERT_TRUE(PollUntil([&] { return serverCommands(srv).size() == 1; }));
  EXPECT_FALSE(p->UnsubscribeChannel("nothing", Any("A")));
  EXPECT_TRUE(p->UnsubscribeChannel("t", Any("A")));
  EXPECT_TRUE(p->UnsubscribeChannel("t", Any("B")));
  ASSERT_TRUE(PollUntil([&] { return serverCommands(srv).size() == 2; }));
  ASSERT_FALSE(p->ReloadConf(JSON("{\"request-attach\":1}")));
  p->SubscribeChannel("u", Any("A"), nop());
  ASSERT_TRUE(PollUntil([&] { return serverCommands(srv).size() == 3; }));
  EXPECT_EQ(serverCommands(srv), (std::vector<std::string>{"subscribe:t", "unsubscribe:t", "subscribe:u"}));
  auto msgs = serverMessages(srv);
  EXPECT_EQ(msgs.back().IntByName("request-attach", -5), 1);
  EXPECT_EQ(msgs.front().IntByName("request-attach", -5), 0);
  release(p);
}

TEST(WsCltExPlugin, BridgesBothWaysThroughOurServer) {
  SKIP_WITHOUT_WS_PEERS();
  TableServer ts;
  const std::string path = FreshPath("bridge");
  auto svc = std::make_shared<PlgHttpWsService>("bridge-svc");
  ASSERT_FALSE(svc->ReloadConf(JSON(Sprintf("{\"serviceurl\":\"%s\"}", path))));
  auto p = newBridge("wsclt-ex-b");
  Recorder local;
  ASSERT_FALSE(p->ReloadConf(JSON(Sprintf("{\"url\":\"%s\"}", ts.WsUrl(path)))));
  p->SubscribeChannel("t", Any("local"), local.cb());
  ASSERT_TRUE(PollUntil([&] { return svc->Centre()->ChannelSubscribeCount("t") == 1; }));

  PyPeer c;
  ASSERT_TRUE(OpenClient(c, ts.WsUrl(path)));
  ASSERT_TRUE(SendJSON(c, "{\"__topic\":\"/cmd\",\"cmd\":\"subscribe\",\"channels\":\"k\"}"));
  ASSERT_NE(WaitReceived(c, "client-addr"), "");
  ASSERT_TRUE(SendJSON(c, "{\"__topic\":\"t\",\"v\":3}"));
  ASSERT_TRUE(PollUntil([&] { return local.size() == 1; }));
  {
    std::lock_guard<std::mutex> lk(local.d->mu);
    value::SuperValue got = value::SuperValue::FromAny(local.d->got[0].data);
    EXPECT_EQ(got.IntByName("v"), 3);
    EXPECT_FALSE(got.Exists("__topic"));
    EXPECT_EQ(local.d->got[0].sender.ObjAs<net::WsHttpClt>(), p->Client());
    EXPECT_EQ(local.d->got[0].tag.ObjAs<ProjWsCltExPlug>(), p);
  }
  EXPECT_FALSE(p->SendKVs("k", AnyList{Any("x"), Any::Int64(1)}));
  const std::string fwd = WaitReceived(c, "\"x\":1");
  EXPECT_NE(fwd.find("\"__topic\":\"k\""), std::string::npos) << fwd;

  value::SuperValue page = PageJSON(CallHook("/", [&](plugin::PlgHttpRec& r) { p->OnHttpStatus(r); }));
  ASSERT_TRUE(page);
  EXPECT_EQ(page.KeyNameByIndex(0), "send-info");
  EXPECT_TRUE(page.BoolByName("connected"));
  EXPECT_EQ(page.IntByName("conn-n"), 1);
  EXPECT_EQ(page.StringByName("ws-sub-topic"), "t,");
  const std::string ans = CallHook("/?action=1", [&](plugin::PlgHttpRec& r) { p->OnHttpDo(r); });
  EXPECT_EQ(AnswerJSON(ans).StringByName("msg"), "请求断线成功!") << ans;
  // The client dials again at once and subscribes its set anew.
  ASSERT_TRUE(PollUntil([&] { return p->conn_n.load() == 2 && p->Client()->IsConnected(); }));
  EXPECT_NE(p->Client()->LastDisreason().find("HttpDo请求断线!"), std::string::npos);
  release(p);
  EXPECT_FALSE(svc->ReloadConf(JSON("{\"serviceurl\":\"\"}")));
}

TEST(WsCltExPlugin, WithoutUrl) {
  auto p = newBridge("wsclt-ex-c");
  const int64_t monitors = MonitorCount();
  ASSERT_FALSE(p->ReloadConf(value::SuperValue()));
  EXPECT_TRUE(p->Centre());
  EXPECT_FALSE(p->Client());
  EXPECT_EQ(MonitorCount(), monitors + 2);
  EXPECT_EQ(p->SendKVs("t", AnyList{Any("x")}).Text(), "WS连接尚未进行创建");
  EXPECT_EQ(p->DispatchData("t", Any(), Any("x"), Any()).Text(), "WS连接尚未进行创建");
  value::SuperValue page = PageJSON(CallHook("/", [&](plugin::PlgHttpRec& r) { p->OnHttpStatus(r); }));
  ASSERT_TRUE(page);
  EXPECT_FALSE(page.BoolByName("connected", true));
  EXPECT_EQ(page.StringByName("ws-sub-topic", "x"), "");
  EXPECT_EQ(page.StringByName("lastdis", "x"), "");
  EXPECT_EQ(AnswerJSON(CallHook("/?action=1", [&](plugin::PlgHttpRec& r) { p->OnHttpDo(r); })).StringByName("msg"),
            "请求断线成功!");
  value::SuperValue help = PageJSON(CallHook("/?action=2", [&](plugin::PlgHttpRec& r) { p->OnHttpDo(r); }));
  EXPECT_EQ(help.StringByName("action-1"), "请求断线");
  auto [r, err] = p->OnObjectNotify(Any(), utils::NotifyCodeConfig, Any::Int64(3));
  EXPECT_EQ(err.Text(), "非法的JSON配置");
  release(p);
  EXPECT_EQ(MonitorCount(), monitors);
}

TEST(WsCltExPlugin, UrlMovesAndReleaseStopsForGood) {
  SKIP_WITHOUT_WS_PEERS();
  PyPeer s1, s2;
  ASSERT_GT(s1.StartServer(wstest::kServerScript, {"script", "[]"}), 0);
  ASSERT_GT(s2.StartServer(wstest::kServerScript, {"script", "[]"}), 0);
  const int64_t monitors = MonitorCount();
  auto p = newBridge("wsclt-ex-d");
  ASSERT_FALSE(p->ReloadConf(value::SuperValue()));
  // Subscribed before the client exists: the first connect subscribes it.
  p->SubscribeChannel("pre", Any("A"), nop());
  const std::string u1 = Sprintf("ws://127.0.0.1:%d/one", s1.Port());
  ASSERT_FALSE(p->ReloadConf(JSON(Sprintf("{\"url\":\"%s\"}", u1))));
  ASSERT_TRUE(PollUntil([&] { return serverCommands(s1) == std::vector<std::string>{"subscribe:pre"}; }));
  ASSERT_FALSE(p->ReloadConf(JSON(Sprintf("{\"url\":\"%s\"}", u1))));
  ASSERT_FALSE(p->ReloadConf(JSON(Sprintf("{\"url\":\"ws://127.0.0.1:%d/two\"}", s2.Port()))));
  ASSERT_TRUE(s2.WaitPrefix("CONN 1 "));
  EXPECT_EQ(s1.LinesWith("CONN ").size(), 1u);
  ASSERT_TRUE(PollUntil([&] { return serverCommands(s2).size() == 1; }));
  release(p);
  EXPECT_EQ(MonitorCount(), monitors);
  ASSERT_TRUE(s2.WaitPrefix("GONE 1"));
  // Several reconnect pauses later nobody has come back.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(s2.LinesWith("CONN ").size(), 1u);
  EXPECT_TRUE(p->Client()->GetTerminated());
}

// ---- net.wsclt.test ----

// A topic server of our own for the load tests.
class WsCltTestPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wstest::PeerUnavailable().empty()) GTEST_SKIP() << wstest::PeerUnavailable();
    path = FreshPath("load");
    svc = std::make_shared<PlgHttpWsService>("load-svc");
    ASSERT_FALSE(svc->ReloadConf(JSON(Sprintf("{\"serviceurl\":\"%s\"}", path))));
    p = std::make_shared<ProjWsCltTestPlug>("wsclt-test");
    p->ClientOptions = quickOptions();
  }
  void TearDown() override {
    if (p) {
      // Every started client has stopped before the next test.
      EXPECT_TRUE(PollUntil([&] { return p->stop_n.load() == p->start_n.load() && p->online_n.load() == 0; }, 20000));
    }
    if (svc) {
      EXPECT_FALSE(svc->ReloadConf(JSON("{\"serviceurl\":\"\"}")));
    }
  }
  value::SuperValue status() {
    return PageJSON(CallHook("/", [&](plugin::PlgHttpRec& r) { p->OnHttpStatus(r); }));
  }
  std::string url() const { return ts.WsUrl(path); }

  TableServer ts;
  std::string path;
  std::shared_ptr<PlgHttpWsService> svc;
  std::shared_ptr<ProjWsCltTestPlug> p;
};

using ConcurrencyWsCltTestPlugin = WsCltTestPluginTest;

TEST_F(ConcurrencyWsCltTestPlugin, BatchRunsUntilItsTimer) {
  ASSERT_FALSE(p->ReloadConf(JSON(Sprintf("{\"url\":\"%s\"}", url()))));
  EXPECT_EQ(p->start_n.load(), 0);  // a "url" without "do" starts nothing
  // The batch's timer is long enough for three clients to come online on a
  // busy machine.
  const std::string ans =
      CallHook("/?action=1&client-n=3&secs=8&sleepms=50&topic-n=5", [&](plugin::PlgHttpRec& r) { p->OnHttpDo(r); });
  EXPECT_EQ(AnswerJSON(ans).StringByName("msg"), "测试开始") << ans;
  EXPECT_NE(AnswerJSON(ans).StringByName("t"), "");
  EXPECT_EQ(p->start_n.load(), 3);
  ASSERT_TRUE(PollUntil([&] { return p->online_n.load() == 3; }));
  ASSERT_TRUE(PollUntil([&] { return svc->Monitors().Recv()->CurrN.load() > 3; }));
  value::SuperValue st = status();
  EXPECT_EQ(st.StringByName("dura"), "8s");
  EXPECT_EQ(st.IntByName("start-n"), 3);
  EXPECT_EQ(st.KeyNameByIndex(5), "dura");
  ASSERT_TRUE(PollUntil([&] { return p->stop_n.load() == 3 && p->online_n.load() == 0; }, 60000));
  EXPECT_TRUE(PollUntil([&] { return svc->online.load() == 0; }));
}

TEST_F(ConcurrencyWsCltTestPlugin, NoUrlStartsNothingAndTopicZeroPublishesNothing) {
  const std::string ans = CallHook("/?action=1&client-n=2", [&](plugin::PlgHttpRec& r) { p->OnHttpDo(r); });
  EXPECT_EQ(AnswerJSON(ans).StringByName("msg"), "测试开始");
  EXPECT_EQ(p->start_n.load(), 0);
  EXPECT_EQ(p->ReloadConf(JSON("{\"do\":{}}")).Text(), "缺少url");
  EXPECT_EQ(p->ReloadConf(JSON("{\"do\":5}")).Text(), "缺少url");

  ASSERT_FALSE(p->ReloadConf(
      JSON(Sprintf("{\"do\":{\"url\":\"%s\",\"client-n\":\"2\",\"topic-n\":0,\"secs\":1,\"sleepms\":\"x\"}}", url()))));
  EXPECT_EQ(p->start_n.load(), 2);
  ASSERT_TRUE(PollUntil([&] { return p->online_n.load() == 2 || p->stop_n.load() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(svc->Monitors().Recv()->CurrN.load(), 0);
}

TEST_F(ConcurrencyWsCltTestPlugin, CapsLimitBatchesAndSizes) {
  gnsstest::ScopedCapture logs;
  p->Limits.max_batch_clients = 2;
  p->Limits.max_running_clients = 3;
  p->Limits.max_topics = 1;
  p->Limits.max_data = 16;
  Recorder all;
  svc->Centre()->SubscribeAllChannel(Any("all"), all.cb());
  // No batch may end between the three calls, however busy the machine.
  const std::string q = Sprintf("/?action=1&url=%s&client-n=5&secs=8&sleepms=20&data-n=1000", url());
  CallHook(q, [&](plugin::PlgHttpRec& r) { p->OnHttpDo(r); });
  EXPECT_EQ(p->start_n.load(), 2);
  CallHook(q, [&](plugin::PlgHttpRec& r) { p->OnHttpDo(r); });
  EXPECT_EQ(p->start_n.load(), 3);
  CallHook(q, [&](plugin::PlgHttpRec& r) { p->OnHttpDo(r); });
  EXPECT_EQ(p->start_n.load(), 3);
  int warned = 0;
  for (const auto& r : logs.Records())
    if (r.type == "wsclt-test" && r.text.find("上限(3)") != std::string::npos) warned++;
  EXPECT_EQ(warned, 2);
  // Wait for publications (the first deliveries are the connect announcements).
  ASSERT_TRUE(PollUntil([&] {
    std::lock_guard<std::mutex> lk(all.d->mu);
    int n = 0;
    for (const auto& g : all.d->got) {
      value::SuperValue m = value::SuperValue::FromAny(g.data);
      n += m && m.Exists("text");
    }
    return n >= 3;
  }));
  std::set<std::string> topics;
  {
    std::lock_guard<std::mutex> lk(all.d->mu);
    for (const auto& g : all.d->got) {
      value::SuperValue m = value::SuperValue::FromAny(g.data);
      if (!m || !m.Exists("text")) continue;
      EXPECT_EQ(m.StringByName("text").size(), 16u);
      topics.insert(m.StringByName("__topic"));
    }
  }
  // One topic per batch, and two batches started.
  EXPECT_LE(topics.size(), 2u);
  EXPECT_GE(topics.size(), 1u);
  svc->Centre()->UnSubscribeAllChannel(Any("all"));
}

TEST(WsCltTestPlugin, DurationTextAndHelp) {
  auto p = std::make_shared<ProjWsCltTestPlug>("wsclt-test-dura");
  ASSERT_FALSE(p->ReloadConf(JSON("{\"url\":\"ws://127.0.0.1:9/never\"}")));
  struct Case {
    int64_t secs;
    const char* want;
  };
  for (const Case& c :
       {Case{0, "0s"}, Case{45, "45s"}, Case{60, "1m0s"}, Case{3600, "1h0m0s"}, Case{int64_t(1) << 62, "24h0m0s"}}) {
    WsTestParams tp;
    tp.client_n = 0;
    tp.secs = c.secs;
    ASSERT_FALSE(p->startTest(tp));
    EXPECT_EQ(PageJSON(CallHook("/", [&](plugin::PlgHttpRec& r) { p->OnHttpStatus(r); })).StringByName("dura"), c.want)
        << c.secs;
  }
  WsTestParams defaults = ProjWsCltTestPlug::ParamsFromConf(JSON("{\"client-n\":\"x\"}"));
  EXPECT_EQ(defaults.client_n, 100);
  EXPECT_EQ(defaults.topic_n, 100);
  EXPECT_EQ(defaults.data_n, 1024);
  EXPECT_EQ(defaults.secs, 60);
  EXPECT_EQ(defaults.sleepms, 100);
  value::SuperValue help = PageJSON(CallHook("/", [&](plugin::PlgHttpRec& r) { p->OnHttpDo(r); }));
  EXPECT_NE(help.StringByName("action-1"), "");
  EXPECT_EQ(p->start_n.load(), 0);
  release(p);
}

}  // namespace
}  // namespace ephgate::plugins
